#pragma once

// The engine facade: the one object that owns the memory graph, the store,
// the embedding side, the retriever, the cross-encoder stage and the
// optional extension, and that serves the verbs of the wire server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/server/engine_ports.h"
#include "vorna/server/storage_boot.h"
#include "vorna/server/wire_engine.h"

namespace vorna::storage {
class StorageBackend;
struct DeferredWarmup;
}

namespace vorna::core {
struct IndexFieldRow;
}

namespace vorna::retrieval {
class QueryReranker;
}

namespace vorna::server {

inline constexpr std::string_view DEFAULT_DB_PATH = "data/vorna/vorna_memory.db";
inline constexpr std::string_view EXTENSION_MODULE = "vorna_quill";
inline constexpr std::string_view EXTENSION_DISABLE_ENV = "VORNA_DISABLE_EXTENSION";
inline constexpr std::int64_t MAX_BATCH_ITEMS = 4096;
inline constexpr std::int64_t EMBED_CHUNK = 128;
inline constexpr std::int64_t WRITE_QUEUE_DEPTH = 2;
// How long status waits for the stored vectors before it answers with the
// counts as they stand: a small store's are in by then.
inline constexpr std::chrono::milliseconds STATUS_FILL_WAIT{50};

inline constexpr std::string_view HISTORICAL_WEIGHT_ENV = "VORNA_HISTORICAL_WEIGHT";
inline constexpr std::string_view SUPERSEDED_RANK_PENALTY_ENV = "VORNA_SUPERSEDED_RANK_PENALTY";
inline constexpr std::string_view COVERAGE_LEXICAL_ENV = "VORNA_COVERAGE_LEXICAL";
inline constexpr std::string_view COVERAGE_RANK_LIMIT_ENV = "VORNA_COVERAGE_RANK_LIMIT";

// Recall tuning read from the environment at every call. An absent, empty
// or blank variable gives the default silently; an unusable one gives the
// default with a warning on "vorna.server.engine". Never throw.
double _superseded_seed_factor();     // VORNA_HISTORICAL_WEIGHT, [0.0, 1.0], default 1.0
std::int64_t _superseded_rank_penalty();  // VORNA_SUPERSEDED_RANK_PENALTY, [0, 1000], default 25
bool _coverage_lexical();             // VORNA_COVERAGE_LEXICAL, boolean words, default true
std::int64_t _coverage_rank_limit();  // VORNA_COVERAGE_RANK_LIMIT, [0, 500], default 0 (no override)

// How initialize fills the embedding matrix from the vectors of a stored
// graph: before it returns, or on a thread of its own once the graph is in.
enum class VectorFill { INLINE, BACKGROUND };

// The engine. One per process; the daemon constructs it, runs initialize
// (with the vector fill in the background) before its wire server starts
// and close after it has stopped.
//
// States: uninitialised; initialised with the stored vectors still being
// filled in (only after initialize(VectorFill::BACKGROUND) on a stored
// graph); initialised and complete. While the fill runs, the verbs that
// need nothing of the embedding side answer at once (show, search, nodes,
// and the writes that name their memories by id: retract, supersede,
// connect and forget, which touch no vector but the forgotten ones, whose
// rows the fill drops again before it ends), and so do remember and
// remember_batch without an extension: they add their own vectors beside
// the fill and read none. Every other verb that reads the embedding matrix
// or adds to it waits for the fill first: recall, the two with an
// extension (its formation compares vectors), bulk_load, and the embedding
// backfill. So no answer differs from one given after a full boot. status waits for it
// a moment (STATUS_FILL_WAIT) and then answers with the counts as they
// stand, naming the fill under "loading". A failed fill is raised by each
// of these verbs, as a failed initialize is; close stops
// the fill and joins it before the store closes, and a verb still waiting
// then fails with a StateError.
//
// Beside the fill, on a thread of its own, the domain, source-project and
// content-fingerprint indexes that the stubs cannot give are completed from
// the stored records, when the boot left that to it (a boot that pages
// spec nodes in, or one an extension is built over, completes them before
// initialize returns). show, search and nodes need that completion, as
// they page nodes in, and so does bulk_load, whose duplicate check reads
// the content-fingerprint index. remember and remember_batch check only
// their own contents: they ask the store which stored memories hold each
// (a look-up by a keyed tag of the content that reads no record, where the
// store keeps one whole) and file the answers as the completion would; a
// store that cannot tell has them lift the completion to their weight and
// wait for its read alone: its rows answer them as soon as they are all
// opened, and it fills them in beside the write, a batch at a time. recall,
// status and the writes that name their memories by id (retract, forget,
// supersede, connect) do not wait for it: they count from indexes the
// stubs give, or page in the records they touch, which are indexed from
// those records as they come in, and which the completion then leaves as
// they are; a memory forgotten meanwhile is not in the graph when the
// completion fills in, and is skipped. Its failure is logged and leaves
// those indexes partial, as at boot. Its read runs at the lowest
// scheduling weight, which the thread cannot take back, so the first of
// the verbs that need it to come while it reads stops it and runs the
// completion itself at its own weight; the others wait for that one.
//
// Locks, in the process's order: `_lock` (re-entrant) serialises the writing
// verbs and is held across their embedding and store work; the graph mutex
// (MemoryGraph::access_mutex()) guards every touch of the graph, reads
// included, and every read of a node's fields: exclusively, but for
// recall's reads after its retrieval (its rows and the cross-encoder's
// look-ups), which take it shared so that recalls read beside each other;
// component locks (provider, matrix) and the store's lock come after it.
// Reading verbs take `_lock` only to page in the boot's warm-up (below).
// The background fill starts beside the graph's boot and reads the stored
// vectors under no engine lock, adding them under the matrix's own lock
// alone (it touches no node and no part of the graph), so it never holds
// the graph mutex at all; it counts as running until the boot is done and
// every vector is in. The index completion likewise reads every record
// under no lock, then
// fills them in under the graph mutex; verbs wait for both (`_fill_mutex`,
// taken alone) before they take any lock. After the fill and the index
// completion the fill's thread pages in the boot's warm-up (the recently
// read nodes the boot chose) under the writer lock and the graph mutex,
// skipping every node a verb has reached meanwhile. show, nodes and search
// read stubs as they stand, so the first of them to come before that pages
// the warm-up in itself, the same way. Thread-safety: every verb may be
// called from any thread once the engine is initialised; initialize
// through `_ensure` is guarded too.
class VornaEngine : public WireEngine {
 public:
  explicit VornaEngine(std::string db_path = std::string(DEFAULT_DB_PATH),
                       std::string embedding_provider = "sentence-transformers",
                       std::shared_ptr<StorageBoot> storage_boot = nullptr,
                       EngineCollaborators collaborators = {});
  ~VornaEngine();
  VornaEngine(const VornaEngine&) = delete;
  VornaEngine& operator=(const VornaEngine&) = delete;

  bool is_initialized() const noexcept { return _initialized.load(std::memory_order_acquire); }

  // Builds the provider, store, graph, embedding side, retriever, reranker
  // and extension and loads the stored graph with its vectors. Later calls
  // return at once after one has succeeded (also while a background fill runs). A
  // failure propagates and leaves the engine uninitialised (a store it
  // opened itself is closed again); the next call starts over.
  void initialize() override { initialize(VectorFill::INLINE); }
  // The same; with VectorFill::BACKGROUND the stored vectors are filled in
  // on a thread of their own that starts beside the graph's boot, and the
  // engine is initialised (and this returns) before they are in. A failure of the
  // fill then leaves the engine initialised: the verbs that wait for the
  // fill raise it (see vector_fill_failure). The boot's warm-up then
  // follows the fill on its thread (an inline boot pages it in before the
  // graph is handed over), unless show, nodes or search comes first.
  void initialize(VectorFill fill);

  // Blocks until no vector fill and no index completion runs; raises the
  // failure of a fill that did not finish (StateError when it was stopped
  // by close). An index completion still reading in the background is run
  // on the calling thread instead (see _complete_indexes_here).
  void wait_vectors_filled();
  // Whether a background fill is still running.
  bool vectors_filling() const;
  // The failure of a background fill that ended without its vectors, or null.
  std::exception_ptr vector_fill_failure() const;

  // Closes the store and locks the boot's encryption manager; never throws.
  // Repeatable. Fields stay as they are, so later verbs do not reopen. Stops
  // the embedding backfill, the retry of pending purges and the reranker's
  // prewarm first.
  void close() noexcept;

  // ---- Pending purges ---------------------------------------------------------------------------
  // A forget whose purge the store could not do yet (a full disk, a reader
  // holding its log) answers "purge_pending" and leaves the purge to a
  // thread of its own, which tries it again every PURGE_RETRY_INTERVAL,
  // at once after each later write, and at the start of an engine whose
  // store records one; it ends once the store owes none. The retry takes
  // the store's lock alone, never the writer lock or the graph mutex.
  static constexpr std::chrono::milliseconds PURGE_RETRY_INTERVAL{1000};
  // The store's look-up by content, entered on a thread of its own after
  // the boot's reads and cut off by a full disk, is tried again from where
  // it stopped once the store says the disk has room, looked at every
  // CONTENT_LOOKUP_ROOM_LOOK; a try that a full disk cuts off again doubles
  // the least wait before the next, up to CONTENT_LOOKUP_RETRY_MOST.
  static constexpr std::chrono::milliseconds CONTENT_LOOKUP_ROOM_LOOK{1000};
  static constexpr std::chrono::milliseconds CONTENT_LOOKUP_RETRY_MOST{64000};
  // One attempt now: true when the store owes no purge afterwards.
  bool retry_pending_purge();

  // ---- Embedding backfill (engine_backfill.cc) ------------------------------------------------
  // Starts, once, a background thread that embeds every memory of the graph
  // without a vector (an imported store carries none) in blocks of
  // EMBED_CHUNK through the provider's batch path. Embedding runs under no
  // lock; each block is attached under the writer lock and the graph mutex
  // and its vectors written to the store, so a memory is recallable as soon
  // as its block lands. A provider failure ends the pass with a warning; the
  // rest waits for the next start. The thread first waits for the vector
  // fill. Requires an initialised engine.
  void start_embedding_backfill();
  // Blocks until the backfill thread has ended (at once when none runs).
  void wait_embedding_backfill();
  // Memories that wait for a vector: once the stored vectors are in, every
  // memory the embedding matrix holds none of, until the backfill has listed
  // them; from then on those the backfill has still to embed. 0 while the
  // stored vectors are still being filled in (vectors_filling tells that).
  std::int64_t embedding_backlog() const;
  // From here on, remember and remember_batch store each new memory
  // without its vector, for
  // a writer that has no model to embed with: the backfill of a later
  // start embeds it, and recall finds it from then on. Any thread.
  void defer_vectors() noexcept { _vectors_deferred.store(true, std::memory_order_relaxed); }

  // ---- Verbs ----------------------------------------------------------------------------
  // Each runs `_ensure` first (its failure reaches the caller) and answers a
  // map: the verb's reply, the not-found map or the backend-error map.

  Json status();
  // With a `cursor` (text: "" for the first page, else the "next_cursor"
  // of the page before), the "retracted" and "historical" listings come
  // in pages: at most `limit` entries (and about PAGE_CONTENT_BYTES of
  // their contents) in a stable order, each entry with the memory's whole
  // "content" (read from the store where the graph holds a stub), its
  // "state" and its "domain", and the reply's "next_cursor" (null after the
  // last page). A memory that keeps its state between two pages is listed
  // once. Without a cursor the listing is as it always was.
  Json nodes(const Json& filter_type = "", const Json& limit = 20, const Json& cursor = nullptr);
  static constexpr std::size_t PAGE_CONTENT_BYTES = 4 * 1024 * 1024;
  Json recall(const Json& query, const Json& limit = 5, const Json& as_of = "");
  Json show(const std::string& node_id);
  Json search(const Json& pattern = "", const Json& case_sensitive = false, const Json& limit = 20);
  Json retract(const std::string& node_id, const std::string& reason = "");
  // "unreadable_node_ids" in the reply lists targets kept because their
  // stored record could not be read; they were not erased.
  Json forget(const std::string& node_id, const std::string& reason = "", const Json& cascade = false);
  Json remember(const Json& content, const Json& context = "", const Json& origin = "user",
                const Json& classification = "", const Json& confidence = nullptr, const Json& observed_at = "",
                const Json& valid_from = "", const Json& valid_to = "");
  // Stores many memories in one call: the summary map with one entry per
  // item, or an error map.
  Json remember_batch(const Json& items);
  Json supersede(const std::string& predecessor_id, const std::string& successor_id);
  Json connect(const std::string& source_id, const std::string& target_id, const std::string& relation = "semantic");
  Json bulk_load(const Json& state = "status");

  // ---- The wire's verbs (engine_wire.cc) ----------------------------------------------------
  // The verbs above with every parameter as the client sent it. A parameter
  // of a type its verb cannot use is thrown as WrongTypeError before the
  // verb runs ("limit must be a whole number, not the text \"abc\""): node
  // ids, the content, query, pattern, filter type and reason must be text
  // or null (null reads as the empty text: an id names no node), the
  // relation text, a limit a whole number. The batch's items are the
  // verb's own to answer: anything but a list gets its error map.
  Json sdk_remember(const Json& content, const Json& context, const Json& origin, const Json& classification,
                    const Json& confidence, const Json& observed_at, const Json& valid_from,
                    const Json& valid_to) override;
  Json sdk_remember_batch(const Json& items) override;
  Json sdk_recall(const Json& query, const Json& limit, const Json& as_of) override;
  Json sdk_show(const Json& node_id) override;
  Json sdk_search(const Json& pattern, const Json& case_sensitive, const Json& limit) override;
  Json sdk_retract(const Json& node_id, const Json& reason) override;
  Json sdk_forget(const Json& node_id, const Json& reason, const Json& cascade) override;
  Json sdk_supersede(const Json& predecessor_id, const Json& successor_id) override;
  Json sdk_connect(const Json& source_id, const Json& target_id, const Json& relation) override;
  Json sdk_status() override;
  Json sdk_nodes(const Json& filter_type, const Json& limit, const Json& cursor) override;
  Json sdk_bulk_load(const Json& state) override;

  // ---- Error maps and id resolution -------------------------------------------------------

  // {"error": the failure's message, "error_type": "backend_error"}.
  static Json _backend_error(const std::exception& error);
  // {"error": "Node not found: " + node_id, "error_type": "not_found"}.
  static Json _not_found(std::string_view node_id);
  // The node whose id is the stripped text byte for byte, else the first
  // node (in node-map order) whose lower-cased id begins with the
  // lower-cased, stripped text; nothing for blank text or no match.
  std::optional<std::string> _resolve_node_id(std::string_view partial);
  // For the verbs that change or erase: the node whose id is the stripped
  // text byte for byte; else the one node whose id equals it case aside
  // (two or more such: none, `matches` counting them, so the caller answers
  // ambiguous_id); else the one node whose id begins with it. `matches`
  // counts the nodes the prefix names when that is not exactly one.
  struct UniqueId {
    std::optional<std::string> id;
    std::size_t matches = 0;
    // The matches are whole ids that differ from the text, and from each
    // other, only in letter case.
    bool case_only = false;
  };
  UniqueId _resolve_unique_node_id(std::string_view partial);
  // {"error": "Node id prefix '<text>' is ambiguous: it matches N memories;
  // give more of the id", "error_type": "ambiguous_id"}; for matches that
  // differ only in case, the error says so and that the exact id resolves it.
  static Json _ambiguous(std::string_view node_id, const UniqueId& found);
  // The usable times among the three write parameters, in the order
  // observed_at, valid_from, valid_to ("valid_to" read as the end of the
  // period it names), or the invalid_param map of the first unusable one.
  using ValidTimes = std::vector<std::pair<std::string, Timestamp>>;
  static std::pair<ValidTimes, std::optional<Json>> _parse_valid_time(const Json& observed_at,
                                                                      const Json& valid_from, const Json& valid_to);
  // Forms the edges of the nodes written inside the closing bulk-load
  // window; the report, or nothing when nothing was pending or no extension
  // is loaded. Requires `_lock`.
  std::optional<Json> _form_deferred();
  // (other end, relationship kind) of every edge at the node, in the graph's order.
  std::vector<std::pair<std::string, std::string>> _subject_edges(const std::string& node_id);

  // ---- Collaborators (valid once initialised) ----------------------------------------------

  core::MemoryGraph& graph() { return *_graph; }
  const std::shared_ptr<storage::StorageBackend>& storage() const noexcept { return _storage; }
  EmbeddingService& service() { return *_service; }
  EngineExtension* extension() noexcept { return _extension.get(); }
  std::recursive_mutex& writer_lock() noexcept { return _lock; }

  // The booted-store record handed in by the daemon, or null.
  std::shared_ptr<StorageBoot> storage_boot;

 private:
  void _ensure();
  // One page of the "retracted" or "historical" listing (nodes with a
  // cursor); throws InvalidValueError for another filter, a limit below 1
  // or a cursor no page gave.
  Json _nodes_page(const std::string& filter, std::int64_t limit, const Json& cursor);
  // `_ensure`, then waits for the vector fill and the index completion
  // (see the class comment).
  void _ensure_vectors();
  // `_ensure`, then waits for the vector fill alone: what recall needs.
  void _ensure_recall_ready();
  // `_ensure`, and raises the failure of a fill that ended without its
  // vectors; waits for nothing: for the writes that name memories by id.
  // An index completion still reading at the background's low weight is
  // handed to a thread at the caller's weight first (_lift_index_completion).
  void _ensure_unfailed();
  // For remember and remember_batch: `_ensure`, then what the duplicate
  // check of new memories needs. With an extension (its formation reads
  // every vector) that is the vector fill and the index completion, waited
  // for. Without, a fill that ended without its vectors is raised and one
  // still running is not waited for (the new vectors join the matrix beside
  // it); while the index completion is still to run, the store is asked
  // which stored nodes hold each of `contents` (one indexed look-up each),
  // lifting the completion as a write by id does, and the answers are
  // handed back for the graph's fingerprint index
  // (_claim_stored_holders, under the graph mutex). A store that cannot
  // tell yet has the completion lifted to the caller's weight and the
  // caller waits for its read alone: the holders are taken from the rows
  // it read (_holders_from_completion), while it fills them in.
  // Nothing is handed back when the indexes are whole, nor for a content
  // without a fingerprint.
  struct StoredHolders {
    std::string fingerprint;
    std::vector<std::string> ids;
  };
  std::vector<StoredHolders> _ensure_for_new_contents(const std::vector<std::string>& contents);
  // The stored holders of `fingerprints` as the index completion's read
  // finds them: registers the question, lifts the completion and waits,
  // holding nothing, until a whole read has answered it or the completion
  // has ended (then nothing: the indexes hold the answer). Throws
  // StateError when close stopped the completion first. Takes
  // `_fill_mutex` alone.
  std::vector<StoredHolders> _holders_from_completion(std::vector<std::string> fingerprints);
  // Answers the questions waiting for the completion's rows from `rows`,
  // the stored rows it has still to fill in (storage::IndexRowVisit; the
  // rest is in the graph's indexes); on the completion's thread, holding
  // nothing. Never throws.
  using IndexRowVisit =
      std::function<void(const std::function<void(const core::IndexFieldRow&)>&)>;
  void _answer_holder_questions(const IndexRowVisit& rows) noexcept;
  // Files what _ensure_for_new_contents found, as the index completion
  // would; under the graph mutex.
  void _claim_stored_holders(const std::vector<StoredHolders>& found);
  // For a client's write that does not need the indexes: a completion still
  // reading at the lowest weight is stopped and run again on a thread of
  // its own started here, at the caller's weight, so that the write does
  // not wait on the store's lock for a read that every other program
  // preempts. Returns at once; takes `_fill_mutex` alone.
  void _lift_index_completion();
  // Claims the index completion from a background read that has not filled
  // in yet and stops that read; false when there is none to claim.
  bool _take_over_index_completion();
  // Runs a claimed completion (nothing is filled in once `stop` is asked)
  // and marks the indexes done, whole or partial.
  void _run_taken_index_completion(std::stop_token stop);
  // `_ensure`, then waits at most `bound` for the vector fill; whether it
  // has ended. Raises the failure of a fill that ended without its vectors.
  bool _ensure_fill_within(std::chrono::milliseconds bound);
  // `_ensure`, then waits for the background index completion alone.
  void _ensure_indexes();
  void _wait_indexes_filled();
  // wait_vectors_filled without taking the index completion over: for the
  // engine's own background work.
  void _wait_fill_and_indexes();
  // For a client's verb, before it waits for the index completion: a
  // completion still reading at the background's low weight is stopped and
  // run here instead, at the caller's own weight (which the threads of its
  // read take on), so that no client waits on work that yields to every
  // other program. Returns once the indexes are whole or another caller
  // completes them; takes `_fill_mutex` alone and holds no lock while it
  // reads. Does nothing once the completion has read its rows (it then
  // fills them in at the engine's own weight).
  void _complete_indexes_here();
  void _initialize_once(VectorFill fill);
  // Fills the embedding matrix from the store's vectors, sized first for
  // every stored node; the matrix's own lock guards each addition, so the
  // fill needs neither the graph nor its mutex and may run beside the
  // graph's boot. Returns the vectors added, or nothing when `stop` ended
  // it early. Errors pass. With `let_go`, each block of vectors read and
  // added to the matrix is handed to it instead of being let go here.
  using FilledBlock = std::vector<std::pair<std::string, std::vector<float>>>;
  std::optional<std::int64_t> _fill_vectors(std::stop_token stop,
                                            const std::function<void(FilledBlock)>& let_go = nullptr);
  // Logs a fill that added `loaded` vectors since `started`, and the boot's
  // summary; takes the graph mutex.
  void _log_fill(std::int64_t loaded, std::chrono::steady_clock::time_point started);
  // Starts the background fill's thread, marked running; false when no
  // thread could be had (nothing then runs).
  bool _start_vector_fill();
  // Stops a running background fill and index completion and joins them.
  void _stop_vector_fill() noexcept;
  // Pages in the warm-up the boot deferred, once: the fill thread's last
  // step, or the first of show, nodes and search that comes before it.
  // Under the writer lock and the graph mutex; a failure is logged.
  void _page_in_boot_warmup(std::stop_token stop) noexcept;
  // Drops a warm-up not yet begun and waits for one under way to end.
  void _drop_boot_warmup() noexcept;
  // forget's part under the writer lock: resolves the id, erases the
  // memories from the graph and their rows from the store, and records
  // their tombstones; the reply without its purge, or an error reply.
  Json _erase_under_writer_lock(const std::string& node_id, const Json& cascade);
  // Starts the retry thread of pending purges when none runs, or wakes it.
  void _nudge_purge_retry();
  // Wakes a running retry thread of pending purges; a no-op when none runs.
  void _after_write() noexcept;
  void _run_purge_retry(std::stop_token stop);
  // Calls _after_write when it goes, after the verb's locks.
  struct PurgeRetryAfterWrite {
    VornaEngine& engine;
    ~PurgeRetryAfterWrite() { engine._after_write(); }
  };
  void _stop_purge_retry() noexcept;
  std::unique_ptr<EngineExtension> _load_extension();
  // Whether _load_extension would build one (it is enabled and registered).
  static bool _extension_wanted();
  std::string _rerank_state();
  // The node by id through the graph (pages a stub in), under the graph mutex.
  NodePtr _locked_get_node(const std::string& node_id);
  Json _recall_guarded(const std::string& query, const Json& limit, const std::optional<Timestamp>& as_of,
                       bool valid_time_mode, bool chronological);
  // The reply of remember describing `node`; under the graph mutex.
  Json _remember_reply(const core::MemoryNode& node, std::int64_t connections);
  // The backfill thread's body.
  void _run_embedding_backfill(std::stop_token stop);

  std::string _db_path;
  std::string _embedding_provider_name;
  std::atomic<bool> _initialized{false};
  std::mutex _init_mutex;
  EngineCollaborators _collaborators;

  std::unique_ptr<core::MemoryGraph> _graph;
  std::shared_ptr<storage::StorageBackend> _storage;
  std::unique_ptr<EmbeddingService> _service;
  std::unique_ptr<RecallRetriever> _retriever;
  // Places for recalls retrieving in this process: one per usable core. A
  // recall waits for one after its query is embedded and its exact scan of
  // the matrix made, so that many clients at once do not put several recall
  // threads on every core, where a write's thread would wait for a turn on a
  // core at each step. The scans are not held back: scans that run at once
  // share their passes over the matrix (scan::ScanCombiner), on at most a
  // thread a core, and a recall waiting for its share sleeps; holding
  // scans back would only leave each pass with fewer scans to serve.
  // Taken with no lock held, and held across no wait for a lock but the
  // graph mutex and the store's.
  static constexpr std::ptrdiff_t MAX_RECALL_PLACES = 1024;
  std::counting_semaphore<MAX_RECALL_PLACES> _recall_places;
  std::unique_ptr<retrieval::QueryReranker> _reranker;
  std::unique_ptr<EngineExtension> _extension;
  std::jthread _prewarm_thread;

  std::recursive_mutex _lock;
  // Dropped edge-index names of the open bulk-load window, or nothing.
  std::optional<std::vector<std::string>> _bulk_cm;
  std::vector<std::string> _bulk_pending_form;

  // The background vector fill: `_fill_running` until it ends, then its
  // failure (if any) in `_fill_failure`; both under `_fill_mutex`, which is
  // taken alone.
  mutable std::mutex _fill_mutex;
  std::condition_variable _fill_ended;
  bool _fill_running = false;
  std::exception_ptr _fill_failure;
  // Memories forgotten while the fill runs (under `_fill_mutex`, which a
  // forget takes under the writer lock, as a leaf): the fill drops their
  // rows again before it ends, as it may have read their vectors first.
  std::vector<std::string> _erased_during_fill;
  // How the graph's boot that a background fill runs beside ended (under
  // `_fill_mutex`, told with `_fill_ended`): the fill hands its vectors over
  // only once the boot is done, and touches the graph only once it was
  // admitted.
  enum class BootOutcome { RUNNING, ADMITTED, FAILED };
  BootOutcome _boot_outcome = BootOutcome::ADMITTED;
  std::mutex _fill_thread_mutex;  // guards starting and joining the thread
  std::jthread _fill_thread;
  // The background completion of the domain, source-project and content
  // fingerprint indexes that the boot left to it: `_indexes_filling` (under
  // `_fill_mutex`, ended with `_fill_ended`) until it ends. The background
  // thread reads at the lowest weight; `_index_fill_claimed` (under
  // `_fill_mutex`) once it has read its rows and fills them in, or once a
  // client's verb has taken the completion over (`_index_fill_taken`), after
  // stopping the background read through `_index_read_stop`.
  bool _indexes_filling = false;
  // Writes waiting for the rows of the completion's read, for the stored
  // holders of their contents' fingerprints (under `_fill_mutex`): the
  // next read that ends whole, or the completion before its next batch,
  // takes them out and posts each answer, told with `_fill_ended`.
  struct HolderQuestion {
    std::vector<std::string> fingerprints;
    std::optional<std::vector<StoredHolders>> answer;
  };
  std::vector<std::shared_ptr<HolderQuestion>> _holder_questions;
  // Set (under `_fill_mutex`) when close stopped the completion: its
  // indexes are partial, and a question it left unanswered is refused.
  bool _index_fill_stopped = false;
  bool _index_fill_claimed = false;
  bool _index_fill_taken = false;
  std::stop_source _index_read_stop{std::nostopstate};
  std::jthread _index_thread;
  // The completion taken over from the background read for a write that
  // does not wait for it (_lift_index_completion); joined with the other.
  std::jthread _index_lift_thread;
  // The entry of stored memories into the store's look-up by content
  // (StorageBackend::complete_content_lookup), run once the boot's index
  // completion has ended; `_lookup_stopped` once close has stopped it, so
  // that no completion ending later starts it again. Both under
  // `_lookup_thread_mutex`, taken alone (the thread's body never takes it).
  std::mutex _lookup_thread_mutex;
  bool _lookup_stopped = false;
  std::jthread _lookup_thread;
  void _start_content_lookup() noexcept;
  void _stop_content_lookup() noexcept;
  // The boot's deferred warm-up while it is still to run (null once taken
  // or dropped) and whether one is under way, both under `_warmup_mutex`,
  // which is taken alone or last, under the writer lock and the graph mutex.
  std::mutex _warmup_mutex;
  std::condition_variable _warmup_done;
  std::unique_ptr<storage::DeferredWarmup> _boot_warmup;
  bool _warmup_running = false;

  // The retry of pending purges: `_purge_retrying` while its thread runs,
  // `_purge_nudged` when a write or a forget asked for a try now; both
  // under `_purge_mutex`, a leaf (a forget takes it under the writer lock;
  // nothing is taken under it, and the retry lets it go before it purges).
  std::mutex _purge_mutex;
  std::condition_variable_any _purge_wake;
  bool _purge_retrying = false;
  bool _purge_nudged = false;
  std::jthread _purge_thread;

  std::atomic<std::int64_t> _backfill_waiting{0};
  // Set once the backfill has listed the memories without a vector: from
  // then on `_backfill_waiting` counts them.
  std::atomic<bool> _backfill_listed{false};
  std::atomic<bool> _vectors_deferred{false};
  std::mutex _backfill_mutex;  // guards starting and joining the thread
  std::jthread _backfill_thread;  // last: joined before the members it uses go
};

}  // namespace vorna::server
