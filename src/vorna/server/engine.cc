#include "vorna/server/engine.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "vorna/retrieval/recall_deep_retriever.h"
#include "vorna/retrieval/reranker.h"
#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/providers.h"
#include "vorna/server/engine_internal.h"
#include "vorna/storage/boot_profile.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/protocol.h"
#include "vorna/storage/storage.h"

namespace vorna::server {

namespace detail {

const std::shared_ptr<spdlog::logger>& engine_logger() {
  static const auto log = get_logger("vorna.server.engine");
  return log;
}

std::string describe_failure(const std::exception& error) {
  // A value the caller sent that the verb refuses: its message quotes the
  // value, which is the client's text and stays out of the log. The caller
  // reads the message in its answer.
  if (dynamic_cast<const InvalidValueError*>(&error) != nullptr ||
      dynamic_cast<const WrongTypeError*>(&error) != nullptr ||
      dynamic_cast<const MissingKeyError*>(&error) != nullptr) {
    return demangled_type_name(typeid(error)) + ": the request was refused for one of its values";
  }
  return demangled_type_name(typeid(error)) + ": " + error.what();
}

std::string describe_current_failure() {
  try {
    throw;
  } catch (const std::exception& error) {
    return describe_failure(error);
  } catch (...) {
    return "unknown failure";
  }
}

std::string short_node_id(std::string_view node_id) { return utf8_cut(node_id, 8); }

std::string preview(std::string_view content, std::size_t max_chars) {
  if (utf8_length(content) <= max_chars) return std::string(content);
  return utf8_cut(content, max_chars) + "...";
}

}  // namespace detail

using detail::describe_current_failure;
using detail::engine_logger;

namespace {

// Lower-cases an id or a partial id; the common ASCII id without ICU.
std::string lower_id(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? ascii_lower(text) : unicode_lower(text);
}

struct ExtensionSlot {
  std::mutex mutex;
  ExtensionFactory factory;
};

ExtensionSlot& extension_slot() {
  static ExtensionSlot slot;
  return slot;
}

// Lets the vector fill's blocks go once the matrix holds copies of them, on
// a thread of its own, in the order given. Each vector was opened on one of
// the read's threads, and letting it go meets that thread's heap, which the
// boot's other reads use by then: letting them go on the fill's thread took
// it about as long as copying them on a busy machine, on the way to the
// first recall. A block it has no thread for is let go at once.
class BlockRelease {
 public:
  using Block = std::vector<storage::EmbeddingEntry>;

  BlockRelease() = default;
  ~BlockRelease() { finish(); }
  BlockRelease(const BlockRelease&) = delete;
  BlockRelease& operator=(const BlockRelease&) = delete;

  void give(Block block) {
    {
      std::lock_guard guard(_mutex);
      if (!_thread.joinable() && !_no_thread) {
        try {
          _thread = std::thread([this] { _run(); });
        } catch (const std::system_error&) {
          _no_thread = true;
        }
      }
      if (_no_thread) return;  // `block` goes here
      _blocks.push_back(std::move(block));
    }
    _wake.notify_one();
  }

  // Waits until every block given is let go.
  void finish() {
    {
      std::lock_guard guard(_mutex);
      _done = true;
    }
    _wake.notify_one();
    if (_thread.joinable()) _thread.join();
  }

 private:
  void _run() {
    set_thread_name("vorna-fill-free");
    std::unique_lock lock(_mutex);
    for (;;) {
      _wake.wait(lock, [this] { return _done || !_blocks.empty(); });
      if (_blocks.empty()) return;
      std::vector<Block> taken = std::exchange(_blocks, {});
      lock.unlock();
      taken.clear();
      lock.lock();
    }
  }

  std::mutex _mutex;  // held for nothing else
  std::condition_variable _wake;
  std::vector<Block> _blocks;  // given, not yet let go
  bool _done = false;
  bool _no_thread = false;
  std::thread _thread;
};

}  // namespace

ExtensionFactory set_extension_factory(ExtensionFactory factory) {
  auto& slot = extension_slot();
  std::lock_guard guard(slot.mutex);
  return std::exchange(slot.factory, std::move(factory));
}

ExtensionFactory extension_factory() {
  auto& slot = extension_slot();
  std::lock_guard guard(slot.mutex);
  return slot.factory;
}

FormationResult EngineExtension::on_ingest_batch(core::MemoryGraph&, const std::vector<NodePtr>&) {
  throw StateError("this extension has no on_ingest_batch");
}

std::optional<RetrievalContext> EngineExtension::retrieval_context(std::int64_t) { return std::nullopt; }

// ---- Construction and lifecycle ------------------------------------------------------------

VornaEngine::VornaEngine(std::string db_path, std::string embedding_provider,
                         std::shared_ptr<StorageBoot> storage_boot, EngineCollaborators collaborators)
    : storage_boot(std::move(storage_boot)),
      _db_path(std::move(db_path)),
      _embedding_provider_name(std::move(embedding_provider)),
      _collaborators(std::move(collaborators)),
      _recall_places(static_cast<std::ptrdiff_t>(
          std::clamp<std::size_t>(usable_cores(), 1, static_cast<std::size_t>(MAX_RECALL_PLACES)))) {}

VornaEngine::~VornaEngine() {
  _stop_purge_retry();
  // The fill first: a backfill waiting for it is released by its end.
  _stop_vector_fill();
  if (_backfill_thread.joinable()) {
    _backfill_thread.request_stop();
    _backfill_thread.join();
  }
}

void VornaEngine::_ensure() {
  if (_initialized.load(std::memory_order_acquire)) return;
  std::lock_guard guard(_init_mutex);
  initialize();
}

void VornaEngine::_ensure_vectors() {
  _ensure();
  wait_vectors_filled();
}

void VornaEngine::_ensure_recall_ready() {
  _ensure();
  // Recall reads no domain, project or fingerprint index (an extension's
  // context might: an extension is only built once they are whole), so it
  // does not wait for their completion. A stub it pages in meanwhile is
  // indexed from its own record, which the completion then leaves as it is.
  std::unique_lock guard(_fill_mutex);
  _fill_ended.wait(guard, [this] { return !_fill_running; });
  if (_fill_failure) std::rethrow_exception(_fill_failure);
}

void VornaEngine::_ensure_unfailed() {
  _ensure();
  {
    std::lock_guard guard(_fill_mutex);
    if (!_fill_running && _fill_failure) std::rethrow_exception(_fill_failure);
  }
  _lift_index_completion();
}

std::vector<VornaEngine::StoredHolders> VornaEngine::_ensure_for_new_contents(
    const std::vector<std::string>& contents) {
  _ensure();
  if (_extension) {
    wait_vectors_filled();
    return {};
  }
  {
    std::lock_guard guard(_fill_mutex);
    if (!_fill_running && _fill_failure) std::rethrow_exception(_fill_failure);
    if (!_indexes_filling) return {};
  }
  std::vector<StoredHolders> found;
  std::vector<std::string> fingerprints;
  bool told = true;
  try {
    for (const std::string& content : contents) {
      std::optional<std::string> fingerprint = storage::harvested_content_fingerprint(content);
      if (!fingerprint) continue;
      if (told) {
        std::optional<std::vector<std::string>> holders = _storage->stored_content_holders(*fingerprint);
        if (!holders) {
          told = false;
        } else if (!holders->empty()) {
          found.push_back(StoredHolders{*fingerprint, std::move(*holders)});
        }
      }
      fingerprints.push_back(std::move(*fingerprint));
    }
  } catch (...) {
    // The records tell as well: they are read below.
    engine_logger()->debug("VornaEngine: the store's look-up by content failed: {}", describe_current_failure());
    told = false;
  }
  if (told) {
    _lift_index_completion();
    return found;
  }
  return _holders_from_completion(std::move(fingerprints));
}

std::vector<VornaEngine::StoredHolders> VornaEngine::_holders_from_completion(std::vector<std::string> fingerprints) {
  auto question = std::make_shared<HolderQuestion>();
  question->fingerprints = std::move(fingerprints);
  {
    std::lock_guard guard(_fill_mutex);
    if (!_indexes_filling) return {};
    _holder_questions.push_back(question);
  }
  // The completion's read runs at this caller's weight from here on, on
  // every core it may use; its rows answer the question as soon as they
  // are all read, and the filling in, which lets the graph's mutex go
  // between batches, goes on beside this write.
  _lift_index_completion();
  std::unique_lock guard(_fill_mutex);
  _fill_ended.wait(guard, [&] { return question->answer.has_value() || !_indexes_filling; });
  std::erase(_holder_questions, question);
  if (question->answer) return std::move(*question->answer);
  // Stopped by close, the indexes cannot tell: nothing is written blind.
  if (_index_fill_stopped) throw StateError("the engine closed before the stored memories' contents were read");
  return {};
}

void VornaEngine::_answer_holder_questions(const IndexRowVisit& rows) noexcept {
  std::vector<std::shared_ptr<HolderQuestion>> asked;
  {
    std::lock_guard guard(_fill_mutex);
    asked.swap(_holder_questions);
  }
  if (!asked.empty()) {
    try {
      // Each fingerprint asked for, with the rows that hold it in id order,
      // the order the completion files them in: the first that is an ACTIVE
      // node holding no fingerprint yet is the one it would file.
      std::unordered_map<std::string_view, std::vector<std::string>> holders;
      for (const auto& question : asked) {
        for (const std::string& fingerprint : question->fingerprints) holders.try_emplace(fingerprint);
      }
      if (!holders.empty()) {
        rows([&holders](const core::IndexFieldRow& row) {
          if (!row.content_fingerprint) return;
          if (auto it = holders.find(*row.content_fingerprint); it != holders.end()) it->second.push_back(row.node_id);
        });
        for (auto& [fingerprint, ids] : holders) std::sort(ids.begin(), ids.end());
      }
      std::vector<std::vector<StoredHolders>> answers(asked.size());
      for (std::size_t i = 0; i < asked.size(); ++i) {
        for (const std::string& fingerprint : asked[i]->fingerprints) {
          const std::vector<std::string>& ids = holders.at(fingerprint);
          if (!ids.empty()) answers[i].push_back(StoredHolders{fingerprint, ids});
        }
      }
      {
        std::lock_guard guard(_fill_mutex);
        for (std::size_t i = 0; i < asked.size(); ++i) asked[i]->answer = std::move(answers[i]);
      }
      _fill_ended.notify_all();
    } catch (...) {
      // Left unanswered, the questions wait for the completion's end, whose
      // indexes answer them.
      engine_logger()->warn("VornaEngine: the index completion's rows did not answer the waiting writes: {}",
                            describe_current_failure());
    }
  }
  if (_collaborators.index_rows_answered) {
    try {
      _collaborators.index_rows_answered();
    } catch (...) {
      engine_logger()->warn("VornaEngine: the index completion's seam failed: {}", describe_current_failure());
    }
  }
}

void VornaEngine::_claim_stored_holders(const std::vector<StoredHolders>& found) {
  for (const StoredHolders& holders : found) _graph->claim_stored_fingerprint(holders.fingerprint, holders.ids);
}

void VornaEngine::_lift_index_completion() {
  if (!_take_over_index_completion()) return;
  engine_logger()->info("VornaEngine: the index completion is run beside a waiting request at its weight");
  auto body = [this](std::stop_token stop) {
    set_thread_name("vorna-index-lift");
    // Stopped by close, the indexes stay partial, as after a failed one.
    _run_taken_index_completion(stop);
  };
  {
    // Taken over once: this is the only start of the thread.
    std::lock_guard thread_guard(_fill_thread_mutex);
    try {
      _index_lift_thread = std::jthread(body);
      return;
    } catch (const std::system_error&) {
      // No thread to be had: run here, as a verb that needs the indexes would.
    }
  }
  _run_taken_index_completion(std::stop_token());
}

bool VornaEngine::_take_over_index_completion() {
  std::stop_source background;
  {
    std::lock_guard guard(_fill_mutex);
    if (!_indexes_filling || _index_fill_claimed) return false;
    _index_fill_claimed = true;
    _index_fill_taken = true;
    background = _index_read_stop;
  }
  // The background read gives up at its next row, whenever its low weight
  // lets it run; nothing here waits for that. Its thread then fills
  // nothing in, and close() still joins it.
  if (background.stop_possible()) background.request_stop();
  return true;
}

void VornaEngine::_run_taken_index_completion(std::stop_token stop) {
  storage::complete_deferred_blob_indexes(*_storage, *_graph, stop, nullptr, /*background=*/false, {},
                                          [this](const auto& rows) { _answer_holder_questions(rows); });
  {
    std::lock_guard guard(_fill_mutex);
    _indexes_filling = false;
    _index_fill_stopped = stop.stop_requested();
  }
  _fill_ended.notify_all();
  if (!stop.stop_requested()) _start_content_lookup();
}

void VornaEngine::_start_content_lookup() noexcept {
  std::lock_guard guard(_lookup_thread_mutex);
  if (_lookup_stopped || _lookup_thread.joinable()) return;
  auto body = [this](std::stop_token stop) {
    set_thread_name("vorna-tag-fill");
    try {
      const auto started = std::chrono::steady_clock::now();
      std::int64_t entered = _storage->complete_content_lookup(stop);
      // A full disk cut it off: it goes on from where it stopped once there
      // is room again, in this life, said once. Between the tries the
      // thread only looks at the room beside the store; a stop wakes it.
      if (!stop.stop_requested() && _storage->content_lookup_waits_for_room()) {
        engine_logger()->info(
            "VornaEngine: the store's look-up by content waits for room on the disk, {} stored memories entered so "
            "far; it goes on once there is room",
            entered);
      }
      std::mutex pause_mutex;
      std::condition_variable_any pause;
      std::chrono::milliseconds least = CONTENT_LOOKUP_ROOM_LOOK;
      while (!stop.stop_requested() && _storage->content_lookup_waits_for_room()) {
        const auto earliest = std::chrono::steady_clock::now() + least;
        {
          std::unique_lock guard(pause_mutex);
          while (!stop.stop_requested()) {
            pause.wait_for(guard, stop, CONTENT_LOOKUP_ROOM_LOOK, [] { return false; });
            if (std::chrono::steady_clock::now() >= earliest && _storage->content_lookup_has_room()) break;
          }
        }
        if (stop.stop_requested()) break;
        entered += _storage->complete_content_lookup(stop);
        least = std::min(least * 2, CONTENT_LOOKUP_RETRY_MOST);
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (stop.stop_requested()) {
        engine_logger()->info(
            "VornaEngine: the store's look-up by content stopped short at the close, {} stored memories entered in "
            "{:.2f}s; the next start goes on from there",
            entered, seconds);
      } else if (entered > 0 && !_storage->entering_content_lookup()) {
        // A look-up left incomplete (the store said why) is no finished entry.
        engine_logger()->info("VornaEngine: {} stored memories entered in the store's look-up by content in {:.2f}s",
                              entered, seconds);
      }
    } catch (...) {
      // The look-up stays refused where it is not whole: remember then
      // reads the records, as without it; the next start tries again.
      engine_logger()->warn("VornaEngine: the store's look-up by content was not brought up to date: {}",
                            describe_current_failure());
    }
  };
  try {
    _lookup_thread = std::jthread(body);
  } catch (const std::system_error&) {
    // No thread to be had: the next start tries again.
  }
}

void VornaEngine::_stop_content_lookup() noexcept {
  std::lock_guard guard(_lookup_thread_mutex);
  _lookup_stopped = true;
  if (_lookup_thread.joinable()) {
    _lookup_thread.request_stop();
    _lookup_thread.join();
  }
}

bool VornaEngine::_ensure_fill_within(std::chrono::milliseconds bound) {
  _ensure();
  std::unique_lock guard(_fill_mutex);
  const bool ended = _fill_ended.wait_for(guard, bound, [this] { return !_fill_running; });
  if (ended && _fill_failure) std::rethrow_exception(_fill_failure);
  return ended;
}

std::int64_t VornaEngine::embedding_backlog() const {
  if (_backfill_listed.load(std::memory_order_acquire)) return _backfill_waiting.load(std::memory_order_relaxed);
  if (!is_initialized() || !_graph || !_service) return 0;
  {
    std::lock_guard guard(_fill_mutex);
    if (_fill_running || _fill_failure) return 0;
  }
  // Before the backfill has listed them (it waits for the boot's index
  // completion first): every memory whose vector the matrix lacks. The
  // matrix holds vectors of the graph's memories only.
  std::size_t nodes = 0;
  {
    std::shared_lock graph_guard(_graph->access_mutex());
    nodes = _graph->node_count();
  }
  const std::size_t vectors = _service->embedding_matrix().count();
  return nodes > vectors ? static_cast<std::int64_t>(nodes - vectors) : 0;
}

void VornaEngine::_ensure_indexes() {
  _ensure();
  _complete_indexes_here();
  _wait_indexes_filled();
  // These verbs read stubs as they are: what the boot pages in shows.
  _page_in_boot_warmup(std::stop_token());
}

void VornaEngine::wait_vectors_filled() {
  _complete_indexes_here();
  _wait_fill_and_indexes();
}

void VornaEngine::_wait_fill_and_indexes() {
  std::unique_lock guard(_fill_mutex);
  _fill_ended.wait(guard, [this] { return !_fill_running && !_indexes_filling; });
  if (_fill_failure) std::rethrow_exception(_fill_failure);
}

void VornaEngine::_wait_indexes_filled() {
  std::unique_lock guard(_fill_mutex);
  _fill_ended.wait(guard, [this] { return !_indexes_filling; });
}

void VornaEngine::_complete_indexes_here() {
  if (!_take_over_index_completion()) return;
  engine_logger()->info("VornaEngine: the index completion is run for a waiting request at its own weight");
  _run_taken_index_completion(std::stop_token());
}

bool VornaEngine::vectors_filling() const {
  std::lock_guard guard(_fill_mutex);
  return _fill_running;
}

std::exception_ptr VornaEngine::vector_fill_failure() const {
  std::lock_guard guard(_fill_mutex);
  return _fill_failure;
}

void VornaEngine::_stop_vector_fill() noexcept {
  _stop_content_lookup();
  std::lock_guard guard(_fill_thread_mutex);
  // The index fill first: the vector fill's thread waits for its end
  // before the warm-up.
  if (_fill_thread.joinable()) _fill_thread.request_stop();
  if (_index_thread.joinable()) {
    _index_thread.request_stop();
    _index_thread.join();
  }
  if (_index_lift_thread.joinable()) {
    _index_lift_thread.request_stop();
    _index_lift_thread.join();
  }
  if (_fill_thread.joinable()) {
    _fill_thread.request_stop();
    _fill_thread.join();
  }
  // No warm-up after a stop: the store may be closing.
  _drop_boot_warmup();
}

void VornaEngine::initialize(VectorFill fill) {
  if (_initialized.load(std::memory_order_acquire)) return;
  try {
    _initialize_once(fill);
  } catch (...) {
    // A plain store this attempt opened itself is closed again, so the next
    // attempt does not leave a second connection behind.
    if (!storage_boot && _storage) {
      try {
        _storage->close();
      } catch (...) {
        engine_logger()->debug("VornaEngine storage close failed: {}", describe_current_failure());
      }
    }
    throw;
  }
}

void VornaEngine::_initialize_once(VectorFill fill) {
  // Provider: "mock" and "mock_embedding" (exactly) select the mock.
  const bool mock = _embedding_provider_name == "mock" || _embedding_provider_name == "mock_embedding";
  embeddings::EmbeddingProvider provider = _collaborators.provider
                                                ? _collaborators.provider()
                                                : embeddings::create_embedding_provider(mock ? "mock" : "sentence-transformers");

  if (storage_boot) {
    _storage = storage_boot->backend;
    if (!_storage) throw StateError("the storage boot carries no backend");
  } else {
    storage::StorageSettings settings;
    settings.path = _db_path;
    _storage = storage::create_storage_backend("sqlite", settings);
  }

  _graph = std::make_unique<core::MemoryGraph>();
  _service = std::make_unique<EmbeddingService>(provider);
  _service->attach_graph(_graph.get());

  // The model check is a capability of the SQLite stores only.
  auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(_storage.get());
  if (sqlite != nullptr) {
    try {
      sqlite->assert_embedding_model(_service->model_name());
    } catch (const std::invalid_argument& mismatch) {
      throw InvalidValueError(mismatch.what());
    }
  }

  // Whether there is a graph to boot. A SQLite store answers without
  // counting its rows: at a million memories the counts of the metadata
  // summary alone held the boot back by a tenth of a second or more. Any
  // other backend answers through its summary.
  const bool stored_nodes = sqlite != nullptr ? sqlite->has_any_node() : _storage->get_metadata().node_count > 0;
  // The boot's warm-up, chosen at boot and paged in by the background fill
  // thread once the vectors are in: nothing needs it to answer.
  storage::DeferredWarmup warmup;
  // Set when the boot left its index completion to the background too.
  bool indexes_deferred = false;
  // A background fill runs beside the rest of this start and is told how it
  // ended: a start that fails stops the fill before the failure leaves (a
  // retry builds a new embedding service, and the store may close).
  struct FillRelease {
    VornaEngine& engine;
    bool started = false;
    bool whole = false;
    ~FillRelease() {
      if (!started) return;
      {
        std::lock_guard fill_guard(engine._fill_mutex);
        engine._boot_outcome = whole ? BootOutcome::ADMITTED : BootOutcome::FAILED;
      }
      engine._fill_ended.notify_all();
      if (!whole) engine._stop_vector_fill();
    }
  } fill_release{*this};
  // The reranker is always created; whether it runs is read at each recall.
  // Its model is loaded beside the graph's boot, which it does not need, so
  // that the first recall after the boot finds it loaded. A retried start
  // keeps the first attempt's reranker while its prewarm thread may still
  // be loading the model.
  if (!_reranker) _reranker = std::make_unique<retrieval::QueryReranker>();
  if (_collaborators.prewarm_reranker && retrieval::rerank_enabled() && _reranker->available() &&
      !_prewarm_thread.joinable()) {
    retrieval::QueryReranker* reranker = _reranker.get();
    _prewarm_thread = std::jthread([reranker] {
      set_thread_name("rerank-prewarm");
      try {
        reranker->prewarm();
      } catch (...) {
        engine_logger()->warn("rerank prewarm failed: {}", describe_current_failure());
      }
    });
  }

  if (stored_nodes) {
    using BootClock = std::chrono::steady_clock;
    const auto boot_started = BootClock::now();
    // The background fill reads the stored vectors beside the graph's boot:
    // it reads another column of the store and fills the matrix alone.
    if (fill == VectorFill::BACKGROUND) fill_release.started = _start_vector_fill();
    // The booted graph becomes the engine's graph: copying it record by
    // record would build a record for every stub and edge row it holds
    // compactly.
    storage::DemandPagedOptions boot_options;
    if (fill == VectorFill::BACKGROUND) {
      boot_options.deferred_warmup = &warmup;
      boot_options.deferred_blob_indexes = &indexes_deferred;
    }
    std::unique_ptr<core::MemoryGraph> loaded = _storage->load_graph_demand_paged(boot_options);
    const auto graph_admitted = BootClock::now();
    engine_logger()->info("VornaEngine: graph admitted in {:.2f}s ({} nodes)",
                          std::chrono::duration<double>(graph_admitted - boot_started).count(), loaded->node_count());
    _service->attach_graph(loaded.get());
    _graph = std::move(loaded);
    {
      std::lock_guard graph_guard(_graph->access_mutex());
      _graph->clear_pending_changes();
    }
    if (fill == VectorFill::INLINE || !fill_release.started) {
      if (const auto filled = _fill_vectors(std::stop_token())) _log_fill(*filled, graph_admitted);
    }
  }

  {
    std::lock_guard graph_guard(_graph->access_mutex());
    _graph->set_storage_backend(_storage);
  }

  _retriever = _collaborators.retriever ? _collaborators.retriever(*_service) : default_retriever(*_service);
  // Deep recall (the memory views) runs its passes through the host's
  // retriever; the default pass retriever is registered once per process.
  static std::once_flag deep_recall_registered;
  std::call_once(deep_recall_registered, [] { retrieval::register_default_recall_deep_retriever(); });

  // An extension is built over the graph as it is: with its indexes whole.
  if (indexes_deferred && _extension_wanted()) {
    storage::complete_deferred_blob_indexes(*_storage, *_graph);
    indexes_deferred = false;
  }
  _extension = _load_extension();

  {
    std::lock_guard writer(_lock);
    _bulk_cm.reset();
    _bulk_pending_form.clear();
  }
  std::size_t node_count = 0;
  {
    std::lock_guard graph_guard(_graph->access_mutex());
    node_count = _graph->node_count();
  }
  if (!warmup.ids.empty()) {
    std::lock_guard state_guard(_warmup_mutex);
    _boot_warmup = std::make_unique<storage::DeferredWarmup>(std::move(warmup));
  }
  if (indexes_deferred) {
    // Marked running before the engine is initialised, so no verb that
    // needs the indexes slips past their completion.
    std::lock_guard fill_guard(_fill_mutex);
    _indexes_filling = true;
    _index_fill_claimed = false;
    _index_fill_taken = false;
    _index_read_stop = std::stop_source();
  }
  _initialized.store(true, std::memory_order_release);
  engine_logger()->info("VornaEngine initialized ({} nodes, provider={}, extension={}, storage={})", node_count,
                        _embedding_provider_name, _extension ? "on" : "off",
                        storage_boot && storage_boot->encrypted ? "encrypted" : "plaintext");
  // A purge that an earlier run could not do (a full disk, a crash before
  // it) is owed from the start.
  try {
    if (const std::int64_t owed = _storage->pending_purge_count(); owed > 0) {
      engine_logger()->warn("VornaEngine: {} forgotten memory(ies) still await their purge; retrying", owed);
      _nudge_purge_retry();
    }
  } catch (...) {
    engine_logger()->warn("VornaEngine: could not read the pending purges: {}", describe_current_failure());
  }

  if (indexes_deferred) {
    std::stop_source read_stop;
    {
      std::lock_guard fill_guard(_fill_mutex);
      read_stop = _index_read_stop;
    }
    auto body = [this, read_stop](std::stop_token stop) {
      set_thread_name("vorna-index-fill");
      // Ended by close() through the thread's own stop, or by a verb that
      // takes the completion over through `_index_read_stop`.
      std::stop_callback on_close(stop, [read_stop]() mutable { read_stop.request_stop(); });
      // Filled in only when no client's verb took the completion over
      // meanwhile (it then stopped this read and fills them in itself).
      auto may_fill_in = [this] {
        std::lock_guard fill_guard(_fill_mutex);
        if (_index_fill_claimed) return false;
        _index_fill_claimed = true;
        return true;
      };
      storage::complete_deferred_blob_indexes(*_storage, *_graph, read_stop.get_token(), nullptr,
                                              /*background=*/true, may_fill_in,
                                              [this](const auto& rows) { _answer_holder_questions(rows); });
      {
        std::lock_guard fill_guard(_fill_mutex);
        // A verb that took the completion over ends it itself.
        if (_index_fill_taken) return;
        _indexes_filling = false;
        _index_fill_stopped = read_stop.stop_requested();
      }
      _fill_ended.notify_all();
      if (!read_stop.stop_requested()) _start_content_lookup();
    };
    bool started = false;
    {
      std::lock_guard thread_guard(_fill_thread_mutex);
      try {
        _index_thread = std::jthread(body);
        started = true;
      } catch (const std::system_error&) {
        // No thread to be had: the indexes are completed below.
      }
    }
    if (!started) body(std::stop_token());
  }

  if (!indexes_deferred) _start_content_lookup();

  // Last: from here on the background fill may touch the engine's graph.
  fill_release.whole = true;
}

bool VornaEngine::_start_vector_fill() {
  {
    // Marked running before the engine is initialised, so no verb that
    // needs the vectors slips past their fill.
    std::lock_guard fill_guard(_fill_mutex);
    _fill_running = true;
    _fill_failure = nullptr;
    _boot_outcome = BootOutcome::RUNNING;
  }
  auto body = [this](std::stop_token stop) {
    set_thread_name("vorna-fill");
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    std::optional<std::int64_t> filled;
    BlockRelease release;
    try {
      filled = _fill_vectors(stop, [&release](FilledBlock block) { release.give(std::move(block)); });
    } catch (...) {
      // Raised by every verb that waits for the fill (the daemon ends on it).
      failure = std::current_exception();
    }
    // The vectors are handed over once the engine is whole: until then the
    // graph is not the engine's, and the warm-up not chosen.
    BootOutcome outcome = BootOutcome::RUNNING;
    {
      std::unique_lock fill_guard(_fill_mutex);
      _fill_ended.wait(fill_guard, [this] { return _boot_outcome != BootOutcome::RUNNING; });
      outcome = _boot_outcome;
    }
    if (outcome == BootOutcome::ADMITTED && filled) {
      try {
        _log_fill(*filled, started);
      } catch (...) {
        engine_logger()->debug("VornaEngine: the fill's summary failed: {}", describe_current_failure());
      }
    }
    if (!filled && !failure) {
      failure = std::make_exception_ptr(StateError("the engine closed before its stored embeddings were loaded"));
    }
    // A memory forgotten while the fill ran may have had its stored vector
    // read before the forget erased it: its row goes again, until no forget
    // has added one by the time the fill is marked ended.
    for (;;) {
      std::vector<std::string> erased;
      {
        std::lock_guard fill_guard(_fill_mutex);
        if (_erased_during_fill.empty()) {
          _fill_failure = failure;
          _fill_running = false;
          break;
        }
        erased = std::exchange(_erased_during_fill, {});
      }
      for (const std::string& id : erased) {
        try {
          _service->embedding_matrix().remove(id);
        } catch (...) {
          // As in forget: a row the matrix keeps resolves to no memory.
        }
      }
    }
    _fill_ended.notify_all();
    release.finish();
    if (outcome != BootOutcome::ADMITTED) return;
    // The warm-up pages nodes in: after the indexes are whole.
    _wait_indexes_filled();
    // The boot's reads are done: a purge that a forget meanwhile could not
    // do for them (they held the store's log) is tried now.
    _after_write();
    if (!stop.stop_requested()) _page_in_boot_warmup(stop);
    if (stop.stop_requested()) return;
    // The store's page cache holds the last pages of the walk over every
    // vector, which nothing reads again soon: it refills as reads need.
    try {
      const std::int64_t released = _storage->release_read_cache();
      engine_logger()->info("VornaEngine: {} bytes of the store's read cache let go after the boot", released);
    } catch (const std::exception& error) {
      engine_logger()->debug("VornaEngine: the store kept its read cache: {}", detail::describe_failure(error));
    }
    // What the boot read and let go (row pages, decrypted records, the
    // buffers of its parallel reads) goes back to the system, instead of
    // staying resident as free heap for the daemon's whole life.
    ::malloc_trim(0);
  };
  std::lock_guard thread_guard(_fill_thread_mutex);
  try {
    _fill_thread = std::jthread(body);
    return true;
  } catch (const std::system_error&) {
    // No thread to be had: the boot goes on alone, and the fill runs here
    // once the engine is whole.
    std::lock_guard fill_guard(_fill_mutex);
    _fill_running = false;
    return false;
  }
}

std::optional<std::int64_t> VornaEngine::_fill_vectors(std::stop_token stop,
                                                       const std::function<void(FilledBlock)>& let_go) {
  // Vectors read from the store before they are added: each block's
  // addition takes the matrix's lock, which searches share.
  constexpr std::size_t FILL_BLOCK = 16384;
  std::int64_t loaded_vectors = 0;
  std::int64_t skipped_vectors = 0;
  auto& matrix = _service->embedding_matrix();
  // Read and opened on every usable core where the store can read its file
  // in parts, and handed out in the paged walk's id order all the same.
  storage::WalkOptions walk;
  walk.threads = usable_cores();
  walk.stop = stop;
  // A provider with a worker loads its model while the vectors are read:
  // the first vector read asks for the dimension, which starts the worker,
  // instead of the first block handed out after the whole read. The first
  // recall embeds its query, and finds the worker up. A store without a
  // stored vector starts no worker here.
  std::future<int> dimension_ahead;
  walk.on_first_vector = [&dimension_ahead, provider = _service->provider]() noexcept {
    try {
      dimension_ahead = std::async(std::launch::async, [provider] {
        set_thread_name("vorna-embed-up");
        return provider.dimension();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the dimension is asked below, as without it.
    }
  };
  auto cursor = _storage->load_node_embeddings(walk);
  // The provider's dimension is asked only once a vector is stored (by the
  // read's first vector, where it could): asking may start the embedding
  // worker.
  std::optional<std::size_t> dimension;
  auto dimension_for = [&](std::size_t first_length) {
    if (dimension) return *dimension;
    try {
      const int asked = dimension_ahead.valid() ? dimension_ahead.get() : _service->dimension();
      dimension = static_cast<std::size_t>(std::max(0, asked));
    } catch (const std::exception& error) {
      // Without its model the provider cannot say its dimension. The
      // reading verbs need no model, so the boot goes on with the stored
      // vectors at the first one's length; embedding fails on its own.
      engine_logger()->warn(
          "VornaEngine: the embedding model is unavailable; stored embeddings are loaded at their own "
          "length: {}",
          detail::describe_failure(error));
      dimension = first_length;
    }
    return *dimension;
  };
  auto skip = [&](const std::string& id, std::size_t length) {
    // One vector of another length never blocks a boot: the node is
    // embedded again on its next write.
    ++skipped_vectors;
    engine_logger()->warn("VornaEngine: skipped stored embedding of {} (length {}, provider dimension {})",
                          detail::short_node_id(id), length, *dimension);
  };
  // A read that holds its vectors in one block of rows, in their order,
  // hands the block itself to the matrix: the vectors are never held twice.
  if (auto* whole = dynamic_cast<storage::EmbeddingTableCursor*>(cursor.get())) {
    if (std::optional<storage::EmbeddingTable> table = whole->take_table()) {
      if (stop.stop_requested()) return std::nullopt;
      const bool rows_first =
          !table->ids.empty() && (table->others.empty() || table->ids.front() < table->others.front().first);
      if (!table->ids.empty() || !table->others.empty()) {
        dimension_for(rows_first ? table->dimension : table->others.front().second.size());
      }
      if (!table->ids.empty() && table->dimension != *dimension) {
        for (const std::string& id : table->ids) skip(id, table->dimension);
      } else if (!table->ids.empty()) {
        loaded_vectors += static_cast<std::int64_t>(table->ids.size());
        matrix.add_rows(std::move(table->ids), std::move(table->rows), table->capacity, table->dimension);
      }
      table->rows.reset();
      std::vector<storage::EmbeddingEntry> others;
      for (storage::EmbeddingEntry& entry : table->others) {
        if (entry.second.size() != *dimension) {
          skip(entry.first, entry.second.size());
        } else {
          others.push_back(std::move(entry));
        }
      }
      matrix.add_many(others);
      loaded_vectors += static_cast<std::int64_t>(others.size());
      if (stop.stop_requested()) return std::nullopt;
      if (skipped_vectors > 0) {
        engine_logger()->warn("VornaEngine: {} stored embedding(s) skipped for their length", skipped_vectors);
      }
      return loaded_vectors;
    }
  }
  // At most one vector per stored node: the matrix is sized for them once,
  // instead of doubling (and copying) its rows as they come and keeping up
  // to twice their room. A count that cannot be had leaves it to grow.
  // Counted once the vectors are read: a read on several threads has
  // brought the table's pages in by then, where a count before it read
  // them from the disk on the way to the vectors.
  std::int64_t expected_rows = 0;
  try {
    expected_rows = _storage->count_nodes();
  } catch (const std::exception& error) {
    engine_logger()->debug("VornaEngine: no node count to size the vectors by: {}", detail::describe_failure(error));
  }
  bool sized = false;
  std::vector<storage::EmbeddingEntry> block;
  block.reserve(FILL_BLOCK);
  bool ended = false;
  while (!ended) {
    if (stop.stop_requested()) return std::nullopt;
    if (let_go && !block.empty()) {
      let_go(std::exchange(block, {}));
      block.reserve(FILL_BLOCK);
    }
    block.clear();
    while (block.size() < FILL_BLOCK && !stop.stop_requested()) {
      auto entry = cursor->next();
      if (!entry) {
        ended = true;
        break;
      }
      block.push_back(std::move(*entry));
    }
    if (!block.empty()) dimension_for(block.front().second.size());
    std::size_t kept = 0;
    for (auto& entry : block) {
      if (entry.second.size() != *dimension) {
        skip(entry.first, entry.second.size());
        continue;
      }
      if (&block[kept] != &entry) block[kept] = std::move(entry);
      ++kept;
    }
    block.resize(kept);
    std::span<storage::EmbeddingEntry> rows(block);
    // The first vector fixes the matrix's dimension: only then can its
    // rows be sized.
    if (!sized && !rows.empty()) {
      matrix.add(rows.front().first, rows.front().second);
      matrix.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, expected_rows)));
      sized = true;
      rows = rows.subspan(1);
    }
    // A block at a time: its rows are scaled and copied on several threads.
    matrix.add_many(rows);
    loaded_vectors += static_cast<std::int64_t>(kept);
  }
  if (let_go && !block.empty()) let_go(std::move(block));
  // A read on several threads given up at the stop ends like a walk cut short.
  if (stop.stop_requested()) return std::nullopt;
  if (skipped_vectors > 0) {
    engine_logger()->warn("VornaEngine: {} stored embedding(s) skipped for their length", skipped_vectors);
  }
  return loaded_vectors;
}

void VornaEngine::_log_fill(std::int64_t loaded, std::chrono::steady_clock::time_point started) {
  engine_logger()->info("VornaEngine: {} embeddings filled in {:.2f}s", loaded,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  // Where the store's loads spent their time (phase names and durations).
  storage::boot_profile::flush();
  std::size_t node_count = 0;
  {
    std::lock_guard graph_guard(_graph->access_mutex());
    node_count = _graph->node_count();
  }
  engine_logger()->info("VornaEngine: loaded {} nodes, {} embeddings from {}", node_count, loaded, _db_path);
}

void VornaEngine::_page_in_boot_warmup(std::stop_token stop) noexcept {
  {
    std::lock_guard state_guard(_warmup_mutex);
    if (!_boot_warmup) return;
  }
  try {
    // The writer lock keeps out a writing verb between its change of a node
    // and its store write, where the stored record is older than the graph's.
    std::lock_guard writer(_lock);
    std::lock_guard graph_guard(_graph->access_mutex());
    std::unique_ptr<storage::DeferredWarmup> warmup;
    {
      std::lock_guard state_guard(_warmup_mutex);
      if (stop.stop_requested() || !_boot_warmup) return;
      // Taken once, whatever the outcome: a failed warm-up is not retried.
      _warmup_running = true;
      warmup = std::move(_boot_warmup);
    }
    struct Done {
      VornaEngine& engine;
      ~Done() {
        {
          std::lock_guard state_guard(engine._warmup_mutex);
          engine._warmup_running = false;
        }
        engine._warmup_done.notify_all();
      }
    } done{*this};
    storage::run_deferred_warmup(*_graph, *warmup);
  } catch (...) {
    engine_logger()->warn("VornaEngine: the boot's warm-up failed; its nodes are paged in when read: {}",
                          describe_current_failure());
  }
}

void VornaEngine::_drop_boot_warmup() noexcept {
  std::unique_lock state_guard(_warmup_mutex);
  _boot_warmup.reset();
  // One under way is reading the store: it ends first.
  _warmup_done.wait(state_guard, [this] { return !_warmup_running; });
}

bool VornaEngine::_extension_wanted() {
  const auto disabled = env_get(EXTENSION_DISABLE_ENV);
  return (!disabled || disabled->empty()) && extension_factory() != nullptr;
}

std::unique_ptr<EngineExtension> VornaEngine::_load_extension() {
  if (!_extension_wanted()) return nullptr;
  const ExtensionFactory factory = extension_factory();
  try {
    return factory(*_service, *_graph);
  } catch (...) {
    engine_logger()->warn("VornaEngine: extension {} failed to build; running without it: {}", EXTENSION_MODULE,
                          describe_current_failure());
    return nullptr;
  }
}

void VornaEngine::close() noexcept {
  // The retry of pending purges works on the store: it ends before the
  // store closes (what it has not done stays recorded for the next start).
  _stop_purge_retry();
  // The model's load is let finish: the reranker outlives it, and a process
  // that ends must not leave the thread behind.
  if (_prewarm_thread.joinable()) _prewarm_thread.join();
  // The fill reads the store: it ends before the store closes.
  _stop_vector_fill();
  {
    // The backfill writes to the store: it ends before the store closes.
    std::lock_guard guard(_backfill_mutex);
    if (_backfill_thread.joinable()) {
      _backfill_thread.request_stop();
      _backfill_thread.join();
    }
  }
  if (_storage && _initialized.load(std::memory_order_acquire)) {
    // A forget during the boot's reads leaves its purge to the retry; with
    // those reads stopped it can be done now, instead of by the next start,
    // which no longer knows what was erased and rebuilds the whole file.
    try {
      if (_storage->pending_purge_count() > 0) (void)_storage->purge_erased();
    } catch (...) {
      engine_logger()->debug("VornaEngine: the purge at close failed; the next start retries it: {}",
                             describe_current_failure());
    }
  }
  if (_graph && _storage) {
    // The accesses marked on memories held as stubs are written while the
    // store is still open.
    try {
      std::lock_guard graph_guard(_graph->access_mutex());
      _graph->close();
    } catch (...) {
      engine_logger()->warn("VornaEngine could not write the pending access counters: {}",
                               describe_current_failure());
    }
  }
  if (_storage) {
    try {
      _storage->close();
    } catch (...) {
      engine_logger()->debug("VornaEngine storage close failed: {}", describe_current_failure());
    }
  }
  if (storage_boot && storage_boot->encryption_manager) {
    try {
      storage_boot->encryption_manager->lock();
    } catch (...) {
      engine_logger()->debug("VornaEngine key wipe failed: {}", describe_current_failure());
    }
  }
}

// ---- Error maps and resolution ------------------------------------------------------------------

Json VornaEngine::_backend_error(const std::exception& error) {
  Json reply = Json::object();
  reply["error"] = error.what();
  reply["error_type"] = "backend_error";
  return reply;
}

Json VornaEngine::_not_found(std::string_view node_id) {
  Json reply = Json::object();
  reply["error"] = "Node not found: " + std::string(node_id);
  reply["error_type"] = "not_found";
  return reply;
}

std::optional<std::string> VornaEngine::_resolve_node_id(std::string_view partial) {
  const std::string stripped = py_strip(std::string(partial));
  if (stripped.empty()) return std::nullopt;
  {
    // A whole id is found at once, beside recalls: the walk below holds the
    // graph exclusively over every id.
    std::shared_lock shared_guard(_graph->access_mutex());
    if (_graph->has_node(stripped)) return stripped;
  }
  const std::string wanted = lower_id(stripped);
  std::lock_guard graph_guard(_graph->access_mutex());
  for (const std::string& id : _graph->node_ids()) {
    if (id.size() < wanted.size()) continue;
    if (starts_with(lower_id(id), wanted)) return id;
  }
  return std::nullopt;
}

VornaEngine::UniqueId VornaEngine::_resolve_unique_node_id(std::string_view partial) {
  const std::string stripped = py_strip(std::string(partial));
  UniqueId found;
  if (stripped.empty()) return found;
  {
    // An id that matches a memory byte for byte is that memory, found at
    // once: the walk below holds the graph exclusively over every id.
    std::shared_lock shared_guard(_graph->access_mutex());
    if (_graph->has_node(stripped)) return UniqueId{stripped, 1};
  }
  const std::string wanted = lower_id(stripped);
  std::lock_guard graph_guard(_graph->access_mutex());
  std::optional<std::string> first;
  std::optional<std::string> whole;
  std::size_t wholes = 0;
  for (const std::string& id : _graph->node_ids()) {
    if (id.size() < wanted.size()) continue;
    const std::string lowered = lower_id(id);
    if (lowered == wanted) {
      // A whole id in another case: it names the memory only when no other
      // id is the same but for case.
      if (!whole) whole = id;
      ++wholes;
    } else if (starts_with(lowered, wanted)) {
      if (!first) first = id;
      ++found.matches;
    }
  }
  // An exact id (case aside) wins over every longer id it begins.
  if (wholes == 1) return UniqueId{whole, 1};
  if (wholes > 1) return UniqueId{std::nullopt, wholes, /*case_only=*/true};
  if (found.matches == 1) found.id = std::move(first);
  return found;
}

Json VornaEngine::_ambiguous(std::string_view node_id, const UniqueId& found) {
  Json reply = Json::object();
  if (found.case_only) {
    // No more of a whole id can be given: only its exact case tells them apart.
    reply["error"] = "Node id '" + std::string(node_id) + "' matches " + std::to_string(found.matches) +
                     " memories whose ids differ only in letter case; give the exact id, in its own case, to name "
                     "one of them";
  } else {
    reply["error"] = "Node id prefix '" + std::string(node_id) + "' is ambiguous: it matches " +
                     std::to_string(found.matches) + " memories; give more of the id";
  }
  reply["error_type"] = "ambiguous_id";
  return reply;
}

NodePtr VornaEngine::_locked_get_node(const std::string& node_id) {
  std::lock_guard graph_guard(_graph->access_mutex());
  return _graph->get_node(node_id);
}

std::vector<std::pair<std::string, std::string>> VornaEngine::_subject_edges(const std::string& node_id) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::lock_guard graph_guard(_graph->access_mutex());
  for (const auto& edge : _graph->get_edges_for_node(node_id)) {
    std::string other = edge->source_node == node_id ? edge->target_node : edge->source_node;
    pairs.emplace_back(std::move(other), std::string(to_string(edge->relationship.type)));
  }
  return pairs;
}

std::string VornaEngine::_rerank_state() {
  if (!retrieval::rerank_enabled()) return "off";
  return _reranker->available() ? "on" : "unavailable";
}

}  // namespace vorna::server
