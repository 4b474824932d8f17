#pragma once

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorna/base/error.h"
#include "vorna/embeddings/vectors.h"

namespace vorna::embeddings {

// ---- The provider contract --------------------------------------------------

// What makes an object an embedding provider: the four members below, nothing
// else. Providers conform by shape; none derives from a common base, and a
// host may bring its own.
//   dimension()        the length of every vector it returns
//   model_name()       the model that makes the vectors; vectors compare only
//                      when they come from the same model name
//   embed(text)        the vector of one text
//   embed_batch(texts) one vector per text, in input order
template <class P>
concept ProvidesEmbeddings = requires(P& p, const std::string& text, const std::vector<std::string>& texts) {
  { p.dimension() } -> std::convertible_to<int>;
  { p.model_name() } -> std::convertible_to<std::string>;
  { p.embed(text) } -> std::convertible_to<Embedding>;
  { p.embed_batch(texts) } -> std::convertible_to<std::vector<Embedding>>;
};

// Any provider, held by shared ownership behind the four members of the
// contract. Copies share the one provider object. Thread-safety: that of the
// provider it holds.
class EmbeddingProvider {
 public:
  template <ProvidesEmbeddings P>
  explicit EmbeddingProvider(std::shared_ptr<P> provider)
      : _self(std::make_shared<Holder<P>>(std::move(provider))) {}

  int dimension() const { return _self->dimension(); }
  std::string model_name() const { return _self->model_name(); }
  Embedding embed(const std::string& text) const { return _self->embed(text); }
  std::vector<Embedding> embed_batch(const std::vector<std::string>& texts) const {
    return _self->embed_batch(texts);
  }

  // The provider object itself when it is a `P` (for members beyond the
  // contract, such as SentenceTransformersProvider::shutdown), else nullptr.
  template <class P>
  std::shared_ptr<P> target() const {
    if (_self->type() != typeid(P)) return nullptr;
    return std::static_pointer_cast<P>(_self->object());
  }

 private:
  struct Erased {
    virtual ~Erased() = default;
    virtual int dimension() = 0;
    virtual std::string model_name() = 0;
    virtual Embedding embed(const std::string& text) = 0;
    virtual std::vector<Embedding> embed_batch(const std::vector<std::string>& texts) = 0;
    virtual const std::type_info& type() const = 0;
    virtual std::shared_ptr<void> object() const = 0;
  };
  template <class P>
  struct Holder final : Erased {
    explicit Holder(std::shared_ptr<P> p) : provider(std::move(p)) {}
    int dimension() override { return provider->dimension(); }
    std::string model_name() override { return provider->model_name(); }
    Embedding embed(const std::string& text) override { return provider->embed(text); }
    std::vector<Embedding> embed_batch(const std::vector<std::string>& texts) override {
      return provider->embed_batch(texts);
    }
    const std::type_info& type() const override { return typeid(P); }
    std::shared_ptr<void> object() const override { return provider; }
    std::shared_ptr<P> provider;
  };
  std::shared_ptr<Erased> _self;
};

// ---- Mock provider ------------------------------------------------------------

// Deterministic vectors without a model: each text's vector comes from the
// SHA-256 digest of its UTF-8 bytes, so equal texts give equal vectors in
// every process, and the vectors carry no meaning. Immutable after
// construction; every member may be called from any thread.
class MockEmbeddingProvider {
 public:
  // The dimension is not checked; 0 or less gives empty vectors.
  explicit MockEmbeddingProvider(int dimension = 384);

  int dimension() const { return _dimension; }
  // "mock-" + dimension + "d", as "mock-384d".
  const std::string& model_name() const { return _model_name; }
  // Unit length; built anew on every call.
  Embedding embed(const std::string& text) const;
  std::vector<Embedding> embed_batch(const std::vector<std::string>& texts) const;

 private:
  int _dimension;
  std::string _model_name;
};

// ---- Process memory probe -------------------------------------------------------

// A failure of the probe that concerns one process (it has ended, its
// entries cannot be read).
class ProcessProbeError : public vorna::Error {
 public:
  using Error::Error;
};

// One process as the probe knows it. The start time tells a process from a
// later one that reuses its id.
struct ProcessHandle {
  int pid = 0;
  std::uint64_t start_ticks = 0;
};

// Resident memory and descendants of processes. Thread-safe.
class ProcessMemoryProbe {
 public:
  virtual ~ProcessMemoryProbe() = default;
  // Throws ProcessProbeError when no such process runs.
  virtual ProcessHandle handle(int pid) const = 0;
  virtual bool is_running(const ProcessHandle& process) const = 0;
  // Resident set size in bytes. Throws ProcessProbeError.
  virtual std::int64_t rss_bytes(const ProcessHandle& process) const = 0;
  // Children, their children and so on. Throws ProcessProbeError.
  virtual std::vector<ProcessHandle> descendants(const ProcessHandle& process) const = 0;
};

// The probe that reads /proc.
std::shared_ptr<ProcessMemoryProbe> proc_memory_probe();

// ---- Sentence-embedding provider ----------------------------------------------------

// A failure of the embedding worker or of an exchange with it.
class EmbeddingWorkerError : public vorna::Error {
 public:
  using Error::Error;
};

// A reply header from the worker that cannot be read (not UTF-8, not a JSON
// object, counts missing or not numbers). Not retried.
class EmbeddingProtocolError : public vorna::Error {
 public:
  using Error::Error;
};

class WorkerProcess;

// The embedding worker program the provider starts: `configured` (the
// VORNA_EMBED_WORKER setting) when given and not empty, returned unchecked;
// else "vorna-embed-worker" beside the running executable, in the build
// tree's programs directory, or on PATH, whichever is first an executable
// file. Throws ProcessError (ENOENT) when there is none.
std::string find_worker_program(const std::optional<std::string>& configured);

// Where the embedding workers' standard-error logs go from now on: into
// `dir`, one log per worker slot named without the process id
// ("vorna_embed_worker.stderr.log", "vorna_embed_worker_1.stderr.log"), for
// a daemon whose runtime folder only it writes; with an empty `dir` (the
// default) into files of the system's temporary folder that have no name,
// so that nothing is left there.
// Workers already running keep their log. Thread-safe.
void set_worker_log_dir(const std::filesystem::path& dir);

// Real embeddings from a sentence-embedding model that runs in worker child
// processes (vorna-embed-worker), each spoken to over its standard input and
// output. A worker starts when it is first needed (the first request or the
// first read of `dimension` start one; a further one starts only for a
// caller that finds every running worker busy), is restarted when it died,
// tried once more as a fresh worker when an exchange breaks, and recycled
// when its own process tree reaches the memory ceiling.
//
// Settings are read from the environment once, at construction:
// VORNA_EMBED_DEVICE, VORNA_EMBED_WORKERS (most workers at once, from 1 to
// 64; unset, one per core the constructing thread may run on, counted by
// sched_getaffinity, at most 64), VORNA_EMBED_WORKER_RSS_MAX_MB (default 3072, per worker),
// VORNA_EMBED_MAX_BATCH (256), VORNA_EMBED_MAX_TEXT_CHARS (8000), and
// VORNA_EMBED_WORKER (the worker program's path, when not the default).
//
// Thread-safety: every public member may be called from any thread. Each
// worker has a lock of its own (`Worker::lock`), under which all traffic
// with it runs, one exchange at a time. A caller takes an idle worker when
// there is one, preferring a running one to starting another, but for one
// case: while SHORT_EXCHANGES_BESIDE (or half of the cores, when more)
// exchanges of a few texts each (at most SHORT_EXCHANGE_TEXTS) run, a
// caller waits for one of them to end unless the waiting texts fill a pass
// (QUERY_PASS_TEXTS), so that the queries of recalls arriving together are
// encoded together rather than each in a pass of its own. Callers that
// cannot start an exchange wait in one queue; the next worker to become
// free carries all their texts (up to the batch setting) as one batch, and
// each caller gets its own vectors, the same bits it would get alone. A
// batch of several callers' texts goes on no more threads than gives each
// thread a pass of QUERY_PASS_TEXTS. When such a shared exchange fails,
// its callers are served one at a time, so each gets the answer or error
// its own texts give. The single-text cache has a lock of its own, so a
// cache hit never waits for an exchange in progress. Where these locks sit
// in the process's lock order: see `_queue_lock`.
class SentenceTransformersProvider {
 public:
  static constexpr std::string_view DEFAULT_MODEL = "all-MiniLM-L6-v2";
  static constexpr std::size_t OVERSIZE_TEXTS = 1000;
  static constexpr std::size_t OVERSIZE_CHARS = 5000000;
  // The most workers VORNA_EMBED_WORKERS may ask for.
  static constexpr std::int64_t MAX_WORKERS = 64;
  // The texts one thread's encoding pass of callers waiting together is
  // given: a pass reads every weight of the model once, whatever it
  // carries. Measured (the MiniLM-shaped fixture's worker on one pinned
  // core of a machine at load 43, queries of 13 tokens): 3.7-4.4 ms of CPU
  // a query alone, 3.1 in twos, 2.5-2.75 in fours, 2.4 in sixteens. Yet a
  // recall whose query waits for three others waits longer than the pass
  // saves: 16 clients recalling on 15 cores (reranking off, 100k
  // memories) got 5-12 % more recalls a second from passes of two than
  // from passes of four, for about 0.8 ms more of the worker's CPU a query.
  static constexpr std::size_t QUERY_PASS_TEXTS = 2;
  // An exchange of at most this many texts ends within a pass or two; a
  // caller may wait for one (see the class comment), never for a longer one.
  static constexpr std::size_t SHORT_EXCHANGE_TEXTS = 2 * QUERY_PASS_TEXTS;
  // Short exchanges that run before a caller of fewer texts than a pass
  // waits for one of them, on a machine of up to SHORT_EXCHANGE_CORES x
  // this many cores; on a larger one, one for every SHORT_EXCHANGE_CORES
  // cores. With one for every four cores, 16 clients recalling on 15 left
  // about half of the cores idle while their queries waited.
  static constexpr std::size_t SHORT_EXCHANGES_BESIDE = 3;
  static constexpr std::size_t SHORT_EXCHANGE_CORES = 2;

  // `model_name`: none or empty selects DEFAULT_MODEL. `device`: used as
  // given; none reads VORNA_EMBED_DEVICE. Starts nothing. Throws
  // InvalidValueError when a numeric setting is not a decimal integer.
  explicit SentenceTransformersProvider(std::optional<std::string> model_name = std::nullopt,
                                        std::optional<std::string> device = std::nullopt, bool normalize = true);
  // Closes the workers' pipes, so that a running worker ends at end of input.
  ~SentenceTransformersProvider();
  SentenceTransformersProvider(const SentenceTransformersProvider&) = delete;
  SentenceTransformersProvider& operator=(const SentenceTransformersProvider&) = delete;

  // Starts the first worker when the length is not known yet; throws its
  // start failure (EmbeddingWorkerError or std::system_error).
  int dimension();
  const std::string& model_name() const { return _model_name; }
  const std::string& device() const { return _device; }

  // The vector of one text, clipped to the text-length setting; served from
  // a small cache when the clipped text was embedded lately. Throws the
  // exchange's failure; nothing is cached then.
  Embedding embed(const std::string& text);
  // One vector per text, in input order, sent in chunks of at most the batch
  // setting. Empty input sends nothing. A failed chunk fails the whole call.
  std::vector<Embedding> embed_batch(const std::vector<std::string>& texts);

  // Asks every running worker to stop (SIGTERM when one does not within
  // 5 s) and forgets them; the next request starts a new one. Waits for an
  // exchange in progress on a worker before stopping it. Never fails.
  void shutdown() noexcept;

  // Replaces the process memory probe (nullptr: no probe, the memory ceiling
  // is inactive). For tests.
  void use_memory_probe(std::shared_ptr<ProcessMemoryProbe> probe);
  // Workers recycled so far for their memory, all workers together.
  int recycle_count();
  // Callers waiting for an exchange to carry their texts. For tests.
  std::size_t waiting_callers();
  // The most workers that may run at once: VORNA_EMBED_WORKERS as read at
  // construction (unset: the usable cores), below 1 taken as 1 and above
  // MAX_WORKERS as MAX_WORKERS.
  std::size_t worker_limit() const { return _workers.size(); }
  // How the last memory check of any worker ended: "process_rss",
  // "unmeasured", or nothing before the first.
  std::optional<std::string> rss_last_source();

 private:
  struct Reply;
  struct Waiter;
  struct Worker;

  void _ensure_subprocess(Worker& worker);
  std::string _clip(const std::string& text) const;
  void _note_clipping(std::size_t n_texts, std::size_t raw_chars, std::size_t kept_chars);
  void _report_if_oversized(std::size_t n_texts, std::size_t n_chars, std::string_view where);
  void _recycle_if_bloated_locked(Worker& worker);
  // One request and its reply on `worker`; `expected_rows` is the number of
  // vectors the request asks for, which a reply carrying vectors must match.
  Reply _send_recv(Worker& worker, const nlohmann::ordered_json& request, std::size_t expected_rows);
  Reply _exchange_locked(Worker& worker, const std::string& line, std::size_t expected_rows);
  void _stop_worker_locked(Worker& worker) noexcept;
  // `threads`: the most threads the worker encodes on (0: its own count).
  std::vector<Embedding> _embed_chunk(Worker& worker, const std::vector<std::string>& texts, int threads);
  // The vectors of `texts` (at most the batch setting), carried to a worker
  // together with those of every other caller waiting then.
  // `single`: one text, sent as a single-text request when it goes alone.
  std::vector<Embedding> _embed_together(const std::vector<std::string>& texts, bool single);
  // The idle worker a carrier takes (a running one first), or nullptr when
  // every worker is busy or the waiting texts are to wait for a short
  // exchange in flight (see the class comment). Requires _queue_lock.
  Worker* _idle_worker_locked();
  // The threads an exchange that starts now may encode on: the cores over
  // the workers busy with it, at least 1; 0 (the worker's own count, every
  // core) when it is the only one. Requires _queue_lock.
  // `texts`, `callers`: the group the exchange carries; a group of several
  // callers goes on at most a thread for each QUERY_PASS_TEXTS of its texts.
  int _exchange_threads_locked(std::size_t texts, std::size_t callers) const;
  void _serve_group(Worker& worker, const std::vector<Waiter*>& group, int threads) noexcept;
  void _serve_alone(Worker& worker, Waiter& waiter, int threads) noexcept;
  Embedding _embed_one(Worker& worker, const std::string& text, int threads);

  std::string _model_name;
  std::string _device;
  bool _normalize;
  // One slot per possible worker, made at construction and never changed;
  // a slot's process starts when the slot is first used. Each slot's own
  // state is guarded by its lock, its `busy` flag by _queue_lock.
  std::vector<std::unique_ptr<Worker>> _workers;
  // The cores the constructing thread may run on, which the busy workers share.
  std::size_t _cores = 1;
  std::atomic<int> _dimension{-1};  // -1 until a ready frame set it; read without a lock once set

  // Callers waiting for a worker, oldest first. A component lock taken
  // before any worker lock, never while one is held, and only for queue
  // operations and the choice of a worker.
  std::mutex _queue_lock;
  std::condition_variable _queue_changed;
  std::deque<Waiter*> _waiting;

  std::mutex _cache_lock;  // held only for each single cache operation
  std::unordered_map<std::string, Embedding> _embed_cache;
  std::deque<std::string> _embed_cache_order;  // least recently used first
  const std::size_t _embed_cache_max = 128;

  // Memory ceiling settings, fixed at construction; each worker keeps its
  // own count of requests and its own process tree (see Worker).
  std::int64_t _rss_ceiling_bytes;
  int _rss_check_every = 1;
  // What the memory checks of all workers share. `_memory_lock` is a leaf:
  // taken under a worker lock or alone, held only to read or update these,
  // never across a probe's reading of /proc.
  std::mutex _memory_lock;
  int _recycle_count = 0;
  std::optional<std::string> _rss_last_source;
  std::int64_t _rss_unmeasured_checks = 0;
  bool _rss_first_check_logged = false;
  std::shared_ptr<ProcessMemoryProbe> _probe;

  std::int64_t _max_batch;
  std::int64_t _max_text_chars;
  std::optional<std::string> _worker_program;  // VORNA_EMBED_WORKER at construction

  std::atomic<bool> _clip_reported{false};
  std::atomic<bool> _oversize_reported{false};
};

// Reads VORNA_EMBED_DEVICE: "cpu" when unset or empty, the lower-cased value
// when it is "cpu", "cuda" or "cuda:…", else "cpu" with a warning.
std::string _resolve_embed_device();

// ---- Factory --------------------------------------------------------------------------

// The further named arguments a provider may take.
struct ProviderArgs {
  std::optional<std::string> device = std::nullopt;  // sentence-transformers only
  std::optional<bool> normalize = std::nullopt;      // sentence-transformers only
  std::optional<int> dimension = std::nullopt;       // mock only
};

// A new provider for `provider_type`: "sentence-transformers" (with
// `model_name`, `device` and `normalize`) or "mock" (with `dimension`,
// default 384; everything else ignored). Exact, case-sensitive match.
// Throws InvalidValueError ("Unknown provider type: x") for any other
// word, and passes a constructor's errors through.
EmbeddingProvider create_embedding_provider(std::string_view provider_type = "sentence-transformers",
                                            std::optional<std::string> model_name = std::nullopt,
                                            const ProviderArgs& args = {});

}  // namespace vorna::embeddings
