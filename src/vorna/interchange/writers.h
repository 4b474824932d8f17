#pragma once

// The two writers a switch run writes through: EngineWriter over an engine
// in this process (a store file), WireWriter over the running daemon's wire
// protocol. Neither keeps state beyond the object it writes to and what
// its last remember answered, takes a lock or retries; one thread at a
// time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/store_lock.h"
#include "vorna/interchange/switch.h"

namespace vorna::interchange {

// A memory could not be written or its node id not learnt.
class WriteFailed : public Error {
 public:
  using Error::Error;
};

// `result` when it is a map without a true "error" member. Throws
// WriteFailed "<what>: unexpected result <repr>" for anything but a map,
// and "<what>: <error>" for a map with a true "error".
Json _unwrap(const Json& result, std::string_view what);

// The writing verbs of an engine facade, as it answers them: a map (the
// reply or an error map), or what an engine made elsewhere answers.
// Errors the engine raises instead (a failed first initialisation) pass
// to the caller unchanged.
class WritingEngine {
 public:
  virtual ~WritingEngine() = default;
  virtual Json remember(const std::string& content, const std::string& context) = 0;
  // What MemoryWriter::remember_retracted asks: one entry of the batch
  // verb's answer for the item (its "node_id", "deduped" and "state"), or
  // what remember answers where the engine cannot store a memory retracted.
  virtual Json remember_retracted(const std::string& content, const std::string& context) {
    return remember(content, context);
  }
  virtual Json supersede(const std::string& predecessor_id, const std::string& successor_id) = 0;
  virtual Json retract(const std::string& node_id, const std::string& reason) = 0;
  // How many nodes the engine's graph holds, when it can tell.
  virtual std::optional<std::size_t> node_count() { return std::nullopt; }
  // What MemoryWriter::find_current and find_revision answer, when the
  // engine can tell.
  virtual std::optional<std::string> find_current(const std::string& /*content*/) { return std::nullopt; }
  virtual std::optional<HeldMemory> find_revision(const std::string& /*content*/,
                                                  const std::string& /*successor_id*/) {
    return std::nullopt;
  }
  // What MemoryWriter::find_held answers, when the engine can tell.
  virtual std::optional<HeldMemory> find_held(const std::string& /*content*/) { return std::nullopt; }
  // Whether the engine has a close of its own (an engine without one is
  // left alone by EngineWriter::close).
  virtual bool can_close() const { return false; }
  virtual void close() {}
};

// Writes through an engine facade in this process.
class EngineWriter : public MemoryWriter {
 public:
  explicit EngineWriter(std::shared_ptr<WritingEngine> engine, bool owns_engine = false);

  // A writer that owns a new engine over the store `db_path` with the
  // embedding provider `embedding_provider`, holding the store's lock until
  // it is closed. The store is booted as the daemon boots it, from the key
  // sources (never a prompt): a store that holds a wrapped data key is
  // unlocked; a new one is encrypted with the passphrase (its recovery key
  // shown on standard output before its envelope is committed), or, with
  // no passphrase, refused unless plaintext is opted into. Throws
  // StoreLockedError while a daemon or another writer holds the store,
  // StorageEncryptionError when no passphrase opens it or a recovery key is
  // set (its rebind belongs to 'vorna start'), and StateError for a new
  // store without passphrase or opt-in; nothing is written then. The
  // provider's model is loaded here; when it cannot be, the memories are
  // stored without vectors (embedding_deferred() says why) for the daemon
  // to embed at its next start.
  // The store's log is kept within `log_pages` pages for the run
  // (SQLiteBackend::keep_log_within); nothing leaves it at the daemon's
  // mark, and LOG_PAGES_FOR_ROOM takes the mark log_pages_for_room gives
  // for the room beside the store when the run begins.
  static std::unique_ptr<EngineWriter> open(const std::string& db_path,
                                            const std::string& embedding_provider = "sentence-transformers",
                                            std::optional<std::int64_t> log_pages = LOG_PAGES_FOR_ROOM);

  // The node id of the engine's answer ("node_id", else "id", as text).
  // Throws WriteFailed for an error map, an answer that is no map, or one
  // without an id.
  std::string remember(const std::string& content, const std::string& context) override;
  // The same through the engine's remember_retracted: the memory is
  // written retracted in the one commit that stores it.
  std::string remember_retracted(const std::string& content, const std::string& context) override;
  // True when the answer said it named a memory already held ("deduped"),
  // or, where it does not say, when the engine's graph held as many nodes
  // after the last remember as before it.
  bool last_remember_was_held() const override { return _last_was_held; }
  // Whether the answer of the last remember_retracted named a retracted
  // memory ("state").
  bool last_remember_retracted() const override { return _last_retracted; }
  // The engine's ACTIVE memory of the same content and no domains (the one
  // its remember corroborates).
  std::optional<std::string> find_current(const std::string& content) override {
    return _engine->find_current(content);
  }
  // A memory whose `superseded_by` names `successor_id` and whose content,
  // stripped, is `content`.
  std::optional<HeldMemory> find_revision(const std::string& content, const std::string& successor_id) override {
    return _engine->find_revision(content, successor_id);
  }
  // A memory of the engine's in a state other than ACTIVE with the same
  // content and the domains remember would have given it (a retracted one
  // first); the store names a content's holders in every state.
  std::optional<HeldMemory> find_held(const std::string& content) override { return _engine->find_held(content); }
  // True for a map with a true "linked" and no true "error".
  bool supersede(const std::string& predecessor_id, const std::string& successor_id) override;
  // True for a map without a true "error" whose "previous_state" is not
  // "retracted".
  bool retract(const std::string& node_id, const std::string& reason) override;
  // Closes the engine when this writer owns it (again on a second call),
  // then lets the store's lock go.
  void close() override;
  std::optional<std::string> embedding_deferred() const override { return _embedding_deferred; }

  // Writes between two starts of the writing out of the store's log.
  static constexpr int WRITES_PER_LOG_WRITE_OUT = 16;
  // The mark of the store's log for a run, from the bytes free beside the
  // store: the daemon's mark (nullopt) where a quarter of that room holds
  // it or the room cannot be read, else a quarter of the room in pages, at
  // least LOG_PAGES_AT_LEAST. A smaller mark than the daemon's costs time:
  // its copies (each with its syncs, and of the pages the writes keep
  // changing, the indexes', again each time) run in the commit that
  // reaches it, so a run keeps the daemon's mark wherever the disk has
  // room for that log, and a small disk is not filled with log instead of
  // memories. BM_SwitchLogPeak measures a mark of LOG_PAGES against it.
  static std::optional<std::int64_t> log_pages_for_room(std::optional<std::int64_t> free_bytes);
  static constexpr std::int64_t LOG_PAGES_FOR_ROOM = -1;
  static constexpr std::int64_t LOG_PAGES_AT_LEAST = 1000;
  static constexpr std::int64_t LOG_PAGES = 4000;

 private:
  // remember and remember_retracted: the engine's answer to `verb` read.
  std::string _remember_through(const std::function<Json()>& verb);
  // open() once the folders the store needs are known.
  static std::unique_ptr<EngineWriter> open_locked(const std::string& db_path, const std::string& embedding_provider,
                                                   std::optional<std::int64_t> log_pages);
  // Counts a write; every WRITES_PER_LOG_WRITE_OUT of them, has the system
  // start writing the store's log to disk without waiting for it. The log
  // is flushed whole when the store closes (its pages folded into the
  // store), so an interrupted run then waits for what the last few writes
  // left, not for every page written since the last fold.
  void _wrote();

  std::optional<StoreLock> _store_lock;  // declared first: released after the engine is gone
  std::shared_ptr<WritingEngine> _engine;
  bool _owns_engine;
  std::optional<std::string> _embedding_deferred;
  bool _last_was_held = false;
  bool _last_retracted = false;
  std::string _log_path;  // the store's write-ahead log, for an owned engine over a file
  int _writes_since_write_out = 0;
};

// What a wire client answers for one verb: the attributes the writer reads.
struct WireResult {
  std::optional<std::string> node_id;  // remember, retract
  bool linked = false;                 // supersede
  bool held = false;                   // remember: the daemon already held the content and stored nothing;
                                       // retract: the memory was retracted already
  std::string state = {};              // remember_retracted: the state of the memory named; empty when not told
};

// One memory of the daemon as the wire writer reads it back.
struct WireNode {
  std::string id;
  std::string content;
  std::string supersedes;     // the memory it superseded first, or empty
  std::string superseded_by;  // the memory that supersedes it, or empty
  std::string state;          // "active", "retracted", ...; empty when not told
  std::vector<std::string> domain;
};

// One page of a listing of the daemon's memories in one state: each with
// its id, whole content, state and domains, and the cursor of the next
// page (nothing after the last).
struct WirePage {
  std::vector<WireNode> nodes;
  std::optional<std::string> next_cursor;
};

// The client side of the daemon's wire protocol, as the wire writer uses it.
class WireClient {
 public:
  virtual ~WireClient() = default;
  // Readies the client; an error reaches WireWriter::connect's caller.
  virtual void connect() = 0;
  virtual WireResult remember(const std::string& content, const std::string& context, const std::string& origin) = 0;
  // The same memory stored retracted from its first commit; `state` tells
  // the state of the memory named. A daemon that cannot store it so stores
  // it as remember does, and says no state.
  virtual WireResult remember_retracted(const std::string& content, const std::string& context,
                                        const std::string& origin) {
    return remember(content, context, origin);
  }
  virtual WireResult supersede(const std::string& predecessor_id, const std::string& successor_id) = 0;
  virtual WireResult retract(const std::string& node_id, const std::string& reason) = 0;
  // The memory `node_id`, or nothing when the daemon holds none of that id
  // (or the client cannot read memories back). Writes nothing.
  virtual std::optional<WireNode> show(const std::string& /*node_id*/) { return std::nullopt; }
  // One page of at most `limit` of the daemon's memories in `state`
  // ("retracted" or "historical"), from `cursor` ("" for the first page),
  // or nothing when the daemon cannot page that listing (an older build).
  // Writes nothing.
  virtual std::optional<WirePage> page(const std::string& /*state*/, const std::string& /*cursor*/,
                                       std::size_t /*limit*/) {
    return std::nullopt;
  }
  virtual void close() {}
};

// Builds a wire client for `discovery_dir` (nothing: the client's default)
// with a time-out of `timeout_s` seconds per request.
using WireClientFactory =
    std::function<std::unique_ptr<WireClient>(const std::optional<std::string>& discovery_dir, double timeout_s)>;

// Installs the factory WireWriter::connect uses (an empty one removes it).
// The program installs its client once at start-up, before any run.
void set_wire_client_factory(WireClientFactory factory);

// Writes through the running daemon.
class WireWriter : public MemoryWriter {
 public:
  // `page_size`: the memories each page of the daemon's listings brings.
  explicit WireWriter(std::unique_ptr<WireClient> client, std::string origin = "user",
                      std::size_t page_size = DEFAULT_PAGE_SIZE);
  static constexpr std::size_t DEFAULT_PAGE_SIZE = 1000;

  // A writer over a new, connected client. Throws StateError "the wire
  // client is not available" when no factory is installed; the client's
  // own errors pass.
  static std::unique_ptr<WireWriter> connect(const std::optional<std::string>& discovery_dir = std::nullopt,
                                             double timeout_s = 60.0, const std::string& origin = "user");

  // The client's node id. The client's errors pass; an answer without an
  // id throws WriteFailed.
  std::string remember(const std::string& content, const std::string& context) override;
  std::string remember_retracted(const std::string& content, const std::string& context) override;
  // Whether the daemon said it already held the last remembered content.
  bool last_remember_was_held() const override { return _last_was_held; }
  // Whether the daemon said the memory of the last remember_retracted is
  // retracted.
  bool last_remember_retracted() const override { return _last_retracted; }
  // False: the wire has no look-up by content, so find_current never finds.
  bool looks_up_content() const override { return false; }
  // The memory `successor_id` names as the one it superseded, when that
  // one is superseded by it and its content, stripped, is `content`. Over
  // the wire only that first predecessor is seen: a memory a second one
  // superseded is not found.
  std::optional<HeldMemory> find_revision(const std::string& content, const std::string& successor_id) override;
  // Reads the daemon's listings of its retracted and its historical
  // memories page by page and keeps, for each of `contents`, the first
  // memory whose content, stripped, is that content, held under no domains.
  // A listed memory whose content the daemon could not read is shown to
  // decide. Memory stays bounded by the contents and one page. A daemon
  // that cannot page a listing, or a page that fails, leaves the writer
  // unable to tell (cannot_tell_held); an interrupt passes.
  void expect_contents(const std::vector<std::string>& contents) override;
  // What expect_contents found for `content`.
  std::optional<HeldMemory> find_held(const std::string& content) override;
  std::optional<std::string> cannot_tell_held() const override { return _cannot_tell; }
  // The client's "linked". The client's errors pass: a request whose
  // answer was lost may have made the link, so it is not called refused.
  bool supersede(const std::string& predecessor_id, const std::string& successor_id) override;
  // Whether the client answered a node id of a memory that was not
  // retracted already; its errors pass.
  bool retract(const std::string& node_id, const std::string& reason) override;
  void close() override;

 private:
  // remember and remember_retracted: the client's answer to `verb` read.
  std::string _remember_through(const std::function<WireResult()>& verb);

  std::unique_ptr<WireClient> _client;
  std::string _origin;
  bool _last_was_held = false;
  bool _last_retracted = false;
  std::size_t _page_size;
  // What expect_contents found: content -> the memory held, or nothing.
  std::unordered_map<std::string, std::optional<HeldMemory>> _held;
  std::optional<std::string> _cannot_tell;
};

}  // namespace vorna::interchange
