#include "vorna/backup/backup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "vorna/backup/backup_internal.h"
#include "vorna/base/encoding.h"
#include "vorna/base/fd.h"
#include "vorna/base/gzip.h"
#include "vorna/base/id_print_set.h"
#include "vorna/base/interrupt.h"
#include "vorna/interchange/export_format.h"
#include "vorna/base/private_file.h"
#include "vorna/base/slices.h"
#include "vorna/base/staged_output.h"
#include "vorna/base/store_lock.h"
#include "vorna/base/sha256.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"
#include "vorna/interchange/export_source.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/snapshot.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/storage/store_files.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/key_wrap.h"
#include "vorna/security/crypto/symmetric.h"
#include "vorna/storage/encryption.h"

namespace vorna {

namespace fs = std::filesystem;

namespace {

constexpr int CONTAINER_GZIP_LEVEL = 6;
constexpr std::size_t kFramingSize = 13;  // magic 8 | version 1 | header length 4
constexpr const char* kWrongSecret =
    "that secret does not open this backup (wrong passphrase or recovery key, or the file was altered)";

// The member `key` of a header object, as Python's lookup would fail.
const Json& member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    throw WrongTypeError(fmt::format("expected a JSON object holding '{}', got {}", key, object.type_name()));
  }
  auto it = object.find(std::string(key));
  if (it == object.end()) throw MissingKeyError(python_repr(Json(std::string(key))));
  return *it;
}

const std::string& text_member(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string()) {
    throw WrongTypeError(fmt::format("'{}' must be a string, not {}", key, value.type_name()));
  }
  return value.get_ref<const std::string&>();
}

std::int64_t count_member(const Json& header, const char* key) {
  if (!header.is_object()) return 0;
  auto it = header.find(key);
  if (it == header.end() || it->is_null()) return 0;
  return json_to_int(*it);
}

bool has_recovery_door(const Json& header) {
  if (!header.is_object()) return false;
  auto it = header.find("wrapped_key_recovery");
  return it != header.end() && json_truthy(*it);
}

std::string supported_versions_text() {
  std::string out;
  for (int v : SUPPORTED_VERSIONS) {
    if (!out.empty()) out += ", ";
    out += std::to_string(v);
  }
  return out;
}

std::uint32_t read_u32_be(std::string_view bytes) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void append_u32_be(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xff));
  out.push_back(static_cast<char>((value >> 16) & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

// The whole file, with a missing file reported as the operating system words it.
std::string read_container_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    throw FileNotFoundError("[Errno 2] No such file or directory: '" + path.string() + "'");
  }
  try {
    return read_whole_file(path);
  } catch (const fs::filesystem_error& error) {
    throw Error(error.what());
  }
}

std::uint32_t kdf_cost(const Json& params, const char* key, std::int64_t most) {
  const Json& value = member(params, key);
  if (!value.is_number_integer()) {
    throw WrongTypeError(fmt::format("kdf '{}' must be an integer, not {}", key, python_repr(value)));
  }
  if (!json_big_integer(value).empty()) {
    throw BackupError(fmt::format("backup header asks for an Argon2id {} of {}; this tool accepts 1 to {}", key,
                                  json_big_integer(value), most));
  }
  std::int64_t cost = value.get<std::int64_t>();
  if (cost < 1 || cost > most) {
    throw BackupError(
        fmt::format("backup header asks for an Argon2id {} of {}; this tool accepts 1 to {}", key, cost, most));
  }
  return cost;
}

// Whether a header's Argon2id costs are those _passphrase_door derives with.
bool derived_as_by_default(const Json& kdf) {
  if (!kdf.is_object()) return false;
  const Json defaults = _default_argon2_params();
  for (const char* key : {"memory_cost", "time_cost", "parallelism"}) {
    auto it = kdf.find(key);
    if (it == kdf.end() || !it->is_number_integer() || *it != defaults[key]) return false;
  }
  return true;
}

}  // namespace

// ---- Key helpers ------------------------------------------------------------

std::string _b64(ByteView raw) { return base64_encode(raw.str()); }

std::string _unb64(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) throw ParseError("string argument should contain only ASCII characters");
    if (std::isalnum(c) != 0 || c == '+' || c == '/' || c == '=') kept.push_back(ch);
  }
  auto decoded = base64_decode(kept);
  if (!decoded) throw ParseError("Incorrect padding");
  return std::move(*decoded);
}

Json _default_argon2_params() {
  Json params = Json::object();
  params["name"] = "argon2id";
  params["memory_cost"] = crypto::ARGON2_MEMORY_COST;
  params["time_cost"] = crypto::ARGON2_TIME_COST;
  params["parallelism"] = crypto::ARGON2_PARALLELISM;
  return params;
}

SecureBytes _argon2_key(std::string_view passphrase, ByteView salt, const Json& params) {
  auto memory_cost = kdf_cost(params, "memory_cost", MAX_KDF_MEMORY_COST);
  auto time_cost = kdf_cost(params, "time_cost", MAX_KDF_TIME_COST);
  auto parallelism = kdf_cost(params, "parallelism", MAX_KDF_PARALLELISM);
  return crypto::derive_key_argon2(passphrase, salt, _KEY_SIZE, static_cast<std::uint32_t>(memory_cost),
                                   static_cast<std::uint32_t>(time_cost), static_cast<std::uint32_t>(parallelism));
}

std::string _wrap(ByteView wrapping_key, ByteView key) { return crypto::aes_key_wrap(wrapping_key, key); }

SecureBytes _unwrap(ByteView wrapping_key, ByteView wrapped) {
  try {
    return crypto::aes_key_unwrap(wrapping_key, wrapped);
  } catch (const crypto::KeyWrapError&) {
    std::throw_with_nested(BackupError(kWrongSecret));
  }
}

SecureBytes _payload_key(ByteView base_key, ByteView salt) {
  return crypto::derive_key_hkdf(base_key, _PAYLOAD_INFO, _KEY_SIZE, salt);
}

SecureBytes _recover_base_key(const Json& header, std::optional<std::string_view> passphrase,
                              std::optional<std::string_view> recovery_key, const PassphraseDoor* known) {
  if (recovery_key && !recovery_key->empty()) {
    if (!has_recovery_door(header)) {
      throw BackupError(
          "this backup carries no recovery-key door (it was taken from a store that was not encrypted); "
          "open it with the passphrase");
    }
    SecureBytes raw_key = storage::StorageEncryptionManager::decode_recovery_key(*recovery_key);
    std::string wrapped = _unb64(text_member(header, "wrapped_key_recovery"));
    return _unwrap(raw_key, wrapped);
  }
  if (passphrase && !passphrase->empty()) {
    const Json& kdf = member(header, "kdf");
    std::string salt = _unb64(text_member(kdf, "salt"));
    SecureBytes door_key;
    if (known != nullptr && salt == known->kdf_salt && derived_as_by_default(kdf)) {
      door_key = known->door_key.clone();
    } else {
      door_key = _argon2_key(*passphrase, salt, kdf);
    }
    std::string wrapped = _unb64(text_member(header, "wrapped_key_passphrase"));
    return _unwrap(door_key, wrapped);
  }
  throw BackupError(
      "opening a backup needs your passphrase (VORNA_STORAGE_PASSWORD) or your recovery key (VORNA_RECOVERY_KEY)");
}

PassphraseDoor _passphrase_door(std::string_view passphrase, ByteView base_key) {
  PassphraseDoor door;
  door.kdf_salt = crypto::generate_salt(_SALT_SIZE);
  door.door_key = _argon2_key(passphrase, door.kdf_salt, _default_argon2_params());
  door.wrapped_key = _wrap(door.door_key, base_key);
  return door;
}

namespace {

// A container's header: the export's counts and digest, the passphrase
// door (and the recovery door when there is one) and the payload's salt.
Json container_header(std::int64_t node_count, std::int64_t edge_count, std::int64_t tombstone_count,
                      std::string_view engine_version, const PassphraseDoor& door, const std::string& payload_salt,
                      const std::string& raw_sha256, const std::optional<std::string>& recovery_door) {
  Json kdf = _default_argon2_params();
  kdf["salt"] = _b64(door.kdf_salt);
  Json header = Json::object();
  header["container_version"] = CONTAINER_VERSION;
  header["edge_count"] = edge_count;
  header["engine_version"] = std::string(engine_version);
  header["format"] = "vorna-backup";
  header["kdf"] = std::move(kdf);
  header["node_count"] = node_count;
  header["payload_salt"] = _b64(payload_salt);
  header["sha256"] = raw_sha256;
  header["tombstone_count"] = tombstone_count;
  header["wrapped_key_passphrase"] = _b64(door.wrapped_key);
  header["wrapped_key_recovery"] = recovery_door && !recovery_door->empty() ? Json(*recovery_door) : Json(nullptr);
  return header;
}

std::string header_text(const Json& header) {
  JsonFormat format;
  format.sort_keys = true;
  return json_dump(header, format);
}

}  // namespace

std::string _lay_out_container(const ContainerInput& input, const std::function<void(Json&)>& edit_header) {
  // The header needs the export's digest and the passphrase door (Argon2id,
  // the slow part), and sealing needs the header as associated data: both are
  // made on this thread while the compression workers start on the export,
  // and after that each compressed piece is sealed as it comes, so
  // compression, digest, door and sealing overlap.
  std::string image;
  image.reserve(input.raw_export.size() / 2 + 4096);
  std::string header_bytes;
  std::optional<crypto::GcmSealer> sealer;
  auto start_sealing = [&] {
    std::optional<PassphraseDoor> derived;
    if (input.passphrase_door == nullptr) derived = _passphrase_door(input.passphrase, input.base_key);
    const PassphraseDoor& door = derived ? *derived : *input.passphrase_door;
    std::string payload_salt = crypto::generate_salt(_SALT_SIZE);

    Json header = container_header(input.node_count, input.edge_count, input.tombstone_count,
                                   input.engine_version, door, payload_salt,
                                   input.raw_sha256 ? *input.raw_sha256 : sha256_hex(input.raw_export),
                                   input.recovery_door);
    if (edit_header) edit_header(header);

    JsonFormat format;
    format.sort_keys = true;
    header_bytes = json_dump(header, format);

    image.append(MAGIC);
    image.push_back(static_cast<char>(CONTAINER_VERSION));
    append_u32_be(image, static_cast<std::uint32_t>(header_bytes.size()));
    image += header_bytes;
    SecureBytes payload_key = _payload_key(input.base_key, payload_salt);
    sealer.emplace(payload_key, ByteView(header_bytes), image);
  };
  // The member's header comes first, then one piece per GZIP_PIECE_SIZE of
  // the export: the pieces sealed give the share of the records sealed.
  const std::int64_t records = input.node_count + input.edge_count + input.tombstone_count;
  progress_begin(input.progress, "sealing the records", records);
  std::size_t sealed_pieces = 0;
  const std::size_t all_pieces = std::max<std::size_t>(1, (input.raw_export.size() + GZIP_PIECE_SIZE - 1) / GZIP_PIECE_SIZE);
  auto seal = [&](std::string_view piece) {
    if (!sealer) start_sealing();
    sealer->update(piece);
    if (input.progress != nullptr && sealed_pieces++ > 0) {
      const std::size_t pieces = std::min(sealed_pieces - 1, all_pieces);
      input.progress->advance(static_cast<std::int64_t>(static_cast<double>(records) * static_cast<double>(pieces) /
                                                        static_cast<double>(all_pieces)));
    }
  };
  if (input.compressed_export) {
    // Compressed already: sealed in parts of a piece's length, the first
    // standing for the member's header as above.
    std::string_view rest = *input.compressed_export;
    seal(rest.substr(0, std::min<std::size_t>(rest.size(), 10)));
    rest.remove_prefix(std::min<std::size_t>(rest.size(), 10));
    const std::size_t part = std::max<std::size_t>(1, rest.size() / all_pieces + 1);
    while (!rest.empty()) {
      seal(rest.substr(0, part));
      rest.remove_prefix(std::min(part, rest.size()));
    }
  } else {
    gzip_compress_pieces(input.raw_export, CONTAINER_GZIP_LEVEL, default_slice_workers(), seal);
  }
  sealer->finish();
  return image;
}

namespace {

// A bounded hand-over of pieces from one thread to the next. `close` says no
// more will come; `stop` makes every wait return at once.
class Handoff {
 public:
  explicit Handoff(std::size_t capacity) : _capacity(capacity) {}
  ~Handoff() {
    for (std::string& piece : _pieces) secure_zero(piece.data(), piece.size());
  }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // False when the hand-over was stopped (the piece is dropped).
  bool push(std::string piece) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _stopped || _pieces.size() < _capacity; });
    if (_stopped) {
      secure_zero(piece.data(), piece.size());
      return false;
    }
    _pieces.push_back(std::move(piece));
    _changed.notify_all();
    return true;
  }

  // Nothing once closed and empty, or stopped.
  std::optional<std::string> pop() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _stopped || _closed || !_pieces.empty(); });
    if (_stopped || _pieces.empty()) return std::nullopt;
    std::string piece = std::move(_pieces.front());
    _pieces.pop_front();
    _changed.notify_all();
    return piece;
  }

  // A piece at once if one is there; nothing otherwise.
  std::optional<std::string> try_pop() {
    std::lock_guard lock(_mutex);
    if (_pieces.empty()) return std::nullopt;
    std::string piece = std::move(_pieces.front());
    _pieces.pop_front();
    _changed.notify_all();
    return piece;
  }

  // Hands the piece over unless that would wait; false (dropped) then.
  bool try_push(std::string piece) {
    std::lock_guard lock(_mutex);
    if (_stopped || _pieces.size() >= _capacity) return false;
    _pieces.push_back(std::move(piece));
    _changed.notify_all();
    return true;
  }

  void close() {
    std::lock_guard lock(_mutex);
    _closed = true;
    _changed.notify_all();
  }

  bool stopped() {
    std::lock_guard lock(_mutex);
    return _stopped;
  }

  void stop() {
    std::lock_guard lock(_mutex);
    _stopped = true;
    for (std::string& piece : _pieces) secure_zero(piece.data(), piece.size());
    _pieces.clear();
    _changed.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<std::string> _pieces;
  std::size_t _capacity;
  bool _closed = false;
  bool _stopped = false;
};

}  // namespace

// ---- Writing ----------------------------------------------------------------

Json BackupWriteResult::to_json() const {
  Json out = Json::object();
  out["node_count"] = node_count;
  out["edge_count"] = edge_count;
  out["tombstone_count"] = tombstone_count;
  out["bytes"] = bytes;
  out["raw_bytes"] = raw_bytes;
  out["doors"] = doors;
  return out;
}

StoreKeyMaterial _store_key_material(const fs::path& db_path, const std::string& open_uri) {
  storage::Connection con = open_uri.empty() ? _open_readonly(db_path.string()) : _open_readonly_uri(open_uri);
  StoreKeyMaterial material;
  if (!_is_encrypted_source(con)) return material;
  material.recovery_door = _meta(con, "wrapped_dek_recovery");
  std::unique_ptr<storage::StorageEncryptionManager> manager = _unlock_source(con);
  try {
    material.data_key = manager->get_dek_bytes();
  } catch (...) {
    manager->lock();
    throw;
  }
  manager->lock();
  return material;
}

namespace {

fs::path sibling_with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// Discards the snapshot whatever happens to the write.
class SnapshotCleanup {
 public:
  explicit SnapshotCleanup(std::optional<fs::path> snapshot) : _snapshot(std::move(snapshot)) {}
  ~SnapshotCleanup() { run(); }
  SnapshotCleanup(const SnapshotCleanup&) = delete;
  SnapshotCleanup& operator=(const SnapshotCleanup&) = delete;

  void run() noexcept {
    if (_snapshot) storage::discard_snapshot(*_snapshot);
    _snapshot.reset();
  }

  // Leaves the snapshot to whoever discards it instead.
  void release() noexcept { _snapshot.reset(); }

 private:
  std::optional<fs::path> _snapshot;
};

// Wipes a plaintext buffer when it goes.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() {
    secure_zero(text.data(), text.size());
    text.clear();
  }
};

// Refuses an output (or the snapshot staged beside it) that would land on
// the store or one of its files: the rename that finishes a backup would
// replace the store with its own backup, and the snapshot step clears its
// path before it writes.
void refuse_output_on_store(const fs::path& db_path, const fs::path& out_path,
                            const std::optional<fs::path>& snapshot) {
  std::vector<fs::path> written = {out_path};
  if (snapshot) {
    written.push_back(*snapshot);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) written.push_back(sibling_with_suffix(*snapshot, suffix));
  }
  for (const fs::path& path : written) {
    if (!storage::names_store_file(path, db_path)) continue;
    throw BackupError(fmt::format(
        "the backup output {} is the store {} itself (or one of its side files): writing it would replace your "
        "memory with its own backup. Choose another --out path; nothing was written.",
        out_path.string(), db_path.string()));
  }
}

void wipe(std::string& text) {
  secure_zero(text.data(), text.size());
  text.clear();
}

}  // namespace

void _ProgressBehindParts::begin(std::string_view what, std::int64_t total) { progress_begin(_sink, what, total); }

void _ProgressBehindParts::advance(std::int64_t done) {
  {
    std::lock_guard lock(_mutex);
    if (_passed < _handed) {
      _held.emplace_back(_handed, done);
      return;
    }
  }
  progress_advance(_sink, done);
}

void _ProgressBehindParts::handed() {
  std::lock_guard lock(_mutex);
  ++_handed;
}

void _ProgressBehindParts::passed() {
  std::optional<std::int64_t> due;
  {
    std::lock_guard lock(_mutex);
    ++_passed;
    while (!_held.empty() && _held.front().first <= _passed) {
      due = _held.front().second;
      _held.pop_front();
    }
  }
  if (due) progress_advance(_sink, *due);
}

namespace {

// Parts of the export waiting for the container's thread: a few batches of
// records, so that reading and sealing overlap.
constexpr std::size_t kExportPartsInFlight = 3;

// The container written while the export is read. The export's parts go
// over a bounded hand-over to a thread of its own, which takes the export's
// digest, compresses it at the container's level on the compression
// workers and seals what that gives straight into the staged output, behind
// a header that stands in for the real one. The real header differs from
// the stand-in only in the export's digest, which has the same length, so
// at the end it is written over the stand-in and the seal's tag is made
// again for it (crypto::retag_aes_gcm). No plaintext reaches the disk, and
// what is held is a few parts of the export and the compressors' pieces,
// whatever the store's size. Sealing waits for the keys (`keys_ready`);
// when they failed, the export is still read to its end and dropped, so
// that its own failure counts first. Owned by the writing thread; the
// container's thread lives until finish() or destruction.
class ContainerStream {
 public:
  // What the header takes besides the export: read once `keys_ready`
  // returns, which it does once they are made or failed (`failed`).
  struct Keys {
    const SecureBytes* base_key = nullptr;
    const std::optional<PassphraseDoor>* door = nullptr;
    const std::optional<std::string>* recovery_door = nullptr;
    const std::exception_ptr* failed = nullptr;
  };

  // `progress` (when given) hears of each part handed over and of each
  // part compressed; it outlives the container.
  ContainerStream(int fd, std::string name, std::string_view engine_version, std::function<void()> keys_ready,
                  Keys keys, _ProgressBehindParts* progress = nullptr)
      : _fd(fd),
        _name(std::move(name)),
        _engine_version(engine_version),
        _keys_ready(std::move(keys_ready)),
        _keys(keys),
        _progress(progress),
        _parts(kExportPartsInFlight),
        _gzip([this](std::string_view compressed) { seal(compressed); }, CONTAINER_GZIP_LEVEL,
              default_slice_workers()),
        _thread([this] { run(); }) {}
  ~ContainerStream() {
    _parts.stop();
    if (_thread.joinable()) _thread.join();
    wipe(_sealed);
  }
  ContainerStream(const ContainerStream&) = delete;
  ContainerStream& operator=(const ContainerStream&) = delete;

  // The counts the header gives; told before the first part.
  void set_counts(std::int64_t nodes, std::int64_t edges, std::int64_t tombstones) {
    _nodes = nodes;
    _edges = edges;
    _tombstones = tombstones;
  }

  // Hands a part of the export over (copied). Throws what stopped the
  // container's thread.
  void take(std::string_view part) {
    if (_progress != nullptr) _progress->handed();
    if (!_parts.push(std::string(part))) rethrow();
  }

  // Ends the export: everything handed over is compressed and sealed, and
  // the real header and tag are written. Returns false, having written
  // neither, when the keys failed. Throws what failed on the container's
  // thread, and Error for a file that cannot be written.
  bool finish() {
    _parts.close();
    _thread.join();
    rethrow();
    if (!_sealer) return false;
    const std::string tag = _sealed.substr(_sealed.size() - crypto::AES_TAG_SIZE);
    _sealed.resize(_sealed.size() - crypto::AES_TAG_SIZE);
    write_out(_sealed);
    wipe(_sealed);
    const std::string header = header_text(container_header(_nodes, _edges, _tombstones, _engine_version,
                                                             **_keys.door, _payload_salt, _digest.hex_digest(),
                                                             *_keys.recovery_door));
    if (header.size() != _stand_in.size()) throw Error("the header of " + _name + " changed its length");
    write_out(crypto::retag_aes_gcm(_seal_key, tag, ByteView(_stand_in), ByteView(header), _ciphertext_size));
    std::string_view rest = header;
    off_t at = static_cast<off_t>(kFramingSize);
    while (!rest.empty()) {
      const ssize_t n = ::pwrite(_fd, rest.data(), rest.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error("could not write " + _name + ": " + std::strerror(errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
    _seal_key.wipe();
    return true;
  }

  // The export's size in bytes; read once finish() has returned.
  std::uint64_t raw_size() const { return _raw_size; }

 private:
  void run() {
    set_thread_name("backup-seal");
    try {
      std::optional<std::string> part;
      while ((part = _parts.pop())) {
        _digest.update(*part);
        _raw_size += part->size();
        _gzip.write(*part);
        wipe(*part);
        if (_progress != nullptr) _progress->passed();
      }
      if (_parts.stopped()) return;
      _gzip.finish();
      if (_sealer) _sealer->finish();
    } catch (...) {
      _failure = std::current_exception();
      _parts.stop();
    }
  }

  void seal(std::string_view compressed) {
    if (!_sealer && !start_sealing()) return;
    _sealer->update(ByteView(compressed));
    _ciphertext_size += compressed.size();
    write_out(_sealed);
    _sealed.clear();
  }

  // Writes the framing and the stand-in header and starts the seal; false
  // when the keys failed (what follows is then dropped).
  bool start_sealing() {
    if (_keys_failed) return false;
    _keys_ready();
    if (*_keys.failed) {
      _keys_failed = true;
      return false;
    }
    _payload_salt = crypto::generate_salt(_SALT_SIZE);
    _stand_in = header_text(container_header(_nodes, _edges, _tombstones, _engine_version, **_keys.door,
                                             _payload_salt, std::string(64, '0'), *_keys.recovery_door));
    std::string framing(MAGIC);
    framing.push_back(static_cast<char>(CONTAINER_VERSION));
    append_u32_be(framing, static_cast<std::uint32_t>(_stand_in.size()));
    framing += _stand_in;
    write_out(framing);
    _seal_key = _payload_key(*_keys.base_key, _payload_salt);
    _sealer.emplace(_seal_key, ByteView(_stand_in), _sealed);
    write_out(_sealed);
    _sealed.clear();
    return true;
  }

  void write_out(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(_fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error("could not write " + _name + ": " + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void rethrow() {
    if (_failure) std::rethrow_exception(_failure);
  }

  int _fd;
  std::string _name;
  std::string_view _engine_version;
  std::function<void()> _keys_ready;
  Keys _keys;
  _ProgressBehindParts* _progress;
  std::int64_t _nodes = 0;
  std::int64_t _edges = 0;
  std::int64_t _tombstones = 0;
  // Read and written on the container's thread until it is joined.
  Sha256Hasher _digest;
  std::uint64_t _raw_size = 0;
  std::uint64_t _ciphertext_size = 0;
  bool _keys_failed = false;
  std::string _payload_salt;
  std::string _stand_in;
  SecureBytes _seal_key;
  std::string _sealed;  // the sealer's output, written out as it comes
  std::optional<crypto::GcmSealer> _sealer;
  std::exception_ptr _failure;
  Handoff _parts;
  GzipPiecesWriter _gzip;
  std::jthread _thread;  // last, so that it starts once the rest is made
};

}  // namespace

namespace {

// How many more tombstones the store at `db_path` holds now than the
// `read` a backup took of it: the memories forgotten since its read began.
// 0 when the store cannot be read again (the backup stands as written).
std::int64_t forgotten_since(const fs::path& db_path, std::int64_t read) noexcept {
  try {
    // A stopped store is read again as the backup read it, leaving its
    // folder as it was.
    storage::Connection con = storage::open_store_read_only(db_path, 5.0);
    if (!con.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'tombstones'")) return 0;
    const auto now = con.query_value("SELECT COUNT(*) FROM tombstones");
    const std::int64_t held = now ? std::get<std::int64_t>(*now) : 0;
    return std::max<std::int64_t>(0, held - read);
  } catch (...) {
    return 0;
  }
}

// write_backup once its output is settled and the store file is known to
// be one of ours.
BackupWriteResult write_checked_store(const fs::path& db_path, const fs::path& out_path, std::string_view passphrase,
                                      const WriteBackupOptions& options, std::optional<fs::path> snapshot) {

  // The export is compressed and sealed as it is read, into the staged
  // output: no plaintext of the store reaches the backup folder, which may
  // be synced or removable, and no more of it is held than a few batches.
  ExportResult exported;
  std::uint64_t raw_size = 0;
  StoreKeyMaterial material;
  SecureBytes base_key;
  std::optional<PassphraseDoor> door;
  std::exception_ptr keys_failure;
  // The staging folder is held, and the snapshot's removal (which runs
  // beside the output's last flush) waited for, however the write ends.
  std::optional<storage::StagingFolder> staging;
  auto discard = [&snapshot] { storage::discard_snapshot(*snapshot); };
  std::future<void> discarding;
  std::optional<StagedOutput> output;
  {
    if (snapshot) {
      std::error_code ec;
      if (!fs::exists(db_path, ec)) throw FileNotFoundError("store not found: " + db_path.string());
      if (!out_path.parent_path().empty()) create_private_directories(out_path.parent_path());
      staging.emplace(out_path.parent_path(), std::vector<fs::path>{db_path});
    }
    SnapshotCleanup cleanup(snapshot);
    fs::path source = db_path;
    // Read in place while the store's main file is held still, which ends
    // once the export and the key material are read; copied to the
    // snapshot otherwise.
    std::unique_ptr<storage::HeldMainFile> own_hold;
    const storage::HeldMainFile* held = options.snapshot_first ? nullptr : options.held;
    std::string source_uri = held != nullptr ? held->uri() : std::string();
    if (snapshot) {
      own_hold = storage::HeldMainFile::hold(db_path);
      held = own_hold.get();
      if (held != nullptr) {
        source_uri = held->uri();
        cleanup.release();
        snapshot.reset();
      } else {
        storage::snapshot_store(db_path, *snapshot);
        source = *snapshot;
      }
      interruption_point();
    }
    if (!out_path.parent_path().empty()) create_private_directories(out_path.parent_path());
    output.emplace(out_path);
    // The store's key material and the container's passphrase door (an
    // unlock and a key derivation, each a slow step of its own) are made
    // beside the export's first records: they need only the still source
    // and the passphrase. A failure of theirs counts only after the
    // export's own.
    auto make_keys = [&] {
      try {
        material = _store_key_material(source, source_uri);
        base_key = material.data_key ? std::move(*material.data_key) : SecureBytes::random(_KEY_SIZE);
        material.data_key.reset();
        door = _passphrase_door(passphrase, base_key);
      } catch (...) {
        keys_failure = std::current_exception();
      }
    };
    {
      // Waited for however the export ends.
      std::shared_future<void> keys = run_beside("backup-keys", make_keys).share();
      StreamedExport streamed;
      bool sealed = false;
      // The records count once the container has compressed them: the read
      // runs ahead by the parts in flight, which would otherwise be left
      // for after the last record.
      _ProgressBehindParts behind(options.progress);
      {
        ContainerStream container(output->fd(), out_path.string(), options.engine_version, [keys] { keys.wait(); },
                                  {&base_key, &door, &material.recovery_door, &keys_failure}, &behind);
        streamed = _export_still_store_streamed(
            source.string(), /*include_embeddings=*/true, [&container](std::string_view part) { container.take(part); },
            {}, options.progress != nullptr ? &behind : nullptr, source_uri, [&container](const Json& header) {
              container.set_counts(header.value("node_count", std::int64_t{0}),
                                   header.value("edge_count", std::int64_t{0}),
                                   header.value("tombstone_count", std::int64_t{0}));
            });
        // The container's thread counts the raw size until finish() joins it.
        if (streamed.result.skipped.empty() && streamed.holds_together) {
          sealed = container.finish();
          raw_size = container.raw_size();
        }
      }
      exported = std::move(streamed.result);
      if (!exported.skipped.empty()) {
        throw BackupError(fmt::format(
            "{} record(s) could not be read, so this backup would be incomplete; nothing was written",
            exported.skipped.size()));
      }
      if (!streamed.holds_together) {
        throw BackupError(fmt::format(
            "the store {} changed while the backup read it; nothing was written. Take the backup again.",
            db_path.string()));
      }
      keys.wait();
      if (keys_failure) std::rethrow_exception(keys_failure);
      if (!sealed) throw StateError("the backup's container was not sealed");
    }
    interruption_point();
    if (held != nullptr && !held->still_in_place()) {
      throw BackupError(fmt::format(
          "the store {} was replaced by another file while the backup read it; nothing was written. Take the "
          "backup again.",
          db_path.string()));
    }
    if (snapshot) {
      discarding = run_beside("backup-discard", discard);
      cleanup.release();
    }
  }
  base_key.wipe();
  // The last point at which an interrupt leaves the output as it was.
  interruption_point();
  output->put_in_place();

  if (options.door_out != nullptr) *options.door_out = std::move(*door);
  BackupWriteResult result;
  result.node_count = exported.node_count;
  result.edge_count = exported.edge_count;
  result.tombstone_count = exported.tombstone_count;
  result.bytes = static_cast<std::int64_t>(fs::file_size(out_path));
  result.raw_bytes = static_cast<std::int64_t>(raw_size);
  result.doors = {"passphrase"};
  if (material.recovery_door && !material.recovery_door->empty()) result.doors.emplace_back("recovery key");
  // A forget committed after the read began is not seen by it: the backup
  // holds what it erased. Told, not waited for, since the store's writers
  // never wait for a backup.
  result.forgotten_while_read = forgotten_since(db_path, exported.tombstone_count);
  return result;
}

}  // namespace

BackupWriteResult write_backup(const fs::path& db_path, const fs::path& out_path, std::string_view passphrase,
                               const WriteBackupOptions& options) {
  if (passphrase.empty()) {
    throw BackupError("a backup is encrypted, so it needs your passphrase; set VORNA_STORAGE_PASSWORD");
  }
  std::optional<fs::path> snapshot;
  if (options.snapshot_first) snapshot = sibling_with_suffix(out_path, ".snapshot-tmp.db");
  refuse_output_on_store(db_path, out_path, snapshot);
  // Declared before anything opens the store, so that it goes after all of them.
  const storage::ReaderSideFiles side_files(db_path);
  // A path that names no store of ours is said as such, before anything is
  // staged; damage found while reading is said the same way.
  storage::check_store_file(db_path);
  try {
    return write_checked_store(db_path, out_path, passphrase, options, std::move(snapshot));
  } catch (const storage::SqliteError&) {
    storage::rethrow_store_failure(db_path);
  }
}

// ---- Reading ----------------------------------------------------------------

ContainerFrame _read_container_frame(std::string_view view, const std::string& name) {
  if (view.size() < MAGIC.size() || view.substr(0, MAGIC.size()) != MAGIC) {
    throw BackupError(name +
                      " is not a Vorna backup (bad magic). A `vorna export` file is restored with `vorna import`.");
  }
  // A file that ends inside the version byte or the length field is cut off
  // before its header: the truncation message says what happened.
  if (view.size() <= MAGIC.size()) throw BackupDamagedError("backup file is truncated (header incomplete)");
  int version = static_cast<unsigned char>(view[MAGIC.size()]);
  if (std::find(SUPPORTED_VERSIONS.begin(), SUPPORTED_VERSIONS.end(), version) == SUPPORTED_VERSIONS.end()) {
    throw BackupError(fmt::format("backup container version {} is not one this tool reads (reads {})", version,
                                  supported_versions_text()));
  }
  if (view.size() < kFramingSize) throw BackupDamagedError("backup file is truncated (header incomplete)");
  std::uint64_t header_length = read_u32_be(view.substr(MAGIC.size() + 1, 4));
  if (view.size() - kFramingSize < header_length) {
    throw BackupDamagedError("backup file is truncated (header incomplete)");
  }
  ContainerFrame frame;
  frame.header_bytes = view.substr(kFramingSize, header_length);
  frame.payload = view.substr(kFramingSize + header_length);
  try {
    frame.header = json_parse(frame.header_bytes);
  } catch (const JsonError& error) {
    std::throw_with_nested(BackupError(std::string("backup header is not valid JSON: ") + error.what()));
  }
  return frame;
}

namespace {

constexpr std::size_t kOpenPiece = 1 << 20;      // ciphertext opened at a time
constexpr std::size_t kInflatedPiece = 1 << 20;  // inflated bytes handed on at a time
// Pieces waiting between the stages. Opening is quick, so a few opened
// pieces keep the inflater fed; more inflated ones let the inflater run on
// while the hasher's thread is off its core for a moment.
constexpr std::size_t kOpenedInFlight = 8;
constexpr std::size_t kInflatedInFlight = 32;

// Hands a buffer back for reuse as it is (its next piece overwrites it; the
// hand-over wipes what it still holds when it goes), or wipes it when there
// is no room for it.
void give_back(Handoff& spares, std::string& buffer) {
  if (spares.try_push(std::move(buffer))) return;
  wipe(buffer);
}

// A buffer from `spares`, or a new one.
std::string take_spare(Handoff& spares) {
  std::optional<std::string> spare = spares.try_pop();
  return spare ? std::move(*spare) : std::string();
}

// The '\n' bytes in `bytes`, eight at a time: in a word xored with eight
// newlines a newline is a zero byte, and a zero byte is one whose low seven
// bits do not carry into its top bit and whose top bit is clear.
std::int64_t count_line_ends(std::string_view bytes) {
  constexpr std::uint64_t kNewlines = 0x0a0a0a0a0a0a0a0aULL;
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::int64_t count = 0;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    const std::uint64_t x = word ^ kNewlines;
    const std::uint64_t zero_tops = ~(((x & kLow7) + kLow7) | x) & ~kLow7;
    count += static_cast<std::int64_t>(((zero_tops >> 7) * kOnes) >> 56);
  }
  for (; at < bytes.size(); ++at) count += bytes[at] == '\n' ? 1 : 0;
  return count;
}

}  // namespace

OpenedPayload _open_payload_pipelined(const ContainerFrame& frame, ByteView base_key, bool keep_raw,
                                      ProgressSink* progress, std::int64_t records,
                                      const std::function<void(std::string_view)>& consume,
                                      std::size_t inflated_in_flight) {
  const Json& header = frame.header;
  OpenedPayload opened;
  Sha256Hasher digest;
  std::exception_ptr inflate_failure;
  std::exception_ptr check_failure;
  std::exception_ptr consume_failure;
  const bool consuming = static_cast<bool>(consume);
  if (consuming) keep_raw = false;
  try {
    std::string payload_salt = _unb64(text_member(header, "payload_salt"));
    SecureBytes payload_key = _payload_key(base_key, payload_salt);
    // The payload is opened from the frame's bytes, or read from its file a
    // piece at a time as it is opened.
    const bool from_file = frame.payload_fd >= 0;
    auto read_at = [&frame](std::uint64_t at, std::size_t length, char* out) {
      std::size_t done = 0;
      while (done < length) {
        const ssize_t n = ::pread(frame.payload_fd, out + done, length - done,
                                  static_cast<off_t>(frame.payload_offset + at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(std::string("could not read the backup file: ") + std::strerror(errno));
        if (n == 0) throw Error("the backup file ended early");
        done += static_cast<std::size_t>(n);
      }
    };
    std::optional<crypto::GcmStreamOpener> opened_from;
    if (from_file) {
      std::string nonce(crypto::AES_NONCE_SIZE, '\0');
      std::string tag(crypto::AES_TAG_SIZE, '\0');
      read_at(0, nonce.size(), nonce.data());
      read_at(frame.payload_size - tag.size(), tag.size(), tag.data());
      opened_from.emplace(ByteView(nonce), ByteView(tag),
                          static_cast<std::size_t>(frame.payload_size - nonce.size() - tag.size()), payload_key,
                          ByteView(frame.header_bytes));
    } else {
      opened_from.emplace(ByteView(frame.payload), payload_key, ByteView(frame.header_bytes));
    }
    crypto::GcmStreamOpener& opener = *opened_from;
    progress_begin(progress, "opening the records", records);

    Handoff opened_pieces(kOpenedInFlight);
    const std::size_t in_flight = inflated_in_flight == 0 ? kInflatedInFlight : inflated_in_flight;
    Handoff inflated_pieces(in_flight);
    Handoff hashed_pieces(in_flight);
    Handoff checked_pieces(in_flight);
    // Buffers a later stage is done with go back to the one before, so that
    // the pieces are not fresh memory each time.
    Handoff spare_opened(kOpenedInFlight + 2);
    Handoff spare_inflated(2 * in_flight + 2);
    // The gzip member's CRC-32 and length are checked on the last thread,
    // beside the line count, so that the inflater only inflates.
    GzipDataCheck data_check;
    // Inflates what the opener hands over, straight into the pieces the
    // hasher takes; after a failure it only drains, so that the tag is still
    // checked to the end first.
    std::jthread inflater([&] {
      set_thread_name("backup-inflate");
      bool failed = false;
      // What is kept is bounded as a whole; what is only checked, by the
      // ratio alone, so that a large store's backup verifies.
      const std::uint64_t inflate_limit =
          keep_raw ? gzip_inflate_limit(opener.size()) : gzip_inflate_ratio_limit(opener.size());
      GzipInflater gunzip(inflate_limit, kInflatedPiece, [&](std::string piece) {
        inflated_pieces.push(std::move(piece));
        return take_spare(spare_inflated);
      });
      gunzip.leave_data_check_to([&data_check](const GzipMemberEnd& end) { data_check.expect(end); });
      while (std::optional<std::string> piece = opened_pieces.pop()) {
        if (!failed) {
          try {
            gunzip.feed(*piece);
          } catch (...) {
            inflate_failure = std::current_exception();
            failed = true;
          }
        }
        give_back(spare_opened, *piece);
      }
      if (!failed) {
        try {
          gunzip.finish();
        } catch (...) {
          inflate_failure = std::current_exception();
          failed = true;
        }
      }
      inflated_pieces.close();
    });
    std::jthread hasher([&] {
      set_thread_name("backup-hash");
      while (std::optional<std::string> piece = inflated_pieces.pop()) {
        digest.update(*piece);
        hashed_pieces.push(std::move(*piece));
      }
      hashed_pieces.close();
    });
    std::jthread checker([&] {
      set_thread_name("backup-check");
      std::int64_t line_ends = 0;
      while (std::optional<std::string> piece = hashed_pieces.pop()) {
        data_check.take(*piece);
        line_ends += count_line_ends(*piece);
        if (keep_raw) opened.raw.append(*piece);
        progress_advance(progress, line_ends - 1);
        if (!consuming) {
          give_back(spare_inflated, *piece);
        } else {
          checked_pieces.push(std::move(*piece));
        }
      }
      checked_pieces.close();
      opened.line_ends = line_ends;
      try {
        data_check.finish();
      } catch (...) {
        check_failure = std::current_exception();
      }
    });
    // Stops every worker however the opening ends; they hold references to
    // everything above.
    struct StopOnExit {
      std::array<Handoff*, 4> handoffs;
      std::array<std::jthread*, 4> threads;
      bool finished = false;
      ~StopOnExit() {
        if (!finished) {
          for (Handoff* handoff : handoffs) handoff->stop();
        }
        for (std::jthread* thread : threads) {
          if (thread->joinable()) thread->join();
        }
      }
    };
    // Outlives the opening thread, which may still set it while an
    // interrupt unwinds this function.
    std::exception_ptr open_failure;
    std::jthread opening;
    StopOnExit stop_on_exit{{&opened_pieces, &inflated_pieces, &hashed_pieces, &checked_pieces},
                            {&inflater, &hasher, &checker, &opening}};

    auto open_all = [&] {
    std::string ciphertext;
    while (opener.left() > 0) {
      // Between two pieces, so that ^C ends a verify of any size at once
      // instead of after the whole file; the guard above stops the rest.
      interruption_point();
      const std::size_t length = std::min(kOpenPiece, opener.left());
      std::string piece = take_spare(spare_opened);
      piece.resize(length);
      if (from_file) {
        ciphertext.resize(length);
        read_at(crypto::AES_NONCE_SIZE + (opener.size() - opener.left()), length, ciphertext.data());
        opener.open_next(ByteView(ciphertext), piece.data());
      } else {
        opener.open_next(length, piece.data());
      }
      if (!opened_pieces.push(std::move(piece))) return;
    }
    opened_pieces.close();
    // Everything opened is judged by its tag before anything else counts.
    try {
      opener.finish();
    } catch (...) {
      inflated_pieces.stop();
      hashed_pieces.stop();
      checked_pieces.stop();
      throw;
    }
    };
    if (!consuming) {
      open_all();
    } else {
      // The export goes to `consume` on this thread while the payload is
      // opened on another; after a failure of its own it is only drained,
      // so that the container is still judged to its end first.
      opening = std::jthread([&] {
        set_thread_name("backup-open");
        try {
          open_all();
        } catch (...) {
          open_failure = std::current_exception();
          opened_pieces.stop();
          inflated_pieces.stop();
          hashed_pieces.stop();
          checked_pieces.stop();
        }
      });
      while (std::optional<std::string> piece = checked_pieces.pop()) {
        if (!consume_failure) {
          try {
            // The consumer may be the slowest stage (the deep check), with
            // the opener waiting on it: the interrupt is seen here too.
            interruption_point();
            consume(*piece);
          } catch (const InterruptedError&) {
            for (Handoff* handoff : stop_on_exit.handoffs) handoff->stop();
            throw;
          } catch (...) {
            consume_failure = std::current_exception();
          }
        }
        give_back(spare_inflated, *piece);
      }
      opening.join();
      if (open_failure) std::rethrow_exception(open_failure);
    }
    stop_on_exit.finished = true;
    inflater.join();
    hasher.join();
    checker.join();
    // A member whose check failed ended before anything the inflater met
    // after it, as zlib would have stopped there.
    if (check_failure) std::rethrow_exception(check_failure);
    if (inflate_failure) std::rethrow_exception(inflate_failure);
  } catch (const InterruptedError&) {
    wipe(opened.raw);
    throw;
  } catch (const std::exception& error) {
    wipe(opened.raw);
    std::throw_with_nested(
        BackupDamagedError(std::string("backup payload could not be read (truncated or altered): ") + error.what()));
  }

  auto stored = header.is_object() ? header.find("sha256") : header.end();
  if (!header.is_object() || stored == header.end() || !stored->is_string() ||
      stored->get_ref<const std::string&>() != digest.hex_digest()) {
    wipe(opened.raw);
    throw BackupError("backup contents do not match their own checksum; nothing was restored");
  }
  if (consume_failure) std::rethrow_exception(consume_failure);
  return opened;
}

std::string _open_container_payload(const ContainerFrame& frame, ByteView base_key) {
  return std::move(_open_payload_pipelined(frame, base_key, /*keep_raw=*/true).raw);
}

namespace {

// The records a header says its container holds; 0 when it says nothing usable.
std::int64_t header_records(const Json& header) {
  try {
    return count_member(header, "node_count") + count_member(header, "edge_count") +
           count_member(header, "tombstone_count");
  } catch (const std::exception&) {
    return 0;
  }
}

// The container's header bytes as the start of the file at `path` holds
// them, or nothing when they cannot be read whole or do not frame (the
// full read then says why).
std::optional<std::string> read_header_bytes(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto read_exactly = [&fd](std::string& out, std::size_t length, off_t at) {
    out.assign(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd.get(), out.data() + done, length - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::string framing;
  if (!read_exactly(framing, kFramingSize, 0) || framing.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
  const std::uint32_t length = read_u32_be(std::string_view(framing).substr(MAGIC.size() + 1, 4));
  std::string header;
  if (!read_exactly(header, length, static_cast<off_t>(kFramingSize))) return std::nullopt;
  return header;
}

// Sealed payloads shorter than this (nonce and tag) are refused by the
// opener before it reads anything.
constexpr std::uint64_t kMinSealedPayload = crypto::AES_NONCE_SIZE + crypto::AES_TAG_SIZE;

// The start of a container file: its framing and header as far as the file
// holds them (all of a shorter file), which is what framing it reads.
// Throws Error when the file cannot be read.
std::string read_prefix(int fd, std::uint64_t file_size) {
  auto read_more = [&](std::string& out, std::size_t upto) {
    while (out.size() < upto) {
      const std::size_t at = out.size();
      out.resize(upto);
      const ssize_t n = ::pread(fd, out.data() + at, upto - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) {
        out.resize(at);
        continue;
      }
      if (n < 0) throw Error(std::string("could not read the backup file: ") + std::strerror(errno));
      out.resize(at + static_cast<std::size_t>(n));
      if (n == 0) return;
    }
  };
  std::string prefix;
  read_more(prefix, static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kFramingSize)));
  if (prefix.size() < kFramingSize) return prefix;
  const std::uint64_t header_length = read_u32_be(std::string_view(prefix).substr(MAGIC.size() + 1, 4));
  read_more(prefix, static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kFramingSize + header_length)));
  return prefix;
}

// How the payload of a container whose door opened is read.
using PayloadReading = std::function<OpenedPayload(const ContainerFrame& frame, ByteView base_key)>;

std::pair<Json, OpenedPayload> open_backup(const fs::path& in_path, std::optional<std::string_view> passphrase,
                                           std::optional<std::string_view> recovery_key, bool keep_raw,
                                           ProgressSink* progress, const PassphraseDoor* known = nullptr,
                                           const PayloadReading& read_payload = {}) {
  // The door's key derivation (Argon2id, the costliest step before the
  // payload) runs beside the read of the whole file: on the header read
  // first, and taken only when the whole file frames the same header, so
  // every refusal comes in the same order as when the steps run one after
  // the other.
  std::optional<std::string> early_header = read_header_bytes(in_path);
  std::optional<Json> early_parsed;
  if (early_header) {
    try {
      early_parsed = json_parse(*early_header);
    } catch (const JsonError&) {
      early_header.reset();
    }
  }
  std::optional<SecureBytes> early_key;
  std::exception_ptr early_failure;
  std::jthread early_door;
  if (early_parsed) {
    early_door = std::jthread([&] {
      set_thread_name("backup-door");
      try {
        early_key = _recover_base_key(*early_parsed, passphrase, recovery_key, known);
      } catch (...) {
        early_failure = std::current_exception();
      }
    });
  }
  // A regular file is framed from its start and its payload read from it
  // a piece at a time as it is opened, so the container is never held
  // whole; anything else is read whole, as its refusal needs.
  std::string data;
  UniqueFd file;
  std::uint64_t file_size = 0;
  {
    std::error_code ec;
    if (fs::is_regular_file(in_path, ec)) {
      file.reset(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat info {};
      if (file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) {
        file_size = static_cast<std::uint64_t>(info.st_size);
      } else {
        file.reset();
      }
    }
  }
  if (file) {
    data = read_prefix(file.get(), file_size);
  } else {
    data = read_container_file(in_path);
  }
  ContainerFrame frame = _read_container_frame(data, in_path.string());
  if (file && file_size - data.size() + frame.payload.size() >= kMinSealedPayload) {
    frame.payload_fd = file.get();
    frame.payload_offset = data.size() - frame.payload.size();
    frame.payload_size = file_size - frame.payload_offset;
    frame.payload = {};
  } else if (file && data.size() < file_size) {
    // Too short to open: read whole, so its refusal is the one it always got.
    data = read_container_file(in_path);
    frame = _read_container_frame(data, in_path.string());
  }
  interruption_point();
  SecureBytes base_key;
  if (early_door.joinable()) early_door.join();
  if (early_header && frame.header_bytes == *early_header) {
    if (early_failure) std::rethrow_exception(early_failure);
    base_key = std::move(*early_key);
  } else {
    base_key = _recover_base_key(frame.header, passphrase, recovery_key, known);
  }
  interruption_point();
  // A payload read by the caller's own reading may have ended in work put
  // in place: it is not interrupted after.
  if (read_payload) return {std::move(frame.header), read_payload(frame, base_key)};
  OpenedPayload opened = _open_payload_pipelined(frame, base_key, keep_raw, progress, header_records(frame.header));
  interruption_point();
  return {std::move(frame.header), std::move(opened)};
}

}  // namespace

void stream_backup(const fs::path& in_path, std::optional<std::string_view> passphrase,
                   std::optional<std::string_view> recovery_key,
                   const std::function<void(const BackupRecordsFeed& feed)>& with_records) {
  open_backup(in_path, passphrase, recovery_key, /*keep_raw=*/false, nullptr, nullptr,
              [&](const ContainerFrame& frame, ByteView base_key) {
                OpenedPayload opened;
                with_records([&](const ExportStreamReader::Sink& sink) {
                  ExportStreamReader reader(in_path.string(), sink);
                  bool first = true;
                  opened = _open_payload_pipelined(frame, base_key, /*keep_raw=*/false, nullptr, 0,
                                                   [&](std::string_view piece) {
                                                     // An export inside a backup is never itself a backup.
                                                     if (first && piece.substr(0, MAGIC.size()) == MAGIC) {
                                                       throw ExportFileError(
                                                           in_path.string() +
                                                           " is a backup, not an export. Backups are encrypted and "
                                                           "only Vorna opens them: use 'vorna restore' for this "
                                                           "file.");
                                                     }
                                                     first = false;
                                                     reader.feed(piece);
                                                   });
                  reader.finish();
                  return reader.header();
                });
                return opened;
              });
}

BackupContents read_backup(const fs::path& in_path, std::optional<std::string_view> passphrase,
                           std::optional<std::string_view> recovery_key, ProgressSink* progress) {
  auto [header, opened] = open_backup(in_path, passphrase, recovery_key, /*keep_raw=*/true, progress);
  return {std::move(header), std::move(opened.raw)};
}

namespace {

// What one part of an export holds for the deep check: the ids of its
// nodes and tombstones and its edges' ends, in file order, each as the
// print of its JSON text (so "1" and 1 stay apart).
struct DeepCheckPart {
  struct Edge {
    Json source;
    Json target;
    IdPrint source_print;
    IdPrint target_print;
  };
  std::vector<IdPrint> held;
  std::vector<Edge> edges;
};

void read_deep_check_part(std::string_view raw, DeepCheckPart& part) {
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view piece = raw.substr(start, end - start);
    start = end + 1;
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front())) != 0) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back())) != 0) piece.remove_suffix(1);
    if (piece.empty()) continue;
    Json record;
    try {
      record = json_parse(piece);
    } catch (const JsonError&) {
      continue;
    }
    if (!record.is_object()) continue;
    auto kind = record.find("record");
    if (kind == record.end() || !kind->is_string()) continue;
    const auto& name = kind->get_ref<const std::string&>();
    auto value_of = [&](const char* key) {
      auto it = record.find(key);
      return it == record.end() ? Json(nullptr) : std::move(*it);
    };
    if (name == "node" || name == "tombstone") {
      part.held.push_back(id_print(json_dump(value_of("id"))));
    } else if (name == "edge") {
      DeepCheckPart::Edge edge{value_of("source_node"), value_of("target_node"), {}, {}};
      edge.source_print = id_print(json_dump(edge.source));
      edge.target_print = id_print(json_dump(edge.target));
      part.edges.push_back(std::move(edge));
    }
  }
}

// Parts of about this many bytes, cut after a line end, are read on every
// core at once, as many at a time as there are threads.
constexpr std::size_t kDeepCheckPart = 1 << 20;
// The inflated pieces the deep verify lets wait between two stages of the
// opening.
constexpr std::size_t kDeepCheckInFlight = 4;

}  // namespace

// The export is cut into parts after a line end; a batch of parts is read
// on every core, then its ids go into the table and each of its edges is
// judged against the ids met so far. An edge one of whose ends has not
// been met yet (it comes before its node, or its end is a tombstone, which
// an export writes last) waits beside the table until the end.
struct DanglingEdgeCheck::State {
  State(std::int64_t expected_ids, std::size_t kept)
      : held(static_cast<std::uint64_t>(std::max<std::int64_t>(expected_ids, 0))), sample(kept) {
    carry.reserve(2 * kDeepCheckPart);
  }

  void read_batch() {
    if (batch.empty()) return;
    std::vector<DeepCheckPart> parts(batch.size());
    run_in_chunks(batch.size(), workers, 1, "backup-deep", [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) read_deep_check_part(batch[i], parts[i]);
    });
    for (std::string& text : batch) wipe(text);
    batch.clear();
    for (const DeepCheckPart& part : parts) {
      for (const IdPrint& print : part.held) held.insert(print);
    }
    for (DeepCheckPart& part : parts) {
      for (DeepCheckPart::Edge& edge : part.edges) {
        ++edges;
        if (held.contains(edge.source_print) && held.contains(edge.target_print)) continue;
        waiting.push_back(std::move(edge));
      }
    }
  }

  void take_part(std::string text) {
    batch.push_back(std::move(text));
    if (batch.size() >= workers) read_batch();
  }

  IdPrintSet held;
  std::size_t sample;
  std::size_t workers = default_slice_workers();
  std::string carry;               // the part being gathered
  std::vector<std::string> batch;  // parts gathered, not yet read
  std::vector<DeepCheckPart::Edge> waiting;  // file order
  std::int64_t edges = 0;
  bool finished = false;
};

DanglingEdgeCheck::DanglingEdgeCheck(std::int64_t expected_ids, std::size_t sample)
    : _state(std::make_unique<State>(expected_ids, sample)) {}

DanglingEdgeCheck::~DanglingEdgeCheck() {
  if (!_state) return;
  wipe(_state->carry);
  for (std::string& text : _state->batch) wipe(text);
}

void DanglingEdgeCheck::feed(std::string_view bytes) {
  State& state = *_state;
  if (state.finished) throw StateError("the deep check was already finished");
  while (!bytes.empty()) {
    if (state.carry.size() + bytes.size() < kDeepCheckPart) {
      state.carry.append(bytes);
      return;
    }
    // The part ends at the first line end at or past its size.
    const std::size_t from = state.carry.size() >= kDeepCheckPart ? 0 : kDeepCheckPart - state.carry.size() - 1;
    const std::size_t line_end = bytes.find('\n', from);
    if (line_end == std::string_view::npos) {
      state.carry.append(bytes);
      return;
    }
    state.carry.append(bytes.substr(0, line_end + 1));
    bytes.remove_prefix(line_end + 1);
    std::string part = std::exchange(state.carry, std::string());
    // Room for a part and the piece that ends it, so that the bytes are
    // not copied (and left behind unwiped) as it grows.
    state.carry.reserve(2 * kDeepCheckPart);
    state.take_part(std::move(part));
  }
}

DanglingEdgeReport DanglingEdgeCheck::finish() {
  State& state = *_state;
  if (state.finished) throw StateError("the deep check was already finished");
  state.finished = true;
  if (!state.carry.empty()) state.batch.push_back(std::move(state.carry));
  state.carry = {};
  state.read_batch();
  DanglingEdgeReport report;
  report.edges = state.edges;
  for (DeepCheckPart::Edge& edge : state.waiting) {
    if (state.held.contains(edge.source_print) && state.held.contains(edge.target_print)) continue;
    ++report.dangling;
    if (report.sample.size() < state.sample) report.sample.emplace_back(std::move(edge.source), std::move(edge.target));
  }
  state.waiting = {};
  return report;
}

DanglingEdgeReport _dangling_edges(std::string_view raw, std::size_t sample) {
  DanglingEdgeCheck check(0, sample);
  check.feed(raw);
  return check.finish();
}

namespace {

Json verify_through(const fs::path& in_path, std::optional<std::string_view> passphrase,
                    std::optional<std::string_view> recovery_key, bool deep, ProgressSink* progress,
                    const PassphraseDoor* known) {
  // Only the deep check reads the export's lines, as they are opened; no
  // verify keeps them.
  std::optional<DanglingEdgeCheck> check;
  PayloadReading read_payload;
  if (deep) {
    read_payload = [&](const ContainerFrame& frame, ByteView base_key) {
      const Json& counts = frame.header;
      std::int64_t ids = 0;
      try {
        ids = count_member(counts, "node_count") + count_member(counts, "tombstone_count");
      } catch (const std::exception&) {
        ids = 0;
      }
      check.emplace(ids);
      // The check reads at its own even pace, slower than the opening: a
      // few pieces a stage keep it fed, and more would only wait there.
      OpenedPayload opened = _open_payload_pipelined(frame, base_key, /*keep_raw=*/false, progress,
                                                     header_records(frame.header),
                                                     [&](std::string_view piece) { check->feed(piece); },
                                                     kDeepCheckInFlight);
      interruption_point();
      return opened;
    };
  }
  auto [header, opened] = open_backup(in_path, passphrase, recovery_key, /*keep_raw=*/false, progress, known,
                                      read_payload);

  Json doors = Json::array({"passphrase"});
  if (has_recovery_door(header)) doors.push_back("recovery key");

  Json report = Json::object();
  report["ok"] = true;
  report["node_count"] = count_member(header, "node_count");
  report["edge_count"] = count_member(header, "edge_count");
  report["tombstone_count"] = count_member(header, "tombstone_count");
  std::string engine_version;
  if (header.is_object()) {
    auto it = header.find("engine_version");
    if (it != header.end() && it->is_string()) engine_version = it->get<std::string>();
  }
  report["engine_version"] = engine_version;
  std::error_code ec;
  auto size = fs::file_size(in_path, ec);
  report["bytes"] = ec ? std::int64_t{0} : static_cast<std::int64_t>(size);
  report["doors"] = std::move(doors);
  report["records_read"] = opened.line_ends;

  if (deep) {
    const DanglingEdgeReport found = check->finish();
    if (found.dangling > 0) {
      std::string examples;
      for (const auto& [source, target] : found.sample) {
        if (!examples.empty()) examples += ", ";
        examples += "(" + python_repr(source) + ", " + python_repr(target) + ")";
      }
      throw BackupError(fmt::format(
          "this backup is NOT internally consistent: {} of {} link(s) point at memories the file does not hold "
          "(for example [{}]). That is what a backup taken while the engine was writing looks like -- it "
          "decrypts and checksums perfectly and is still missing pieces. Take a fresh one; do not restore from "
          "this.",
          found.dangling, found.edges, examples));
    }
    report["deep"] = true;
    report["edges_checked"] = found.edges;
    report["dangling_edges"] = found.dangling;
  }
  return report;
}

}  // namespace

Json verify_backup(const fs::path& in_path, std::optional<std::string_view> passphrase,
                   std::optional<std::string_view> recovery_key, bool deep, ProgressSink* progress) {
  return verify_through(in_path, passphrase, recovery_key, deep, progress, nullptr);
}

Json _verify_backup_through(const fs::path& in_path, std::string_view passphrase, const PassphraseDoor& door) {
  return verify_through(in_path, passphrase, std::nullopt, /*deep=*/false, nullptr, &door);
}

}  // namespace vorna
