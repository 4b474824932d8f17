#include "vorna/interchange/export_writer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vorna/base/encoding.h"
#include "vorna/base/error.h"
#include "vorna/base/fd.h"
#include "vorna/base/handed_release.h"
#include "vorna/base/gzip.h"
#include "vorna/base/private_file.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/base/sha256.h"
#include "vorna/base/slices.h"
#include "vorna/base/staged_output.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"
#include "vorna/base/time.h"
#include "vorna/base/uuid.h"
#include "vorna/interchange/export_format.h"
#include "vorna/base/interrupt.h"
#include "vorna/storage/snapshot.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/storage/store_files.h"

#ifndef VORNA_ENGINE_VERSION
#define VORNA_ENGINE_VERSION ""
#endif

namespace vorna {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t COPY_CHUNK = 1048576;  // 1 MiB
constexpr int EXPORT_GZIP_LEVEL = 9;

[[noreturn]] void throw_io(const std::string& what, const std::string& path, int error_number) {
  throw Error("could not " + what + " " + path + ": " + std::strerror(error_number));
}

// A file opened for writing, created or truncated, with mode 0600 (also when
// it existed with another mode), written through a buffer. Owned by one
// writer; not thread-safe.
class PrivateFileWriter {
 public:
  explicit PrivateFileWriter(const std::string& path) : _path(path) {
    _fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!_fd) throw_io("create", path, errno);
    if (::fchmod(_fd.get(), 0600) != 0) throw_io("protect", path, errno);
    _buffer.reserve(COPY_CHUNK);
  }
  // Writes through `fd`, which it does not own; `name` is for messages.
  PrivateFileWriter(int fd, std::string name) : _path(std::move(name)), _borrowed(fd) { _buffer.reserve(COPY_CHUNK); }

  void write(std::string_view bytes) {
    if (_buffer.size() + bytes.size() > COPY_CHUNK) flush();
    if (bytes.size() >= COPY_CHUNK) {
      write_all(bytes);
    } else {
      _buffer.append(bytes);
    }
  }

  void close() {
    flush();
    if (_borrowed >= 0) return;
    if (_fd.close_checked() != 0) throw_io("write", _path, errno);
  }

 private:
  int fd() const { return _borrowed >= 0 ? _borrowed : _fd.get(); }

  void flush() {
    write_all(_buffer);
    _buffer.clear();
  }

  void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_io("write", _path, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string _path;
  UniqueFd _fd;
  int _borrowed = -1;
  std::string _buffer;
};

// A file in `folder` that no name reaches, read and written through its
// descriptor and gone with it: however the process ends, even killed, it
// leaves nothing behind. Made with O_TMPFILE where the file system has it,
// else created under a fresh name (mode 0600, O_EXCL) that is removed at
// once. Throws Error when neither can be made.
UniqueFd unnamed_file(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  UniqueFd fd(::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (fd) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_io("create a staging file in", dir.string(), errno);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path name = dir / (".vorna-staging-" + std::to_string(::getpid()) + "-" + hex_encode(random_bytes(4)));
    fd.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno == EEXIST) continue;
    if (!fd) throw_io("create a staging file in", dir.string(), errno);
    if (::unlink(name.c_str()) != 0) {
      const int saved = errno;
      fd.reset();
      ::unlink(name.c_str());
      throw_io("unlink the staging file", name.string(), saved);
    }
    return fd;
  }
  throw Error("could not create a staging file in " + dir.string());
}

// A staging file without a name, thrown away whole however the export
// ends: its last close, which frees it, is a helper's (HandedRelease).
// Move-only; one owner.
class UnnamedFile {
 public:
  explicit UnnamedFile(UniqueFd fd) noexcept : _fd(std::move(fd)) {}
  UnnamedFile(UnnamedFile&&) noexcept = default;
  UnnamedFile& operator=(UnnamedFile&&) = delete;
  ~UnnamedFile() { reset(); }

  int get() const noexcept { return _fd.get(); }
  void reset() noexcept {
    if (_fd) HandedRelease release(std::move(_fd));
  }

 private:
  UniqueFd _fd;
};

// Discards a snapshot when it goes out of scope.
class DiscardSnapshotOnExit {
 public:
  explicit DiscardSnapshotOnExit(fs::path path) : _path(std::move(path)) {}
  ~DiscardSnapshotOnExit() { storage::discard_snapshot(_path); }
  DiscardSnapshotOnExit(const DiscardSnapshotOnExit&) = delete;
  DiscardSnapshotOnExit& operator=(const DiscardSnapshotOnExit&) = delete;

 private:
  fs::path _path;
};

fs::path sibling(const std::string& out_path, const std::string& suffix) {
  fs::path out(out_path);
  return out.parent_path() / (out.filename().string() + suffix);
}

using BodySink = std::function<void(std::string_view)>;

// `done` counts the records of every table staged so far, for `progress`.
std::int64_t stage(RecordCursor& cursor, const LineBatching& batching, const BodySink& body, ProgressSink* progress,
                   std::int64_t& done) {
  std::int64_t count = 0;
  std::string lines;
  while (const std::size_t taken = cursor.next_lines(lines, batching)) {
    body(lines);
    lines.clear();
    count += static_cast<std::int64_t>(taken);
    // One point per record, whatever the batch.
    for (std::size_t at = 0; at < taken; ++at) interruption_point();
    done += static_cast<std::int64_t>(taken);
    progress_advance(progress, done);
  }
  return count;
}

// How many rows of each table an export of the store reads.
struct TableCounts {
  std::int64_t nodes = 0;
  std::int64_t edges = 0;
  std::int64_t tombstones = 0;
  std::int64_t total() const { return nodes + edges + tombstones; }
};

TableCounts table_counts(storage::Connection& con) {
  auto count = [&con](const char* sql) {
    const auto value = con.query_value(sql);
    return value ? storage::sql_as_int(*value).value_or(0) : 0;
  };
  TableCounts counts;
  counts.nodes = count("SELECT COUNT(*) FROM nodes");
  counts.edges = count("SELECT COUNT(*) FROM edges");
  if (_has_tombstones_table(con)) counts.tombstones = count("SELECT COUNT(*) FROM tombstones");
  return counts;
}

Json header_map(const ExportResult& result, const std::string& schema_version,
                const std::optional<std::string>& coverage, const std::string& exported_at) {
  Json header = Json::object();
  header["record"] = "header";
  header["format"] = FORMAT_NAME;
  header["format_version"] = FORMAT_VERSION;
  header["engine_version"] = _engine_version();
  header["exported_at"] = exported_at;
  header["source_backend"] = result.source_backend;
  header["schema_version"] = schema_version;
  header["node_count"] = result.node_count;
  header["edge_count"] = result.edge_count;
  header["tombstone_count"] = result.tombstone_count;
  header["tombstone_coverage_start"] = coverage ? Json(*coverage) : Json(nullptr);
  return header;
}

// Told, before the first record is read, of the header the export will
// get when every row counted then is read, its "exported_at" a stand-in of
// the length a time with a fraction has; null when the rows could not be
// counted (a damaged store).
using ExpectedHeaderSink = std::function<void(const Json&)>;

// Reads every record of the still store at `db_path` into `body` (one line
// each: nodes, edges, tombstones) and answers the counts and the header
// that goes before them.
std::pair<ExportResult, Json> read_records(const std::string& db_path, bool include_embeddings,
                                           const LineBatching& batching, const BodySink& body,
                                           ProgressSink* progress, const ExpectedHeaderSink& expected = {},
                                           const std::string& open_uri = {}) {
  storage::Connection con = open_uri.empty() ? _open_readonly(db_path) : _open_readonly_uri(open_uri);
  // Said as such, before the reads below would name a missing table.
  _require_finished_store(con);
  std::unique_ptr<storage::StorageEncryptionManager> enc;
  if (_is_encrypted_source(con)) enc = _unlock_source(con);
  ExportResult result;
  result.source_backend = enc ? "encrypted_sqlite" : "sqlite";
  std::string schema_version = _meta(con, "schema_version").value_or("");
  if (schema_version.empty()) schema_version = "unknown";

  std::optional<TableCounts> counts;
  if (expected || progress != nullptr) {
    try {
      counts = table_counts(con);
    } catch (const storage::SqliteError&) {
      // A damaged store still exports what can be read; only the expected
      // header is lost (a progress line counts again below, failing as it may).
    }
  }
  if (expected) {
    Json header(nullptr);
    if (counts) {
      ExportResult whole = result;
      whole.node_count = counts->nodes;
      whole.edge_count = counts->edges;
      whole.tombstone_count = counts->tombstones;
      header = header_map(whole, schema_version, _meta(con, "tombstone_coverage_start"),
                          "0000-00-00T00:00:00.000000+00:00");
    }
    expected(header);
  }
  if (progress != nullptr) progress->begin("reading the store's records", counts ? counts->total() : table_counts(con).total());
  std::int64_t done = 0;
  auto nodes = _iter_node_records(con, enc.get(), include_embeddings, result.skipped);
  result.node_count = stage(*nodes, batching, body, progress, done);
  auto edges = _iter_edge_records(con, enc.get(), result.skipped);
  result.edge_count = stage(*edges, batching, body, progress, done);
  auto tombstones = _iter_tombstone_records(con);
  result.tombstone_count = stage(*tombstones, batching, body, progress, done);

  Json header = header_map(result, schema_version, _meta(con, "tombstone_coverage_start"), _now_iso());
  return {std::move(result), std::move(header)};
}

std::string footer_line(const ExportResult& result, const std::string& digest) {
  Json footer = Json::object();
  footer["record"] = "footer";
  footer["node_count"] = result.node_count;
  footer["edge_count"] = result.edge_count;
  footer["tombstone_count"] = result.tombstone_count;
  footer["sha256"] = digest;
  return _dumps(footer) + "\n";
}

}  // namespace

Json ExportResult::to_json() const {
  Json pairs = Json::array();
  for (const auto& [id, reason] : skipped) pairs.push_back(Json::array({id, reason}));
  Json out = Json::object();
  out["node_count"] = node_count;
  out["edge_count"] = edge_count;
  out["tombstone_count"] = tombstone_count;
  out["source_backend"] = source_backend;
  out["skipped"] = std::move(pairs);
  return out;
}

std::string _engine_version() {
  std::string version = VORNA_ENGINE_VERSION;
  return version.empty() ? "unknown" : version;
}

std::string _now_iso() { return format_iso(Timestamp::now()); }

namespace {

// export_store once its output is settled and the store file is known to
// be one of ours.
ExportResult export_checked_store(const std::string& db_path, const std::string& out_path,
                                  const ExportOptions& options) {
  const fs::path folder = fs::path(out_path).parent_path();
  if (!options.snapshot_first) {
    storage::StagingFolder staging(folder, {fs::path(db_path)});
    return _export_still_store(db_path, out_path, options.include_embeddings, options.compress, options.progress);
  }
  std::error_code ec;
  if (!fs::exists(db_path, ec)) throw FileNotFoundError("store not found: " + db_path);
  if (!folder.empty()) create_private_directories(folder);
  // Entered before the snapshot exists, so a sweep never takes this run's own.
  storage::StagingFolder staging(folder, {fs::path(db_path)});
  // A store whose main file alone holds it is read in place while that file
  // is held still: no copy of every memory to write, or to remove again
  // (which alone took longer than an interrupt may wait, on a large store).
  if (const auto held = storage::HeldMainFile::hold(db_path)) {
    return _export_still_store(db_path, out_path, options.include_embeddings, options.compress, options.progress,
                               held->uri());
  }
  fs::path snapshot_path = sibling(out_path, ".snapshot-tmp.db");
  DiscardSnapshotOnExit discard(snapshot_path);
  storage::snapshot_store(db_path, snapshot_path);
  return _export_still_store(snapshot_path.string(), out_path, options.include_embeddings, options.compress,
                             options.progress);
}

}  // namespace

ExportResult export_store(const std::string& db_path, const std::string& out_path, const ExportOptions& options) {
  // The snapshot step clears its path before it writes and the rename that
  // finishes the export replaces its output: neither may be a store's file.
  std::vector<fs::path> written_paths = {fs::path(out_path)};
  for (const char* suffix : {".snapshot-tmp.db", ".snapshot-tmp.db-wal", ".snapshot-tmp.db-shm", ".snapshot-tmp.db-journal"}) {
    written_paths.push_back(sibling(out_path, suffix));
  }
  for (const fs::path& written : written_paths) {
    if (!storage::names_store_file(written, db_path)) continue;
    throw InvalidValueError("the export output " + out_path + " is the store " + db_path +
                            " itself (or one of its files): writing it would damage your memory. Choose another --out "
                            "path; nothing was written.");
  }
  // Declared before anything opens the store, so that it goes after all of them.
  const storage::ReaderSideFiles side_files(db_path);
  // A path that names no store of ours is said as such, before any reading
  // or staging; damage found while reading is said the same way.
  storage::check_store_file(db_path);
  try {
    return export_checked_store(db_path, out_path, options);
  } catch (const storage::SqliteError&) {
    storage::rethrow_store_failure(db_path);
  }
}

namespace {

// Writes the header, the body staged in `body_fd` (read from its start)
// and the footer to `out_path`, compressed or plain, taking the digest on
// the way.
void write_staged(const std::string& out_path, const ExportResult& result, const Json& header, UnnamedFile body_fd,
                  bool compress) {
  const std::string body_name = "the staged body of " + out_path;
  if (::lseek(body_fd.get(), 0, SEEK_SET) != 0) throw_io("rewind", body_name, errno);

  Sha256Hasher digest;
  digest.update(digest_header_text(header));

  StagedOutput staged{fs::path(out_path)};
  PrivateFileWriter file(staged.fd(), out_path);
  // Compressed on every core the process may use while the body is read on:
  // one gzip member, the same bytes whatever the number of cores.
  std::optional<GzipPiecesWriter> gzip;
  if (compress) {
    gzip.emplace([&file](std::string_view bytes) { file.write(bytes); }, EXPORT_GZIP_LEVEL, all_core_slice_workers());
  }
  auto emit = [&](std::string_view bytes) {
    if (gzip) {
      gzip->write(bytes);
    } else {
      file.write(bytes);
    }
  };
  emit(_dumps(header) + "\n");

  std::string chunk(COPY_CHUNK, '\0');
  while (true) {
    ssize_t n = ::read(body_fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io("read", body_name, errno);
    }
    if (n == 0) break;
    std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    digest.update(piece);
    emit(piece);
    interruption_point();
  }
  body_fd.reset();

  emit(footer_line(result, digest.hex_digest()));
  if (gzip) gzip->finish();
  file.close();
  staged.put_in_place();
}

// The plain export: the body staged in a file without a name beside the
// output (so that no kill leaves the export's records in the clear on
// disk), then header, body and footer written out.
ExportResult export_through_staged_body(const std::string& db_path, const std::string& out_path,
                                        bool include_embeddings, bool compress, ProgressSink* progress,
                                        const std::string& open_uri) {
  UnnamedFile body_fd{unnamed_file(fs::path(out_path).parent_path())};
  ExportResult result;
  Json header;
  {
    PrivateFileWriter body(body_fd.get(), "the staged body of " + out_path);
    std::tie(result, header) =
        read_records(db_path, include_embeddings, {}, [&body](std::string_view bytes) { body.write(bytes); },
                     progress, {}, open_uri);
    body.close();
  }
  write_staged(out_path, result, header, std::move(body_fd), compress);
  return result;
}

// Appends everything `from` holds, from its start, to `to` at its offset.
void append_file(int from, int to, const std::string& from_name, const std::string& to_name) {
  off_t at = 0;
  bool in_kernel = true;
  std::string chunk;
  for (;;) {
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(from, &at, to, nullptr, 64 * COPY_CHUNK, 0);
      if (n > 0) {
        interruption_point();
        continue;
      }
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) throw_io("write", to_name, errno);
      in_kernel = false;
      chunk.resize(COPY_CHUNK);
    }
    const ssize_t n = ::pread(from, chunk.data(), chunk.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io("read", from_name, errno);
    }
    if (n == 0) return;
    std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    while (!piece.empty()) {
      const ssize_t w = ::write(to, piece.data(), piece.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_io("write", to_name, errno);
      }
      piece.remove_prefix(static_cast<std::size_t>(w));
    }
    at += n;
    interruption_point();
  }
}

// The compressed export, compressed while the records are laid out. The
// header's length decides where the member's pieces are cut, and it is
// known only once the body is read; so the body goes to the compressor
// behind a stand-in of the header the store's row counts promise, and the
// pieces the header reaches are compressed last, once it is known. The
// compressed pieces after them are staged in a file without a name beside
// the output and copied behind the member's start at the end. The digest
// is taken as the body goes by, after the promised header's digest text.
// When the header turns out other than promised (rows that could not be
// read, a time without a fraction), the staged pieces are dropped and the
// export is made again through the staged plain body, so the bytes are
// always those of the plain export compressed whole. When the rows cannot
// be counted at all, the plain body is staged from the start.
ExportResult export_compressed_while_laid_out(const std::string& db_path, const std::string& out_path,
                                              bool include_embeddings, ProgressSink* progress,
                                              const std::string& open_uri) {
  const fs::path parent = fs::path(out_path).parent_path();
  const std::string staged_name = "the staged body of " + out_path;
  UnnamedFile staged_fd{unnamed_file(parent)};
  PrivateFileWriter staged(staged_fd.get(), staged_name);
  Json expected;
  std::optional<GzipPiecesWriter> gzip;
  Sha256Hasher digest;
  auto [result, header] = read_records(
      db_path, include_embeddings, {},
      [&](std::string_view bytes) {
        if (!gzip) {
          staged.write(bytes);
          return;
        }
        digest.update(bytes);
        gzip->write(bytes);
      },
      progress,
      [&](const Json& promised) {
        expected = promised;
        if (promised.is_null()) return;
        const std::size_t head_size = _dumps(promised).size() + 1;
        gzip.emplace([&staged](std::string_view bytes) { staged.write(bytes); }, EXPORT_GZIP_LEVEL,
                     all_core_slice_workers(), head_size);
        gzip->write(std::string(head_size, '\0'));
        digest.update(digest_header_text(promised));
      },
      open_uri);
  if (!gzip) {
    staged.close();
    write_staged(out_path, result, header, std::move(staged_fd), /*compress=*/true);
    return result;
  }
  const std::string header_line = _dumps(header) + "\n";
  if (header_line.size() != _dumps(expected).size() + 1 || digest_header_text(header) != digest_header_text(expected)) {
    gzip.reset();
    staged_fd.reset();
    return export_through_staged_body(db_path, out_path, include_embeddings, /*compress=*/true, progress, open_uri);
  }
  gzip->write(footer_line(result, digest.hex_digest()));
  const std::string start = gzip->finish_with_head(header_line);
  gzip.reset();
  staged.close();

  StagedOutput output{fs::path(out_path)};
  {
    PrivateFileWriter file(output.fd(), out_path);
    file.write(start);
    file.close();
  }
  append_file(staged_fd.get(), output.fd(), staged_name, out_path);
  staged_fd.reset();
  output.put_in_place();
  return result;
}

}  // namespace

ExportResult _export_still_store(const std::string& db_path, const std::string& out_path, bool include_embeddings,
                                 bool compress, ProgressSink* progress, const std::string& open_uri) {
  fs::path out(out_path);
  fs::path parent = out.parent_path();
  if (!parent.empty()) {
    try {
      create_private_directories(parent);
    } catch (const fs::filesystem_error& error) {
      throw Error("could not create the directory " + parent.string() + ": " + error.code().message());
    }
  }
  if (compress) return export_compressed_while_laid_out(db_path, out_path, include_embeddings, progress, open_uri);
  return export_through_staged_body(db_path, out_path, include_embeddings, /*compress=*/false, progress, open_uri);
}

namespace {

// Runs `sink` over pieces of text on a thread of its own, in the order they
// are handed over. The pieces must stay as they are until the follower has
// caught up. A failure of the sink stops it and is thrown from the next
// call here; dropped without finish(), it stops as soon as it can.
class LayoutFollower {
 public:
  explicit LayoutFollower(std::function<void(std::string_view)> sink)
      : _sink(std::move(sink)), _thread([this] { run(); }) {}
  ~LayoutFollower() {
    {
      std::lock_guard lock(_mutex);
      _stopped = true;
      _pieces.clear();
    }
    _changed.notify_all();
  }
  LayoutFollower(const LayoutFollower&) = delete;
  LayoutFollower& operator=(const LayoutFollower&) = delete;

  void follow(std::string_view piece) {
    std::lock_guard lock(_mutex);
    if (_failure) std::rethrow_exception(_failure);
    _pieces.push_back(piece);
    _changed.notify_all();
  }

  // Returns once every piece handed over has gone through the sink.
  void catch_up() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _failure || (_pieces.empty() && !_busy); });
    if (_failure) std::rethrow_exception(_failure);
  }

  // Catches up and ends the thread.
  void finish() {
    catch_up();
    {
      std::lock_guard lock(_mutex);
      _stopped = true;
    }
    _changed.notify_all();
    _thread.join();
  }

 private:
  void run() {
    set_thread_name("export-follow");
    std::unique_lock lock(_mutex);
    for (;;) {
      _changed.wait(lock, [&] { return _stopped || !_pieces.empty(); });
      if (_pieces.empty()) return;
      const std::string_view piece = _pieces.front();
      _pieces.pop_front();
      _busy = true;
      lock.unlock();
      std::exception_ptr failure;
      try {
        _sink(piece);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      _busy = false;
      _changed.notify_all();
      if (failure) {
        _failure = failure;
        _pieces.clear();
        return;
      }
      if (_stopped && _pieces.empty()) return;
    }
  }

  std::function<void(std::string_view)> _sink;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<std::string_view> _pieces;
  bool _busy = false;
  bool _stopped = false;
  std::exception_ptr _failure;
  std::jthread _thread;  // last, so that it starts once the rest is made
};

std::int64_t count_of(const Json& header, const char* key) {
  const auto it = header.find(key);
  return it != header.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

InMemoryExport _export_still_store_in_place(const std::string& db_path, std::string& buffer, bool include_embeddings,
                                            const LineBatching& batching, ProgressSink* progress,
                                            std::optional<InPlaceCompression> compression,
                                            const std::string& open_uri) {
  // The body goes straight into `buffer` behind room for the header line,
  // which is known only once the body is read: the export is laid out in
  // one buffer, never copied whole.
  constexpr std::size_t kHeaderRoom = 64 * 1024;
  secure_zero(buffer.data(), buffer.size());
  buffer.assign(kHeaderRoom, '\0');
  // Compressed as it is laid out, behind the header the row counts promise
  // (as the compressed file export is); the pieces go to `packed`.
  std::string packed;
  Json promised;
  std::optional<GzipPiecesWriter> gzip;
  // The export's digest (after the promised header's digest text) and the
  // compression follow the layout on a thread of their own, over the lines
  // as they land in the buffer, so the records are laid out meanwhile.
  Sha256Hasher streamed;
  LayoutFollower follower([&](std::string_view bytes) {
    streamed.update(bytes);
    if (gzip) gzip->write(bytes);
  });
  // Room for the whole export is taken once, from the first lines and the
  // records the store holds, so that the text is not moved as it grows;
  // room beyond what is written is never touched. Should it move after
  // all, the follower first catches up, since it reads the buffer.
  std::int64_t records = -1;
  auto [result, header] = read_records(
      db_path, include_embeddings, batching,
      [&](std::string_view bytes) {
        if (records > 0) {
          const auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
          const double per_line = static_cast<double>(bytes.size()) / static_cast<double>(std::max<std::size_t>(lines, 1));
          buffer.reserve(kHeaderRoom + static_cast<std::size_t>(per_line * 1.25 * static_cast<double>(records)) +
                         bytes.size() + 65536);
          records = 0;
        }
        if (buffer.size() + bytes.size() > buffer.capacity()) follower.catch_up();
        const std::size_t at = buffer.size();
        buffer.append(bytes);
        if (!promised.is_null()) follower.follow(std::string_view(buffer.data() + at, bytes.size()));
      },
      progress,
      [&](const Json& expected) {
        promised = expected;
        if (expected.is_null()) return;
        records = count_of(expected, "node_count") + count_of(expected, "edge_count") +
                  count_of(expected, "tombstone_count");
        streamed.update(digest_header_text(expected));
        if (!compression) return;
        const std::size_t head_size = _dumps(expected).size() + 1;
        gzip.emplace([&packed](std::string_view piece) { packed.append(piece); }, compression->level,
                     compression->workers, head_size);
        gzip->write(std::string(head_size, '\0'));
      },
      open_uri);
  follower.finish();
  std::string header_line = _dumps(header) + "\n";
  std::size_t start = 0;
  if (header_line.size() <= kHeaderRoom) {
    start = kHeaderRoom - header_line.size();
    std::copy(header_line.begin(), header_line.end(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
  } else {
    buffer.replace(0, kHeaderRoom, header_line);
  }
  const std::size_t body_at = start + header_line.size();
  const std::string_view body(buffer.data() + body_at, buffer.size() - body_at);

  // The digest of the whole export as it stands, which a container of it
  // carries, starts with the header line, known only now. The export's own
  // digest (over the header without its time, for the footer) came with the
  // layout, unless the header is not the one promised; it is then taken
  // again here, beside the other.
  Sha256Hasher whole;
  std::jthread whole_digest([&] {
    whole.update(header_line);
    whole.update(body);
  });
  std::string digest_hex;
  if (!promised.is_null() && digest_header_text(header) == digest_header_text(promised)) {
    digest_hex = streamed.hex_digest();
  } else {
    Sha256Hasher digest;
    digest.update(digest_header_text(header));
    digest.update(body);
    digest_hex = digest.hex_digest();
  }
  std::string footer = footer_line(result, digest_hex);
  // The compression made beside the layout is finished (its last pieces and
  // the ones the header reaches) while the whole digest is taken.
  std::optional<std::string> compressed;
  if (compression && gzip && header_line.size() == _dumps(promised).size() + 1) {
    gzip->write(footer);
    std::string member = gzip->finish_with_head(header_line);
    member += packed;
    compressed = std::move(member);
  }
  whole_digest.join();
  whole.update(footer);
  buffer += footer;

  InMemoryExport out;
  out.result = std::move(result);
  out.text = std::string_view(buffer.data() + start, buffer.size() - start);
  out.sha256 = whole.hex_digest();
  if (compression) {
    if (compressed) {
      out.compressed = std::move(compressed);
    } else {
      // The header came out longer or shorter than promised: compressed
      // again whole, as rarely as that happens.
      gzip.reset();
      std::string member;
      gzip_compress_pieces(out.text, compression->level, compression->workers,
                           [&member](std::string_view piece) { member.append(piece); });
      out.compressed = std::move(member);
    }
  }
  return out;
}

StreamedExport _export_still_store_streamed(const std::string& db_path, bool include_embeddings,
                                            const std::function<void(std::string_view)>& sink,
                                            const LineBatching& batching, ProgressSink* progress,
                                            const std::string& open_uri,
                                            const std::function<void(const Json&)>& told_header) {
  Json promised;
  Sha256Hasher digest;
  auto [result, header] = read_records(
      db_path, include_embeddings, batching,
      [&](std::string_view bytes) {
        digest.update(bytes);
        sink(bytes);
      },
      progress,
      [&](const Json& expected) {
        if (expected.is_null()) {
          throw Error("could not count the records of " + db_path + ": the store may be damaged");
        }
        promised = expected;
        promised["exported_at"] = _now_iso();
        digest.update(digest_header_text(promised));
        if (told_header) told_header(promised);
        sink(_dumps(promised) + "\n");
      },
      open_uri);
  StreamedExport out;
  out.holds_together = result.skipped.empty() && result.node_count == count_of(promised, "node_count") &&
                       result.edge_count == count_of(promised, "edge_count") &&
                       result.tombstone_count == count_of(promised, "tombstone_count") &&
                       digest_header_text(header) == digest_header_text(promised);
  sink(footer_line(result, digest.hex_digest()));
  out.result = std::move(result);
  return out;
}

ExportResult _export_still_store_to_memory(const std::string& db_path, std::string& out, bool include_embeddings,
                                           const LineBatching& batching, ProgressSink* progress) {
  std::string body;
  auto [result, header] = read_records(
      db_path, include_embeddings, batching, [&body](std::string_view bytes) { body.append(bytes); }, progress);
  Sha256Hasher digest;
  digest.update(digest_header_text(header));
  digest.update(body);
  std::string footer = footer_line(result, digest.hex_digest());
  std::string header_line = _dumps(header) + "\n";
  out.clear();
  out.reserve(header_line.size() + body.size() + footer.size());
  out += header_line;
  out += body;
  // The body's buffer goes before the footer is added, so the export is not
  // held twice for longer than the copy.
  secure_zero(body.data(), body.size());
  body.clear();
  body.shrink_to_fit();
  out += footer;
  return result;
}

}  // namespace vorna
