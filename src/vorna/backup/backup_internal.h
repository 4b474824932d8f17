#pragma once

// The key helpers and the layout step of the backup container, shared by its
// writer, its reader and their tests. Not for other modules.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/json.h"
#include "vorna/base/progress_line.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/security/crypto/key_management.h"

namespace vorna {

inline constexpr std::size_t _KEY_SIZE = 32;
inline constexpr std::size_t _SALT_SIZE = 16;
// HKDF info of the payload key: names the format, its version and the role.
inline constexpr std::string_view _PAYLOAD_INFO = "vorna-backup/v1/payload-key";

// The most a header may ask of Argon2id: four times each cost the writer
// uses (64 MiB, 3 passes, 4 lanes), so a container written with somewhat
// higher costs still opens while a crafted header costs at most 256 MiB and
// a few seconds to refuse.
inline constexpr std::int64_t KDF_COST_MARGIN = 4;
inline constexpr std::int64_t MAX_KDF_MEMORY_COST = KDF_COST_MARGIN * crypto::ARGON2_MEMORY_COST;  // KiB
inline constexpr std::int64_t MAX_KDF_TIME_COST = KDF_COST_MARGIN * crypto::ARGON2_TIME_COST;
inline constexpr std::int64_t MAX_KDF_PARALLELISM = KDF_COST_MARGIN * crypto::ARGON2_PARALLELISM;

// Standard base64 with padding, as ASCII text.
std::string _b64(ByteView raw);

// The bytes of standard base64 text. Characters outside the alphabet (and
// "=") are dropped first. Throws ParseError for a non-ASCII character or
// text that does not decode (wrong padding).
std::string _unb64(std::string_view text);

// {"name": "argon2id", "memory_cost", "time_cost", "parallelism"}: the
// system's current Argon2id costs.
Json _default_argon2_params();

// Argon2id of the passphrase's UTF-8 bytes and `salt`, 32 bytes, with the
// costs of `params` ("memory_cost", "time_cost", "parallelism"). Throws
// BackupError naming a cost outside 1..MAX_KDF_*, MissingKeyError or
// WrongTypeError for a cost that is absent or not an integer, and the
// derivation's KeyDerivationError.
SecureBytes _argon2_key(std::string_view passphrase, ByteView salt, const Json& params);

// RFC 3394 wrap of `key` under `wrapping_key`. Throws crypto::KeyWrapError.
std::string _wrap(ByteView wrapping_key, ByteView key);

// RFC 3394 unwrap. Throws BackupError ("that secret does not open this backup
// (wrong passphrase or recovery key, or the file was altered)") with the
// unwrap error nested when the check fails or the value is malformed.
SecureBytes _unwrap(ByteView wrapping_key, ByteView wrapped);

// HKDF-SHA256 of the base key with `salt` and _PAYLOAD_INFO, 32 bytes.
SecureBytes _payload_key(ByteView base_key, ByteView salt);

// The base key through exactly one door (the recovery door when
// `recovery_key` is non-empty, else the passphrase door). Throws as
// read_backup says for that step.
//
// `known`, when given, is a door this process derived from the same
// passphrase: where the header's Argon2id salt and costs are the ones it
// was derived with, its key stands in for the derivation (which would give
// the same key), and the header's wrapped key is still unwrapped with it.
struct PassphraseDoor;
SecureBytes _recover_base_key(const Json& header, std::optional<std::string_view> passphrase,
                              std::optional<std::string_view> recovery_key, const PassphraseDoor* known = nullptr);

// A container's framing read: its parsed header, the header's bytes (the
// payload's associated data) and the sealed payload, both views into the
// image handed in. Throws BackupError for bad magic (naming `name`), an
// unknown version, a truncated header or a header that is not JSON.
struct ContainerFrame {
  Json header;
  std::string_view header_bytes;
  std::string_view payload;
  // When the payload is read from a file as it is opened rather than held:
  // the descriptor (not owned, open while the frame is used), where the
  // payload starts in it and its length; `payload` is then empty.
  int payload_fd = -1;
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_size = 0;
};
ContainerFrame _read_container_frame(std::string_view image, const std::string& name);

// The raw export a frame's payload seals under `base_key`: decrypted,
// inflated and checked against the header's checksum. Throws BackupError
// ("backup payload could not be read ..." or the checksum refusal).
std::string _open_container_payload(const ContainerFrame& frame, ByteView base_key);

// What _open_payload_pipelined found: the raw export (empty unless kept) and
// the number of its line ends.
struct OpenedPayload {
  std::string raw;
  std::int64_t line_ends = 0;
};

// _open_container_payload on four threads: the payload is decrypted in
// pieces on the calling thread while one worker inflates the pieces opened,
// the next hashes what was inflated, and the last checks it against the
// gzip member's CRC-32 and length and counts its lines, so the four
// overlap. The same refusals in the same order (the payload's tag before
// the inflation's errors, those before the checksum). `keep_raw` false
// keeps nothing of the export. `progress` hears the records inflated (the
// header and footer lines not counted) against `records`, from the last
// thread. With `consume`, the calling thread hands each piece of the
// export to it in order as it is inflated (keeping nothing; the payload is
// then opened on a thread of its own), and what it throws is thrown only
// after the container's own refusals, which still come first (an
// InterruptedError at once). `inflated_in_flight` (0: the default of 32)
// bounds the inflated pieces of a MiB waiting between each two stages: a
// consumer slower than the opening holds that many a stage.
OpenedPayload _open_payload_pipelined(const ContainerFrame& frame, ByteView base_key, bool keep_raw,
                                      ProgressSink* progress = nullptr, std::int64_t records = 0,
                                      const std::function<void(std::string_view)>& consume = {},
                                      std::size_t inflated_in_flight = 0);

// A container's passphrase door made ahead of the container: the Argon2id
// salt and the base key wrapped under the key the passphrase derives with
// it (at the default costs), both raw, and that key.
struct PassphraseDoor {
  std::string kdf_salt;
  std::string wrapped_key;
  SecureBytes door_key;
};

// verify_backup of a container written with `door` (the run that wrote it
// verifying it): the same checks and report, with the door's key standing
// in for the passphrase's derivation where the header asks for the same
// one (see _recover_base_key).
Json _verify_backup_through(const std::filesystem::path& in_path, std::string_view passphrase,
                            const PassphraseDoor& door);

// Derives the door of `passphrase` for `base_key` with a fresh salt (the
// slow step of laying out a container, so it may run beside other work).
PassphraseDoor _passphrase_door(std::string_view passphrase, ByteView base_key);

// Everything a container is made of besides fresh randomness.
struct ContainerInput {
  std::string_view raw_export;
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::int64_t tombstone_count = 0;
  std::string_view engine_version;
  std::string_view passphrase;
  ByteView base_key;
  std::optional<std::string> recovery_door;  // empty text or nothing: no recovery door
  ProgressSink* progress = nullptr;          // told of the records sealed, from the calling thread
  std::optional<std::string> raw_sha256;     // hex SHA-256 of raw_export when already known
  // The gzip member of raw_export at the container's level, as
  // gzip_compress_pieces writes it, when already made.
  std::optional<std::string_view> compressed_export;
  // The passphrase door of `passphrase` for `base_key`, when made already;
  // else it is derived here.
  const PassphraseDoor* passphrase_door = nullptr;
};

// The whole container image: fresh salts and nonce, the header, the sealed
// payload. `edit_header`, when given, changes the header map just before it
// is serialised (tests build containers that lie about themselves with it).
// Throws the primitives' errors.
std::string _lay_out_container(const ContainerInput& input,
                               const std::function<void(Json&)>& edit_header = {});

// The progress of a reader whose parts a later stage works through behind
// it (the container's compression and seal behind the export's read): each
// count the reader reports is told on to `sink` only once every part it
// handed over before that report has passed the later stage, so the rate
// and the time left a progress line makes of them are those of the whole
// pipe, not of a read that runs ahead of it by the parts in flight. A
// stretch's begin is told on at once. Thread-safe: the reader calls
// handed, begin and advance, the later stage passed, one part at a time
// in the order handed. Reports go on to `sink` with no lock of this held.
class _ProgressBehindParts final : public ProgressSink {
 public:
  explicit _ProgressBehindParts(ProgressSink* sink) : _sink(sink) {}
  void begin(std::string_view what, std::int64_t total) override;
  void advance(std::int64_t done) override;
  // A part is handed to the later stage; called before the hand-over.
  void handed();
  // The earliest part handed and not yet passed has passed the later stage.
  void passed();

 private:
  ProgressSink* _sink;
  std::mutex _mutex;
  std::uint64_t _handed = 0;
  std::uint64_t _passed = 0;
  std::deque<std::pair<std::uint64_t, std::int64_t>> _held;  // (parts handed before it, count)
};

}  // namespace vorna
