#include "vorna/interchange/writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "vorna/base/enum_map.h"
#include "vorna/base/env.h"
#include "vorna/base/fd.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/materialize.h"
#include "vorna/embeddings/providers.h"
#include "vorna/server/engine.h"
#include "vorna/server/setup.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/plaintext_gate.h"
#include "vorna/storage/protocol.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/store_files.h"

namespace vorna::interchange {

namespace fs = std::filesystem;

namespace {

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return python_repr(value);
}

bool true_member(const Json& map, std::string_view key) {
  auto it = map.find(key);
  return it != map.end() && json_truthy(*it);
}

// The engine facade of this system, owned by the writer that opened it.
class VornaWritingEngine : public WritingEngine {
 public:
  VornaWritingEngine(const std::string& db_path, const std::string& embedding_provider,
                     std::shared_ptr<server::StorageBoot> storage_boot, server::EngineCollaborators collaborators,
                     bool defer_vectors)
      : _engine(std::make_unique<server::VornaEngine>(db_path, embedding_provider, std::move(storage_boot),
                                                      std::move(collaborators))) {
    if (defer_vectors) _engine->defer_vectors();
  }

  Json remember(const std::string& content, const std::string& context) override {
    return _engine->remember(Json(content), Json(context));
  }
  Json remember_retracted(const std::string& content, const std::string& /*context*/) override {
    // The batch verb stores an item retracted in the commit that writes it.
    Json answer = _engine->remember_batch(Json::array({Json{{"content", content}, {"state", "retracted"}}}));
    const auto items = answer.find("items");
    if (items == answer.end() || !items->is_array() || items->size() != 1) return answer;
    Json entry = (*items)[0];
    // An item's failure answers as the verb's own error would.
    if (entry.is_object() && json_truthy(entry.value("error", Json()))) {
      return Json{{"error", entry["error"]}, {"error_type", "backend_error"}};
    }
    return entry;
  }
  Json supersede(const std::string& predecessor_id, const std::string& successor_id) override {
    return _engine->supersede(predecessor_id, successor_id);
  }
  Json retract(const std::string& node_id, const std::string& reason) override {
    return _engine->retract(node_id, reason);
  }
  std::optional<std::size_t> node_count() override {
    // The first verb would start the engine: it is started here instead,
    // as that verb starts it, so the count before it is the stored one.
    _engine->initialize();
    core::MemoryGraph& graph = _engine->graph();
    std::shared_lock guard(graph.access_mutex());
    return graph.node_count();
  }
  std::optional<std::string> find_current(const std::string& content) override {
    _engine->initialize();
    // A probe built as remember builds its node: the graph's own test for
    // a duplicate decides, so this finds what remember would corroborate.
    const core::MemoryGraph::NodePtr probe =
        core::get_node_class().create(Json{{"content", content}, {"state", "active"}});
    core::MemoryGraph& graph = _engine->graph();
    std::unique_lock guard(graph.access_mutex());
    const core::MemoryGraph::NodePtr holder = graph.find_active_duplicate(*probe);
    if (!holder) return std::nullopt;
    return holder->id;
  }
  std::optional<HeldMemory> find_revision(const std::string& content, const std::string& successor_id) override {
    _engine->initialize();
    const std::string wanted = py_strip(content);
    core::MemoryGraph& graph = _engine->graph();
    std::unique_lock guard(graph.access_mutex());
    for (const std::string& id : graph.get_supersession_predecessors(successor_id)) {
      const core::MemoryGraph::NodePtr node = graph.get_node(id);
      if (node && node->superseded_by == successor_id && py_strip(node->content) == wanted) {
        return HeldMemory{node->id, node->state == core::NodeState::RETRACTED};
      }
    }
    return std::nullopt;
  }
  std::optional<HeldMemory> find_held(const std::string& content) override {
    _engine->initialize();
    const std::string wanted = py_strip(content);
    // The store names the holders of a content, whatever their state,
    // without opening a record; when it cannot tell, the graph's memories
    // that are not current are looked through.
    std::optional<std::vector<std::string>> holders;
    if (const std::optional<std::string> fingerprint = storage::harvested_content_fingerprint(wanted)) {
      holders = _engine->storage()->stored_content_holders(*fingerprint);
    }
    // The domains remember would give the memory.
    const core::MemoryGraph::NodePtr probe =
        core::get_node_class().create(Json{{"content", content}, {"state", "active"}});
    const std::set<std::string> domains(probe->context.domain.begin(), probe->context.domain.end());
    core::MemoryGraph& graph = _engine->graph();
    std::unique_lock guard(graph.access_mutex());
    if (!holders) {
      holders.emplace();
      for (const core::NodeState state : enum_members<core::NodeState>()) {
        if (state == core::NodeState::ACTIVE) continue;
        for (const core::MemoryGraph::NodePtr& node : graph.get_nodes_by_state(state)) {
          // A record that shows another content is passed over unopened.
          if (!core::is_unreadable(node->content) && py_strip(node->content) != wanted) continue;
          holders->push_back(node->id);
        }
      }
    }
    std::optional<HeldMemory> found;
    for (const std::string& id : *holders) {
      const core::MemoryGraph::NodePtr node = graph.get_node(id);
      if (!node || node->state == core::NodeState::ACTIVE || py_strip(node->content) != wanted) continue;
      if (std::set<std::string>(node->context.domain.begin(), node->context.domain.end()) != domains) continue;
      // A retracted one first: what a deleted record was stored as.
      if (node->state == core::NodeState::RETRACTED) return HeldMemory{node->id, true};
      if (!found) found = HeldMemory{node->id, false};
    }
    return found;
  }
  bool can_close() const override { return true; }
  void close() override { _engine->close(); }

 private:
  std::unique_ptr<server::VornaEngine> _engine;
};

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

WireClientFactory& factory_slot() {
  static WireClientFactory factory;
  return factory;
}

}  // namespace

Json _unwrap(const Json& result, std::string_view what) {
  if (!result.is_object()) throw WriteFailed(std::string(what) + ": unexpected result " + python_repr(result));
  auto error = result.find("error");
  if (error != result.end() && json_truthy(*error)) throw WriteFailed(std::string(what) + ": " + text_of(*error));
  return result;
}

// ---- EngineWriter ------------------------------------------------------------------

EngineWriter::EngineWriter(std::shared_ptr<WritingEngine> engine, bool owns_engine)
    : _engine(std::move(engine)), _owns_engine(owns_engine) {}

std::optional<std::int64_t> EngineWriter::log_pages_for_room(std::optional<std::int64_t> free_bytes) {
  constexpr std::int64_t PAGE_BYTES = 4096;  // the store's page size
  if (!free_bytes) return std::nullopt;
  const std::int64_t pages = *free_bytes / 4 / PAGE_BYTES;
  if (pages >= storage::WAL_AUTOCHECKPOINT_PAGES) return std::nullopt;
  return std::max(pages, LOG_PAGES_AT_LEAST);
}

std::unique_ptr<EngineWriter> EngineWriter::open(const std::string& db_path, const std::string& embedding_provider,
                                                 std::optional<std::int64_t> log_pages) {
  // The store's lock makes the folders it lives in. A refused open leaves
  // none of the ones it made: a refused switch writes nothing.
  std::vector<fs::path> made;
  for (fs::path dir = fs::absolute(db_path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir, ec) || ec) break;
    made.push_back(dir);
    if (dir == dir.root_path()) break;
  }
  try {
    return open_locked(db_path, embedding_provider, log_pages);
  } catch (...) {
    for (const fs::path& dir : made) {
      std::error_code ec;
      if (!fs::remove(dir, ec)) break;  // one that is not empty holds what others put there
    }
    throw;
  }
}

std::unique_ptr<EngineWriter> EngineWriter::open_locked(const std::string& db_path,
                                                        const std::string& embedding_provider,
                                                        std::optional<std::int64_t> log_pages) {
  // One writer per store: a daemon serving it would never see these
  // memories in its graph, and a key command would leave them behind.
  StoreLock store_lock = StoreLock::acquire(db_path);
  storage::sweep_dead_import_staging(db_path, /*lock_held=*/true);
  const server::StoreMeta meta = server::_read_meta(db_path);
  auto wrapped = meta.rows.find("wrapped_dek");
  if (wrapped != meta.rows.end() && !wrapped->second.empty()) {
    for (std::string_view name : {server::ENV_RECOVERY_KEY, server::LEGACY_ENV_RECOVERY_KEY}) {
      if (!py_strip(env_get(name).value_or("")).empty()) {
        throw storage::StorageEncryptionError(
            std::string(name) +
            " is set: the recovery rebind issues a new recovery key that must be shown, so run 'vorna start' once "
            "to rebind the store, then switch into it");
      }
    }
  }
  // The daemon's own boot: a new store is sealed with the passphrase as a
  // first start would seal it, and never written in clear unless asked.
  std::shared_ptr<server::StorageBoot> boot;
  try {
    boot = server::open_server_storage(db_path);
  } catch (const storage::PlaintextRefused&) {
    if (!meta.rows.empty() || meta.read_failed) throw;
    throw StateError(
        "the new store would be written UNENCRYPTED, and storage encryption is on by default: give it a passphrase "
        "(VORNA_STORAGE_PASSWORD or a key command), or set VORNA_ALLOW_PLAINTEXT=1 to store it in plaintext on "
        "purpose. Nothing was written.");
  }

  // Record after record, with no quiet moment for the daemon's copies
  // beside the writes, the log reaches its mark: on a small disk it is
  // copied back at a smaller one.
  if (log_pages == LOG_PAGES_FOR_ROOM) log_pages = log_pages_for_room(storage::free_bytes_beside(db_path));
  if (auto* file_store = dynamic_cast<storage::SQLiteBackend*>(boot->backend.get()); file_store && log_pages) {
    file_store->keep_log_within(*log_pages);
  }

  // The model is loaded once, here, and the engine gets this provider.
  // Without a model (none cached and no way to fetch one) every remember
  // would fail: the memories are stored without vectors instead, as an
  // import stores them, and the daemon embeds them at its next start.
  const bool mock = embedding_provider == "mock" || embedding_provider == "mock_embedding";
  embeddings::EmbeddingProvider provider =
      embeddings::create_embedding_provider(mock ? "mock" : "sentence-transformers");
  std::optional<std::string> deferred;
  try {
    provider.dimension();
  } catch (const InterruptedError&) {
    throw;
  } catch (const std::exception& error) {
    // A worker's failure ends with the tail of its own error output: its
    // first line and the last line of that tail say what went wrong.
    std::vector<std::string> lines;
    for (const std::string& line : py_splitlines(error.what())) {
      if (!py_strip(line).empty()) lines.push_back(py_strip(line));
    }
    std::string reason = lines.empty() ? std::string("the embedding model did not load") : lines.front();
    if (lines.size() > 1) reason += " " + lines.back();
    deferred = std::move(reason);
  }
  server::EngineCollaborators collaborators;
  collaborators.provider = [provider] { return provider; };
  collaborators.prewarm_reranker = false;
  auto writer = std::make_unique<EngineWriter>(
      std::make_shared<VornaWritingEngine>(db_path, embedding_provider, boot, std::move(collaborators),
                                           deferred.has_value()),
      true);
  writer->_embedding_deferred = std::move(deferred);
  writer->_store_lock.emplace(std::move(store_lock));
  // The log is named after the file the store's connection opened, the one
  // a link names.
  std::error_code ec;
  const fs::path opened = fs::canonical(db_path, ec);
  writer->_log_path = (ec ? fs::path(db_path) : opened).string() + "-wal";
  return writer;
}

void EngineWriter::_wrote() {
  if (_log_path.empty() || ++_writes_since_write_out < WRITES_PER_LOG_WRITE_OUT) return;
  _writes_since_write_out = 0;
  // Only started: the writes go on while the disk takes the pages. A log
  // that is not there (folded and removed) or a system that cannot do this
  // leaves it to the closing flush.
  UniqueFd log(::open(_log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (log) (void)::sync_file_range(log.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::string EngineWriter::remember(const std::string& content, const std::string& context) {
  return _remember_through([&] { return _engine->remember(content, context); });
}

std::string EngineWriter::remember_retracted(const std::string& content, const std::string& context) {
  return _remember_through([&] { return _engine->remember_retracted(content, context); });
}

std::string EngineWriter::_remember_through(const std::function<Json()>& verb) {
  _last_was_held = false;
  _last_retracted = false;
  const std::optional<std::size_t> before = _engine->node_count();
  // The engine answers a store's refusal as "node persist failed"; one for
  // want of room ends the run instead of failing each record after it, and
  // another's cause goes with the record's failure.
  (void)storage::take_refused_write();
  const Json answer = verb();
  if (const auto refused = storage::take_refused_write(); refused && answer.is_object() && true_member(answer, "error")) {
    if (refused->for_room) throw DiskFullError("remember: the disk is full");
    if (!refused->cause.empty()) throw WriteFailed("remember: " + text_of(answer["error"]) + " (" + refused->cause + ")");
  }
  Json result = _unwrap(answer, "remember");
  _wrote();
  if (const auto deduped = result.find("deduped"); deduped != result.end()) {
    _last_was_held = json_truthy(*deduped);
  } else {
    const std::optional<std::size_t> after = _engine->node_count();
    _last_was_held = before && after && *after == *before;
  }
  _last_retracted = result.value("state", Json()) == "retracted";
  for (const char* key : {"node_id", "id"}) {
    if (true_member(result, key)) return text_of(result[key]);
  }
  throw WriteFailed("remember: no node id in " + python_repr(result));
}

bool EngineWriter::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  Json result = _engine->supersede(predecessor_id, successor_id);
  _wrote();
  if (!result.is_object() || true_member(result, "error")) return false;
  return true_member(result, "linked");
}

bool EngineWriter::retract(const std::string& node_id, const std::string& reason) {
  Json result = _engine->retract(node_id, reason);
  _wrote();
  if (!result.is_object() || true_member(result, "error")) return false;
  const auto previous = result.find("previous_state");
  return previous == result.end() || !previous->is_string() || previous->get<std::string>() != "retracted";
}

void EngineWriter::close() {
  if (_owns_engine && _engine->can_close()) _engine->close();
  _store_lock.reset();
}

// ---- WireWriter --------------------------------------------------------------------

void set_wire_client_factory(WireClientFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

WireWriter::WireWriter(std::unique_ptr<WireClient> client, std::string origin, std::size_t page_size)
    : _client(std::move(client)), _origin(std::move(origin)), _page_size(std::max<std::size_t>(page_size, 1)) {}

std::unique_ptr<WireWriter> WireWriter::connect(const std::optional<std::string>& discovery_dir, double timeout_s,
                                                const std::string& origin) {
  WireClientFactory factory;
  {
    std::lock_guard lock(factory_mutex());
    factory = factory_slot();
  }
  if (!factory) throw StateError("the wire client is not available");
  std::unique_ptr<WireClient> client = factory(discovery_dir, timeout_s);
  client->connect();
  return std::make_unique<WireWriter>(std::move(client), origin);
}

std::string WireWriter::remember(const std::string& content, const std::string& context) {
  return _remember_through([&] { return _client->remember(content, context, _origin); });
}

std::string WireWriter::remember_retracted(const std::string& content, const std::string& context) {
  return _remember_through([&] { return _client->remember_retracted(content, context, _origin); });
}

std::string WireWriter::_remember_through(const std::function<WireResult()>& verb) {
  _last_was_held = false;
  _last_retracted = false;
  WireResult result = verb();
  if (!result.node_id) throw WriteFailed("remember: the engine answered without a node id");
  _last_was_held = result.held;
  _last_retracted = result.state == "retracted";
  return *result.node_id;
}

std::optional<HeldMemory> WireWriter::find_revision(const std::string& content, const std::string& successor_id) {
  const std::optional<WireNode> successor = _client->show(successor_id);
  if (!successor || successor->supersedes.empty()) return std::nullopt;
  const std::optional<WireNode> predecessor = _client->show(successor->supersedes);
  if (!predecessor || predecessor->superseded_by != successor->id) return std::nullopt;
  if (py_strip(predecessor->content) != py_strip(content)) return std::nullopt;
  return HeldMemory{predecessor->id, predecessor->state == "retracted"};
}

void WireWriter::expect_contents(const std::vector<std::string>& contents) {
  _held.clear();
  _cannot_tell.reset();
  for (const std::string& content : contents) _held.emplace(py_strip(content), std::nullopt);
  if (_held.empty()) return;
  // The memory a listed entry can be: a remembered one is held under no
  // domains, and its content decides.
  const auto take = [&](const WireNode& node) {
    if (!node.domain.empty()) return;
    const auto it = _held.find(py_strip(node.content));
    if (it != _held.end() && !it->second) it->second = HeldMemory{node.id, node.state == "retracted"};
  };
  // Retracted ones first: what a deleted record was stored as.
  for (const char* state : {"retracted", "historical"}) {
    std::string cursor;
    do {
      interruption_point();
      std::optional<WirePage> page;
      try {
        page = _client->page(state, cursor, _page_size);
      } catch (const InterruptedError&) {
        throw;
      } catch (const std::exception& error) {
        _cannot_tell = std::string("the daemon's listing of its ") + state + " memories failed (" + error.what() + ")";
        return;
      }
      if (!page) {
        _cannot_tell =
            "the daemon is of an older build that cannot list the memories it holds retracted or superseded (restart "
            "it with this build: 'vorna stop', then 'vorna start')";
        return;
      }
      for (const WireNode& node : page->nodes) {
        if (node.state != state) continue;  // changed since the page was read
        if (!core::is_unreadable(node.content)) {
          take(node);
          continue;
        }
        // Its record could not be read with the page: the memory itself
        // decides.
        interruption_point();
        if (const std::optional<WireNode> shown = _client->show(node.id); shown && shown->state == state) take(*shown);
      }
      if (page->next_cursor && *page->next_cursor == cursor) {
        _cannot_tell = std::string("the daemon's listing of its ") + state + " memories does not move on";
        return;
      }
      cursor = page->next_cursor.value_or("");
    } while (!cursor.empty());
  }
}

std::optional<HeldMemory> WireWriter::find_held(const std::string& content) {
  const auto it = _held.find(py_strip(content));
  return it == _held.end() ? std::nullopt : it->second;
}

bool WireWriter::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  return _client->supersede(predecessor_id, successor_id).linked;
}

bool WireWriter::retract(const std::string& node_id, const std::string& reason) {
  WireResult result = _client->retract(node_id, reason);
  return result.node_id.has_value() && !result.node_id->empty() && !result.held;
}

void WireWriter::close() { _client->close(); }

}  // namespace vorna::interchange
