/*
 * Builds backup containers in memory from small hand-written exports, then checks their layout,
 * the ways to open them and the exact message for each kind of damage. `build` seals an export
 * under a random base key, the fixture writes the image to a temporary directory, and
 * `read_backup` or `verify_backup` opens it again. `seal_frame` leaves out the file framing and
 * the key doors, so that the payload pipeline can be fed damaged gzip data under a valid seal. The
 * dangling-edge check is also run on bare export text. The last container tests measure peak
 * memory and send an interrupt, both of which are state of the whole process.
 */
#include "vorna/backup/backup.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/backup/backup_internal.h"
#include "vorna/base/gzip.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/progress_line.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/symmetric.h"
#include "vorna/storage/encryption.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

constexpr const char* kPassphrase = "correct horse battery staple";
// One message serves a wrong passphrase, a wrong recovery key and an altered wrapped key: in each
// case the unwrapping just fails, which does not tell them apart.
constexpr const char* kWrongSecret =
    "that secret does not open this backup (wrong passphrase or recovery key, or the file was altered)";

// Puts the body between a header and a footer record and ends every line with a newline. An export
// of n body lines so has n + 2 records, which the records_read checks below count on: three lines
// give 5.
std::string export_lines(const std::vector<std::string>& body) {
  std::string out = R"({"record": "header", "format": "vorna-export"})" "\n";
  for (const auto& line : body) out += line + "\n";
  out += R"({"record": "footer"})" "\n";
  return out;
}

// The id is pasted in without JSON escaping, here and in the two helpers below, so it must hold no
// quote or backslash.
std::string node_line(const std::string& id) {
  return R"({"record": "node", "id": ")" + id + R"(", "content": "memory )" + id + R"("})";
}
std::string edge_line(const std::string& source, const std::string& target) {
  return R"({"record": "edge", "source_node": ")" + source + R"(", "target_node": ")" + target + R"("})";
}
// A forgotten memory: there is no content, but the dangling-edge check still counts its id as
// held.
std::string tombstone_line(const std::string& id) {
  return R"({"record": "tombstone", "id": ")" + id + R"(", "forgotten_at": "2026-01-01T00:00:00+00:00"})";
}

// The base key is kept beside the image so that a test can derive the payload key itself, without
// going through a door.
struct Built {
  std::string image;
  SecureBytes base_key;
};

// A container over `raw` with a random base key; with `recovery_raw` also a
// recovery door, wrapped as an encrypted store wraps its data key.
Built build(std::string_view raw, const SecureBytes* recovery_raw = nullptr,
            const std::function<void(Json&)>& edit = {}) {
  Built out{{}, SecureBytes::random(32)};
  ContainerInput input;
  input.raw_export = raw;
  // The counts fit the fixture's `_raw` of two nodes and one edge and stay the same for every
  // other export. Larger ones therefore carry header counts that do not match their contents, and
  // the tests still expect those to open.
  input.node_count = 2;
  input.edge_count = 1;
  input.tombstone_count = 0;
  input.engine_version = "0.1.0";
  input.passphrase = kPassphrase;
  input.base_key = out.base_key;
  // The recovery key wraps the same base key as the passphrase does, so either secret leads to the
  // one payload key. Without it the header's recovery entry is null.
  if (recovery_raw != nullptr) input.recovery_door = _b64(_wrap(*recovery_raw, out.base_key));
  // `edit` changes the header before the payload is sealed against it. An edited header is
  // therefore authentic, and the reader gets as far as the check the test is after.
  out.image = _lay_out_container(input, edit);
  return out;
}

// Reads the four length bytes, highest first, that follow the eight-byte magic and the version
// byte. The cast through unsigned char matters: where char is signed, a byte of 0x80 or more would
// otherwise fill the upper bits with ones.
std::uint32_t header_length(const std::string& image) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(image[i])); };
  return (b(9) << 24) | (b(10) << 16) | (b(11) << 8) | b(12);
}

// The header starts at 13: 8 bytes of magic, 1 of version and 4 of length.
std::string header_text(const std::string& image) { return image.substr(13, header_length(image)); }

class BackupContainerTest : public ::testing::Test {
 protected:
  TempDir _dir;
  const std::string _raw = export_lines({node_line("a"), node_line("b"), edge_line("a", "b")});

  fs::path put(const std::string& name, const std::string& bytes) {
    write_file(_dir / name, bytes);
    return _dir / name;
  }
};

TEST_F(BackupContainerTest, LaysTheFileOutAsFramingSortedAsciiHeaderAndSealedPayload) {
  Built built = build(_raw);
  const std::string& image = built.image;
  ASSERT_EQ(image.substr(0, 8), "VORNABAK");
  EXPECT_EQ(static_cast<int>(image[8]), 1);
  std::string header = header_text(image);
  Json parsed = json_parse(header);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"container_version", "edge_count", "engine_version", "format", "kdf",
                                            "node_count", "payload_salt", "sha256", "tombstone_count",
                                            "wrapped_key_passphrase", "wrapped_key_recovery"}));
  // The raw text is compared as well as the parsed keys, because the header's exact bytes, blanks
  // included, are what the payload is authenticated with.
  EXPECT_THAT(header, StartsWith(R"({"container_version": 1, "edge_count": 1, "engine_version": "0.1.0", )"
                                 R"("format": "vorna-backup", "kdf": {"memory_cost": 65536, "name": "argon2id", )"
                                 R"("parallelism": 4, "salt": ")"));
  EXPECT_THAT(header, HasSubstr(R"(, "wrapped_key_recovery": null})"));
  // Sixteen salt bytes take 24 base64 characters: six groups of up to three bytes, four characters
  // each.
  EXPECT_EQ(parsed["kdf"]["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(parsed["payload_salt"].get<std::string>().size(), 24u);
  // A wrapped key of 40 bytes, the 32 of the base key and 8 added by the wrapping, takes 14 groups
  // and so 56 characters.
  EXPECT_EQ(parsed["wrapped_key_passphrase"].get<std::string>().size(), 56u);
  EXPECT_EQ(parsed["sha256"], sha256_hex(_raw));
  std::size_t payload = image.size() - 13 - header.size();
  // Sealing adds 28 bytes to the compressed export: a 12-byte nonce and a 16-byte tag.
  EXPECT_EQ(payload, 28 + gzip_compress(_raw, 6).size());

  fs::path path = put("a.vornabak", image);
  BackupContents opened = read_backup(path, kPassphrase);
  EXPECT_EQ(opened.raw, _raw);
  EXPECT_EQ(opened.header, parsed);
}

TEST_F(BackupContainerTest, AnExportOfManyPiecesIsSealedAsOneGzipMemberThatOpensToTheSameBytes) {
  std::vector<std::string> body;
  std::string raw;
  // `raw` serves only as a size counter in this loop and is rebuilt with header and footer below.
  // The extra 777 bytes take the export past three full pieces, so the last piece is a partial
  // one.
  for (int i = 0; raw.size() < 3 * GZIP_PIECE_SIZE + 777; ++i) {
    body.push_back(node_line("n" + std::to_string(i)));
    raw += body.back() + "\n";
  }
  raw = export_lines(body);
  Built built = build(raw);
  const std::string header = header_text(built.image);
  const std::string payload = built.image.substr(13 + header.size());
  const Json parsed = json_parse(header);
  // Opens the payload by hand: the key comes from the base key and the header's payload salt, and
  // the header text goes in as the additional authenticated data. The compressed bytes can then be
  // compared before they are inflated.
  SecureBytes key = _payload_key(built.base_key, _unb64(parsed["payload_salt"].get<std::string>()));
  const std::string compressed = crypto::decrypt_aes_gcm(payload, key, ByteView(header)).copy_to_string();
  // The payload is the one member that compressing the export in pieces
  // gives, whatever the number of workers.
  std::string expected;
  // A single worker gives the reference bytes, to which the container's own compression must be
  // identical.
  gzip_compress_pieces(raw, 6, 1, [&](std::string_view piece) { expected.append(piece); });
  EXPECT_EQ(compressed, expected);
  EXPECT_EQ(gzip_decompress(compressed), raw);
  EXPECT_EQ(parsed["sha256"], sha256_hex(raw));
  EXPECT_EQ(read_backup(put("many.vornabak", built.image), kPassphrase).raw, raw);
}

TEST_F(BackupContainerTest, TwoContainersOfOneExportDifferAndBothOpen) {
  Built first = build(_raw);
  Built second = build(_raw);
  EXPECT_NE(first.image, second.image);
  // The random salt makes one passphrase derive a different wrapping key for each container.
  EXPECT_NE(json_parse(header_text(first.image))["kdf"]["salt"], json_parse(header_text(second.image))["kdf"]["salt"]);
  EXPECT_EQ(read_backup(put("1.vornabak", first.image), kPassphrase).raw, _raw);
  EXPECT_EQ(read_backup(put("2.vornabak", second.image), kPassphrase).raw, _raw);
}

TEST_F(BackupContainerTest, RefusesEveryDamagedFileWithItsOwnMessage) {
  const std::string good = build(_raw).image;
  const std::size_t h = header_length(good);
  // Each helper damages a fresh copy of `good`, so the cases do not build on one another.
  auto with_byte = [&](std::size_t at, char value) {
    std::string out = good;
    out[at] = value;
    return out;
  };
  // The inverse of `header_length`: writes the length with the highest byte first and leaves the
  // header itself as it was.
  auto with_length = [&](std::uint32_t length) {
    std::string out = good;
    out[9] = static_cast<char>(length >> 24);
    out[10] = static_cast<char>(length >> 16);
    out[11] = static_cast<char>(length >> 8);
    out[12] = static_cast<char>(length);
    return out;
  };
  std::string header = header_text(good);
  std::string recount = good;  // "edge_count": 1 -> 7, still valid JSON
  // The digit stands 14 characters into the text searched for: 12 for the quoted name, then the
  // colon and the blank. Swapping one digit for another keeps the header's length and its JSON
  // valid, so only the payload's authentication can notice.
  recount[13 + header.find("\"edge_count\": 1") + 14] = '7';
  Json door_edit = json_parse(header);
  std::string altered_door = good;
  {
    std::string wrapped = _unb64(door_edit["wrapped_key_passphrase"].get<std::string>());
    // One flipped bit keeps the wrapped key's size, so its base64 text has the old length and the
    // length field stays right. The door must fail before the payload is tried, which is why this
    // row expects the wrong-secret message and not the payload one.
    wrapped[5] = static_cast<char>(wrapped[5] ^ 0x01);
    std::string text = _b64(wrapped);
    std::string old_text = door_edit["wrapped_key_passphrase"].get<std::string>();
    altered_door.replace(13 + header.find(old_text), old_text.size(), text);
  }
  // Written through `edit`, so the payload authenticates and inflates; what is left to refuse the
  // file is the comparison of digests.
  std::string lying_checksum =
      build(_raw, nullptr, [](Json& hdr) { hdr["sha256"] = std::string(64, '0'); }).image;
  std::string no_checksum = build(_raw, nullptr, [](Json& hdr) { hdr.erase("sha256"); }).image;
  // 4 * 1024 * 1024 KiB is 4 GiB, above the accepted 262144 KiB. The door was wrapped at the
  // normal costs, so a derivation at these would end in the wrong-secret message; the range
  // message shows that the limits are checked beforehand. The three cost edits below work the same
  // way.
  std::string huge_memory =
      build(_raw, nullptr, [](Json& hdr) { hdr["kdf"]["memory_cost"] = 4 * 1024 * 1024; }).image;
  std::string many_passes = build(_raw, nullptr, [](Json& hdr) { hdr["kdf"]["time_cost"] = 64; }).image;
  std::string no_lanes = build(_raw, nullptr, [](Json& hdr) { hdr["kdf"]["parallelism"] = 0; }).image;
  std::string many_lanes = build(_raw, nullptr, [](Json& hdr) { hdr["kdf"]["parallelism"] = 64; }).image;

  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
  };
  const std::string path_text = (_dir / "case.vornabak").string();
  // A few sizes worked out: 11 bytes end two bytes into the four-byte length; 13 + h + 20 leaves a
  // payload of 20 bytes, under the 28 that sealing adds by itself; a length of 0 gives an empty
  // header, which fails as JSON and not as a truncation.
  const std::vector<Case> kCases = {
      {"an export file", gzip_compress(_raw, 9),
       path_text + " is not a Vorna backup (bad magic). A `vorna export` file is restored with `vorna import`."},
      {"shorter than the magic", "VORNA",
       path_text + " is not a Vorna backup (bad magic). A `vorna export` file is restored with `vorna import`."},
      {"version 2", with_byte(8, 2), "backup container version 2 is not one this tool reads (reads 1)"},
      {"ends inside the length field", good.substr(0, 11), "backup file is truncated (header incomplete)"},
      {"header length 0", with_length(0), "backup header is not valid JSON: ", true},
      {"header length beyond the file", with_length(static_cast<std::uint32_t>(good.size())),
       "backup file is truncated (header incomplete)"},
      {"cut inside the header", good.substr(0, 13 + h / 2), "backup file is truncated (header incomplete)"},
      {"cut inside the payload", good.substr(0, good.size() - 10),
       "backup payload could not be read (truncated or altered): Decryption failed: authentication error"},
      {"payload under 28 bytes", good.substr(0, 13 + h + 20),
       "backup payload could not be read (truncated or altered): Ciphertext too short: minimum 28 bytes, got 20"},
      {"a header count changed", recount,
       "backup payload could not be read (truncated or altered): Decryption failed: authentication error"},
      {"an altered passphrase door", altered_door, kWrongSecret},
      {"a checksum that does not match", lying_checksum,
       "backup contents do not match their own checksum; nothing was restored"},
      {"no checksum", no_checksum, "backup contents do not match their own checksum; nothing was restored"},
      {"a 4 GiB memory cost", huge_memory,
       "backup header asks for an Argon2id memory_cost of 4194304; this tool accepts 1 to 262144"},
      {"too many passes", many_passes, "backup header asks for an Argon2id time_cost of 64; this tool accepts 1 to 12"},
      {"no lanes", no_lanes, "backup header asks for an Argon2id parallelism of 0; this tool accepts 1 to 16"},
      {"too many lanes", many_lanes, "backup header asks for an Argon2id parallelism of 64; this tool accepts 1 to 16"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path path = put("case.vornabak", c.bytes);
    try {
      read_backup(path, kPassphrase);
      // Reached only when the damaged file opened without an error.
      ADD_FAILURE() << "opened";
    } catch (const BackupError& error) {
      if (c.prefix_only) {
        EXPECT_THAT(error.what(), StartsWith(c.message));
      } else {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
    // Reading never writes: the case file is the only file in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(_dir.path()), fs::directory_iterator()), 1);
  }
}

// A frame whose payload seals `payload` (any bytes) under `base_key`, with
// `raw`'s digest in its header; `flip_tag` alters the payload's tag.
struct SealedFrame {
  // The bytes are kept as they were sealed, since the payload opens only against exactly these;
  // `frame` parses them again for the fields.
  std::string header_bytes;
  std::string payload;
  ContainerFrame frame() const { return {json_parse(header_bytes), header_bytes, payload}; }
};

// `raw` is used for the digest alone and need not be what `payload` holds, which lets a case pair
// a payload with another export's digest.
SealedFrame seal_frame(const std::string& payload, const std::string& raw, ByteView base_key, bool flip_tag = false) {
  const std::string salt(_SALT_SIZE, 's');
  // Only the two fields that opening a payload needs; there is no door, because the tests pass the
  // base key directly.
  Json header = Json::object();
  header["payload_salt"] = _b64(salt);
  header["sha256"] = sha256_hex(raw);
  SealedFrame out;
  out.header_bytes = json_dump(header);
  out.payload = crypto::encrypt_aes_gcm(payload, _payload_key(base_key, salt), ByteView(out.header_bytes));
  // The tag lies at the end of the sealed bytes, so changing the last one leaves the compressed
  // data as it was and breaks only the authentication.
  if (flip_tag) out.payload.back() = static_cast<char>(out.payload.back() ^ 1);
  return out;
}

// Keeps the largest count seen, under a lock, so that neither reports from several threads nor
// their order matter. The starting value of -1 tells a sink that was not called from one that was
// told 0.
class CountingSink final : public ProgressSink {
 public:
  void begin(std::string_view, std::int64_t total) override { _total = total; }
  void advance(std::int64_t done) override {
    std::lock_guard lock(_mutex);
    _most = std::max(_most, done);
  }
  std::int64_t _total = -1;
  std::int64_t _most = -1;
  std::mutex _mutex;
};

// The payload is opened, inflated and hashed on three threads: the refusals
// stay those of opening it whole, the tag's first, and what is kept or
// counted does not depend on how the pieces fall.
TEST(PipelinedPayloadTest, OpensAsTheWholeOpeningDoesAndRefusesInTheSameOrder) {
  std::string raw = R"({"record": "header"})" "\n";
  // At 3.5 million bytes the export runs over three inflated pieces of 1 MiB, so line counting and
  // hashing have to carry over their borders.
  for (int i = 0; raw.size() < 3'500'000; ++i) raw += node_line("n" + std::to_string(i)) + "\n";
  raw += R"({"record": "footer"})" "\n";
  const std::int64_t lines = std::count(raw.begin(), raw.end(), '\n');
  const SecureBytes key = SecureBytes::random(32);
  const std::string packed = gzip_compress(raw, 6);
  const std::string prefix = "backup payload could not be read (truncated or altered): ";
  struct Case {
    const char* name;
    SealedFrame sealed;
    std::string message;  // empty: opens
  };
  // A byte of a gzip member's eight-byte trailer (its CRC-32, then its
  // length) changed; `from_end` counts back from the member's end.
  auto with_trailer_byte_off = [](std::string member, std::size_t from_end) {
    // Counting from the end, 8 to 5 hit the CRC-32 and 4 to 1 the length: 8 changes the first CRC
    // byte, 1 the last length byte.
    member[member.size() - from_end] ^= 0x01;
    return member;
  };
  // The member with a header check (FHCRC): the low half of the CRC-32 of
  // the ten header bytes after them, `off` changing it.
  auto with_header_check = [](const std::string& member, bool off) {
    std::string header = member.substr(0, 10);
    // The flag goes in before the sum is taken, because the header check covers the flag byte as
    // well.
    header[3] = static_cast<char>(header[3] | 0x02);
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char byte : header) {
      crc ^= byte;
      // CRC-32 one bit at a time. The subtraction from 0 gives a mask of all ones when the low bit
      // is set and 0 otherwise, so the polynomial is applied only in the first case.
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    // Changing the lowest bit is enough, since it lies in the half of the sum that is stored.
    crc = ~crc ^ (off ? 1u : 0u);
    // Gzip stores its numbers lowest byte first.
    header.push_back(static_cast<char>(crc & 0xff));
    header.push_back(static_cast<char>((crc >> 8) & 0xff));
    // The compressed data follows directly. This needs a member with the plain ten-byte header,
    // without a name or other optional fields.
    return header + member.substr(10);
  };
  // The first member ends exactly at the end of an inflated piece.
  const std::string first_piece = raw.substr(0, 1 << 20);
  const std::string first_member = gzip_compress(first_piece, 6);
  const std::string second_member = gzip_compress(raw.substr(first_piece.size()), 6);
  const std::string damaged = prefix + "gzip stream is damaged: ";
  // Where a payload has two faults, the first in stream order is reported: a 1000-byte member with
  // a bad CRC-32 comes before a second one cut to 64 bytes, and the refusal names the CRC. An
  // altered tag outranks both, even when the data under it is cut or no gzip at all. The last case
  // adds one blank before hashing, so that only the digest is wrong.
  const Case cases[] = {
      {"a sound payload", seal_frame(packed, raw, key), ""},
      {"a member whose CRC-32 is off", seal_frame(with_trailer_byte_off(packed, 8), raw, key),
       damaged + "incorrect data check"},
      {"a member whose length is off", seal_frame(with_trailer_byte_off(packed, 1), raw, key),
       damaged + "incorrect length check"},
      {"two members, the first one piece long", seal_frame(first_member + second_member, raw, key), ""},
      {"two members, the first one piece long with its CRC-32 off",
       seal_frame(with_trailer_byte_off(first_member, 5) + second_member, raw, key), damaged + "incorrect data check"},
      {"two members, the second's CRC-32 off",
       seal_frame(first_member + with_trailer_byte_off(second_member, 6), raw, key), damaged + "incorrect data check"},
      {"a member whose CRC-32 is off before one that is cut",
       seal_frame(with_trailer_byte_off(gzip_compress(raw.substr(0, 1000), 6), 7) +
                      second_member.substr(0, 64),
                  raw, key),
       damaged + "incorrect data check"},
      {"a member with a header check", seal_frame(with_header_check(packed, false), raw, key), ""},
      {"a member whose header check is off", seal_frame(with_header_check(packed, true), raw, key),
       damaged + "header crc mismatch"},
      {"a member with a header check and its CRC-32 off",
       seal_frame(with_header_check(with_trailer_byte_off(packed, 8), false), raw, key),
       damaged + "incorrect data check"},
      {"two gzip members", seal_frame(gzip_compress(raw.substr(0, 1000), 9) + gzip_compress(raw.substr(1000), 1), raw, key), ""},
      {"not gzip", seal_frame(raw, raw, key), prefix + "gzip stream is damaged: incorrect header check"},
      {"a cut gzip stream", seal_frame(packed.substr(0, packed.size() / 2), raw, key), prefix + "gzip stream is truncated"},
      {"a cut gzip stream under an altered tag", seal_frame(packed.substr(0, packed.size() / 2), raw, key, true),
       prefix + "Decryption failed: authentication error"},
      {"not gzip under an altered tag", seal_frame(raw, raw, key, true), prefix + "Decryption failed: authentication error"},
      {"another export's digest", seal_frame(packed, raw + " ", key),
       "backup contents do not match their own checksum; nothing was restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ContainerFrame frame = c.sealed.frame();
    // Without `keep` the export is checked and counted but not returned, and the refusals must be
    // the same either way.
    for (bool keep : {true, false}) {
      CountingSink sink;
      try {
        // The expected total leaves out the header and footer lines, while `line_ends` counts them
        // too.
        const OpenedPayload opened = _open_payload_pipelined(frame, key, keep, &sink, lines - 2);
        // An opening that succeeds where a refusal was expected fails here, because the message is
        // not empty.
        EXPECT_EQ(c.message, "");
        EXPECT_EQ(opened.raw, keep ? raw : std::string());
        EXPECT_EQ(opened.line_ends, lines);
        EXPECT_EQ(sink._total, lines - 2);
        // At least, not exactly: the count reported may take in the header and footer lines as
        // well.
        EXPECT_GE(sink._most, lines - 2);
      } catch (const BackupError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
      // The whole opening, as read_backup had it, refuses alike.
      try {
        EXPECT_EQ(_open_container_payload(frame, key), raw);
        EXPECT_EQ(c.message, "");
      } catch (const BackupError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
}

// The records read are the line ends of the export, counted whatever bytes
// sit beside them and wherever the pieces fall.
TEST(PipelinedPayloadTest, CountsEveryLineEndWhateverBytesSitBesideIt) {
  std::string every_byte;
  // Each round adds 768 bytes, a multiple of eight, and `shift` line ends before them. The offsets
  // add up to 0, 1, 3, 6, 10, 15, 21 and 28, which modulo eight are 0, 1, 3, 6, 2, 7, 5 and 4.
  // Every triple below so falls at each place in an eight-byte word.
  for (int shift = 0; shift < 9; ++shift) {
    every_byte += std::string(static_cast<std::size_t>(shift), '\n');
    for (int b = 0; b < 256; ++b) {
      every_byte.push_back(static_cast<char>(b));
      every_byte.push_back('\n');
      // The byte after the line end has its high bit flipped against the one before, so a line end
      // is seen with different neighbours on its two sides.
      every_byte.push_back(static_cast<char>(b ^ 0x80));
    }
  }
  // Pseudo-random bytes (so they do not pack like a bomb), over two pieces
  // long: line ends among the byte values that lie nearest them, or none.
  std::uint32_t state = 12345;
  auto next = [&state] {
    // A linear congruential generator that relies on unsigned wrap-around. The upper half is
    // returned because the low bits of such a generator repeat after short periods. The fixed
    // start gives the same bytes in every run.
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  // The line end itself, the values one above and one below it, the same value with the high bit
  // set, its low seven bits inverted, and zero: bytes that a count working on whole words could
  // take for a line end.
  const char near[] = {'\n', '\x0b', '\x09', '\x8a', '\x0a' ^ '\x7f', '\0'};
  std::string mixed;
  std::string none;
  while (mixed.size() < 2'500'000) {
    mixed.push_back(near[next() % sizeof(near)]);
    // The values run from 0x0b to 0xd2, so 0x0a cannot occur and the expected count is 0.
    none.push_back(static_cast<char>('\x0b' + next() % 200));
  }
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"every byte value before and after a line end, at every place in a word", every_byte},
      {"nothing but line ends", std::string(50'000, '\n')},
      {"no line end", none},
      {"a line end last, after a length no multiple of eight", std::string(13, 'a') + "\n"},
      {"line ends among their neighbouring byte values, across pieces", mixed},
      {"one byte", "\n"},
  };
  const SecureBytes key = SecureBytes::random(32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SealedFrame sealed = seal_frame(gzip_compress(c.raw, 6), c.raw, key);
    const OpenedPayload opened = _open_payload_pipelined(sealed.frame(), key, /*keep_raw=*/true);
    // A plain byte-by-byte count is the reference for the pipeline's own.
    EXPECT_EQ(opened.line_ends, std::count(c.raw.begin(), c.raw.end(), '\n'));
    EXPECT_EQ(opened.raw, c.raw);
  }
}

// The run that wrote a container verifies it through the door it derived:
// its key stands in for the passphrase's derivation only where the header
// asks for the same salt and costs, and the header's wrapped key is still
// what opens.
TEST(KnownDoorTest, StandsInForTheDerivationOnlyWhereTheHeaderAsksForTheSameOne) {
  const SecureBytes base = SecureBytes::random(32);
  const PassphraseDoor door = _passphrase_door(kPassphrase, base);
  ContainerInput input;
  const std::string raw = "{\"record\": \"header\"}\n";
  input.raw_export = raw;
  input.passphrase = kPassphrase;
  input.base_key = base;
  // With the door handed in, the container is laid out with the salt and wrapped key already
  // derived above, so the header asks for just this derivation.
  input.passphrase_door = &door;
  const std::string image = _lay_out_container(input);
  const Json header = _read_container_frame(image, "c.vornabak").header;
  // The same door at dearer costs: the same salt, a key derived with them.
  Json dearer = header;
  dearer["kdf"]["time_cost"] = crypto::ARGON2_TIME_COST + 1;
  // The base key is wrapped again under a key derived at the higher cost. Using the known door's
  // key here would fail, so this header opens only if the passphrase is really derived anew.
  dearer["wrapped_key_passphrase"] = _b64(_wrap(_argon2_key(kPassphrase, door.kdf_salt, dearer["kdf"]), base));
  // Its salt and costs match the header but its key is random. That the case fails to open proves
  // that the known key was used in place of the derivation.
  const PassphraseDoor another_key{door.kdf_salt, door.wrapped_key, SecureBytes::random(32)};
  // The other salt must make this door be ignored; its random key then does no harm and the
  // passphrase opens the container.
  const PassphraseDoor another_salt{std::string(16, 'x'), door.wrapped_key, SecureBytes::random(32)};
  struct Case {
    const char* name;
    // A reference, so `header` and `dearer` have to live as long as the cases do.
    const Json& header;
    const PassphraseDoor* known;
    bool opens;
  };
  const Case cases[] = {
      {"the door derived for it", header, &door, true},
      {"no door known", header, nullptr, true},
      {"a door of its salt and costs with another key", header, &another_key, false},
      {"a door of another salt", header, &another_salt, true},
      {"a header that asks for dearer costs", dearer, &door, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const SecureBytes opened = _recover_base_key(c.header, std::string_view(kPassphrase), std::nullopt, c.known);
      EXPECT_TRUE(c.opens);
      EXPECT_EQ(opened.view().str(), base.view().str());
    } catch (const BackupError& error) {
      EXPECT_FALSE(c.opens);
      EXPECT_THAT(error.what(), ::testing::HasSubstr("that secret does not open this backup"));
    }
  }
}

// A missing file has an error type of its own, so a caller can tell it from a file that is there
// but damaged.
TEST_F(BackupContainerTest, AMissingFileIsReportedAsTheSystemWordsIt) {
  try {
    read_backup(_dir / "absent.vornabak", kPassphrase);
    ADD_FAILURE() << "opened";
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "[Errno 2] No such file or directory: '" + (_dir / "absent.vornabak").string() + "'");
  }
}

TEST_F(BackupContainerTest, OpensThroughExactlyOneDoor) {
  auto [recovery_raw, recovery_display] = storage::StorageEncryptionManager::generate_recovery_key();
  auto [other_raw, other_display] = storage::StorageEncryptionManager::generate_recovery_key();
  fs::path with_door = put("enc.vornabak", build(_raw, &recovery_raw).image);
  fs::path plain = put("plain.vornabak", build(_raw).image);

  // A key as someone might type it from paper, in lower case and with blanks for the hyphens, must
  // open the same door.
  std::string typed = ascii_lower(recovery_display);
  std::replace(typed.begin(), typed.end(), '-', ' ');
  EXPECT_EQ(read_backup(with_door, std::nullopt, typed).raw, _raw);
  EXPECT_EQ(read_backup(with_door, kPassphrase).raw, _raw);

  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> passphrase;
    std::optional<std::string> recovery;
    std::string message;
  };
  const std::string no_door =
      "this backup carries no recovery-key door (it was taken from a store that was not encrypted); open it with "
      "the passphrase";
  const std::string needs =
      "opening a backup needs your passphrase (VORNA_STORAGE_PASSWORD) or your recovery key (VORNA_RECOVERY_KEY)";
  // The first row shows that a given recovery key decides the door: when it is wrong, the right
  // passphrase beside it is not tried. The third does the same for a container without that door.
  // Two empty secrets are treated like none at all.
  const std::vector<Case> kCases = {
      {"wrong recovery key beside the right passphrase", with_door, kPassphrase, other_display, kWrongSecret},
      {"wrong passphrase", with_door, "not it", std::nullopt, kWrongSecret},
      {"recovery key on a plain store's container", plain, kPassphrase, recovery_display, no_door},
      {"neither secret", plain, std::nullopt, std::nullopt, needs},
      {"both secrets empty", with_door, "", "", needs},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The views point into the strings of `c`, which outlive the call. A secret that is absent
    // stays nullopt, which is not the same input as an empty one.
    std::optional<std::string_view> passphrase, recovery;
    if (c.passphrase) passphrase = *c.passphrase;
    if (c.recovery) recovery = *c.recovery;
    try {
      read_backup(c.path, passphrase, recovery);
      ADD_FAILURE() << "opened";
    } catch (const BackupError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // A malformed key is reported by the storage encryption code as an error of its own type, unlike
  // the well-formed but wrong key above.
  EXPECT_THROW(read_backup(with_door, std::nullopt, "AAAA-BBBB"), storage::StorageEncryptionError);
}

TEST_F(BackupContainerTest, VerifyReportsTheHeaderAndTheDoorsOnOffer) {
  auto [recovery_raw, recovery_display] = storage::StorageEncryptionManager::generate_recovery_key();
  fs::path path = put("enc.vornabak", build(_raw, &recovery_raw).image);
  Json report = verify_backup(path, std::nullopt, recovery_display);
  // Both doors are listed although only the recovery key was used, since the report tells what the
  // file offers. The 5 records are header, two nodes, one edge and footer. Doubled braces stand
  // for single ones in the format string.
  EXPECT_EQ(json_dump(report),
            fmt::format(R"({{"ok": true, "node_count": 2, "edge_count": 1, "tombstone_count": 0, )"
                        R"("engine_version": "0.1.0", "bytes": {}, "doors": ["passphrase", "recovery key"], )"
                        R"("records_read": 5}})",
                        fs::file_size(path)));
  // The last argument asks for the deep check, which adds the three fields read below to the
  // report.
  Json plain = verify_backup(put("plain.vornabak", build(_raw).image), kPassphrase, std::nullopt, true);
  EXPECT_EQ(plain["doors"], Json::array({"passphrase"}));
  EXPECT_EQ(plain["deep"], true);
  EXPECT_EQ(plain["edges_checked"], 1);
  EXPECT_EQ(plain["dangling_edges"], 0);
}

TEST(DanglingEdgesTest, CountsEdgesToMemoriesTheFileDoesNotHold) {
  std::vector<std::string> body = {edge_line("a", "gone1")};  // an edge may precede its nodes
  body.push_back(node_line("a"));
  body.push_back(node_line("b"));
  body.push_back(tombstone_line("t"));
  body.push_back(edge_line("a", "b"));
  body.push_back(edge_line("b", "t"));  // a forgotten memory counts as held
  body.push_back(edge_line("a", "a"));
  // Six edges whose source is missing: an edge dangles when either of its ends is not held.
  for (int i = 2; i <= 7; ++i) body.push_back(edge_line("x" + std::to_string(i), "b"));
  // Text that is not JSON, a blank line and a JSON array: none is a record with a kind, and the
  // check passes over them without failing.
  body.push_back("not json at all");
  body.push_back("   ");
  body.push_back("[1, 2]");
  std::string raw = export_lines(body);
  DanglingEdgeReport report = _dangling_edges(raw);
  // Four edges written one by one and the six of the loop make 10. Dangling are the one to gone1
  // and the six from x2 to x7, so 7.
  EXPECT_EQ(report.edges, 10);
  EXPECT_EQ(report.dangling, 7);
  // Five is the default sample size: gone1 and then x2 to x5, in file order.
  ASSERT_EQ(report.sample.size(), 5u);
  EXPECT_EQ(report.sample[0].second, "gone1");
  EXPECT_EQ(report.sample[4].first, "x5");
  EXPECT_EQ(_dangling_edges(raw, 2).sample.size(), 2u);
}

// A large export is read in parts on several threads: an id held in one
// part answers an edge in another, before or after it, and the sample is
// the first dangling edges in file order whichever parts hold them.
TEST(DanglingEdgesTest, AnExportOfManyPartsIsCheckedAsOneWhole) {
  // The first edge names an id that appears only in the tombstone near the end, so it can be
  // settled only after the last part has been read.
  std::vector<std::string> body = {edge_line("n0", "late")};
  std::vector<std::string> gone;
  for (int i = 0; i < 80000; ++i) {
    const std::string id = "n" + std::to_string(i);
    body.push_back(node_line(id));
    // True for 0, 9000 and so on up to 72000: nine times, each adding one dangling edge and one
    // sound one.
    if (i % 9000 == 0) {
      gone.push_back("gone" + std::to_string(i));
      body.push_back(edge_line(id, gone.back()));
      // From 0 the source is node 20000, further on; from 63000 it is 83000 modulo 80000, node
      // 3000, far back. The ids so have to be matched between parts in both directions.
      body.push_back(edge_line("n" + std::to_string((i + 20000) % 80000), id));  // a node further on, or back
    }
  }
  body.push_back(R"({"record": "edge", "source_node": "n1", "target_node": 7})");  // 7 is not "n7" nor "7"
  body.push_back(node_line("7"));
  body.push_back(tombstone_line("late"));
  const std::string raw = export_lines(body);
  // A precondition, not a result: a smaller export might not be split into parts, and the test
  // would then show nothing about them.
  ASSERT_GT(raw.size(), std::size_t{4} << 20);
  // The two single edges and two for each of the nine steps: 20.
  const std::int64_t edges = 2 + 2 * static_cast<std::int64_t>(gone.size());
  for (std::size_t sample : {std::size_t{0}, std::size_t{2}, std::size_t{5}, std::size_t{40}}) {
    SCOPED_TRACE("a sample of " + std::to_string(sample));
    const DanglingEdgeReport report = _dangling_edges(raw, sample);
    EXPECT_EQ(report.edges, edges);
    // The nine gone ids and the edge to the number 7, which the node with the text id "7" does not
    // satisfy.
    EXPECT_EQ(report.dangling, static_cast<std::int64_t>(gone.size()) + 1);
    std::vector<std::pair<Json, Json>> expected;
    for (std::size_t k = 0; k < gone.size(); ++k) expected.emplace_back("n" + std::to_string(k * 9000), gone[k]);
    // The sample keeps the target as the number it was in the file.
    expected.emplace_back("n1", 7);
    // Cut to the smaller of the two sizes, so a sample of 40 expects the ten edges there are,
    // without padding.
    expected.resize(std::min(expected.size(), sample));
    EXPECT_EQ(report.sample, expected);
  }
}

TEST_F(BackupContainerTest, ADeepVerifyRefusesAFileWithDanglingLinks) {
  // The same edge appears twice on purpose: links are counted one by one, so these three and the
  // seven below make the 10 in the message.
  std::vector<std::string> body = {node_line("a"), node_line("b"), edge_line("a", "b"), edge_line("a", "b"),
                                   edge_line("b", "a")};
  for (int i = 1; i <= 7; ++i) body.push_back(edge_line("a", "m" + std::to_string(i)));
  std::string raw = export_lines(body);
  fs::path path = put("d.vornabak", build(raw).image);
  // Twelve body lines plus header and footer are 14 records. The plain verify accepts the file,
  // because it does not look at where the links lead.
  EXPECT_EQ(verify_backup(path, kPassphrase)["records_read"], static_cast<int>(body.size()) + 2);
  try {
    verify_backup(path, kPassphrase, std::nullopt, true);
    ADD_FAILURE() << "verified";
  } catch (const BackupError& error) {
    // Seven links dangle, but the message shows only the first five.
    EXPECT_EQ(std::string(error.what()),
              "this backup is NOT internally consistent: 7 of 10 link(s) point at memories the file does not hold "
              "(for example [('a', 'm1'), ('a', 'm2'), ('a', 'm3'), ('a', 'm4'), ('a', 'm5')]). That is what a "
              "backup taken while the engine was writing looks like -- it decrypts and checksums perfectly and is "
              "still missing pieces. Take a fresh one; do not restore from this.");
  }
}

// The deep check reads the export as it is opened: a damaged container
// gets the refusal the plain verify gives, and a sound one with links to
// memories it does not hold only the deep one refuses.
TEST_F(BackupContainerTest, ADeepVerifyRefusesWhatThePlainOneRefusesAndDanglingLinksBeside) {
  std::vector<std::string> body;
  for (int i = 0; i < 30000; ++i) body.push_back(node_line("n" + std::to_string(i)));
  body.push_back(edge_line("n1", "n29999"));
  body.push_back(edge_line("n2", "gone"));
  const std::string raw = export_lines(body);
  const std::string sound = build(raw).image;
  // The header takes only a few hundred bytes, so the middle of this file lies well inside the
  // payload.
  std::string altered = sound;
  altered[altered.size() / 2] ^= 0x20;
  // A hundred bytes take away the whole tag and some of the sealed data.
  const std::string cut = sound.substr(0, sound.size() - 100);
  const std::string wrong_sum = build(raw, nullptr, [](Json& header) { header["sha256"] = std::string(64, '0'); }).image;
  const std::string payload_refusal = "backup payload could not be read (truncated or altered): ";
  const std::string dangling =
      "this backup is NOT internally consistent: 1 of 2 link(s) point at memories the file does not hold (for "
      "example [('n2', 'gone')]). That is what a backup taken while the engine was writing looks like -- it "
      "decrypts and checksums perfectly and is still missing pieces. Take a fresh one; do not restore from this.";
  struct Case {
    const char* name;
    // Refers to the images above without copying them, so they must outlive the cases.
    const std::string& image;
    std::string plain;  // what the plain verify says: empty when it verifies
    std::string deep;   // the start of what the deep one says
  };
  const Case cases[] = {
      {"a sound container with a dangling link", sound, "", dangling},
      {"a byte of the payload altered", altered, payload_refusal, payload_refusal},
      {"the file cut short", cut, payload_refusal, payload_refusal},
      {"a checksum the contents do not match", wrong_sum,
       "backup contents do not match their own checksum; nothing was restored",
       "backup contents do not match their own checksum; nothing was restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = put("case.vornabak", c.image);
    std::string plain_said;
    try {
      const Json report = verify_backup(path, kPassphrase);
      EXPECT_EQ(report["records_read"], static_cast<int>(body.size()) + 2);
    } catch (const BackupError& error) {
      plain_said = error.what();
    }
    EXPECT_THAT(plain_said, StartsWith(c.plain));
    // Every text starts with an empty prefix, so the check above proves nothing for the sound
    // container; this one makes sure that it raised no error.
    EXPECT_EQ(plain_said.empty(), c.plain.empty());
    try {
      verify_backup(path, kPassphrase, std::nullopt, /*deep=*/true);
      ADD_FAILURE() << "verified";
    } catch (const BackupError& error) {
      EXPECT_THAT(std::string(error.what()), StartsWith(c.deep));
      if (!c.plain.empty()) {
        // Where both refuse, the whole message must agree, not only its beginning: damage is
        // reported before any finding about links, which could rest on altered data.
        EXPECT_EQ(std::string(error.what()), plain_said);
      }
    }
  }
}

// A KiB figure of this process's /proc status (VmRSS, VmHWM); 0 where it
// cannot be read.
std::int64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start of the line. The conversion
    // then skips the blanks and stops before the unit. `key` has to include the colon, or the
    // number would not come next.
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return 0;
}

// Starts the peak resident bytes (VmHWM) afresh from what is resident now;
// whether the system let it.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  // On Linux, writing 5 to this file sets the peak back to the present resident size.
  clear << "5";
  clear.close();
  // Closing comes first, because a write that the system refuses may show only when the buffer is
  // flushed. The figures are also compared, with 1024 KiB of slack as they are read at different
  // moments, in case the write is accepted without effect.
  return clear.good() && status_kib("VmHWM:") <= status_kib("VmRSS:") + 1024;
}

// The growth of the peak resident bytes over what was resident before `run`.
std::int64_t peak_growth_kib(const std::function<void()>& run) {
  // -1 means that nothing was measured and `run` was not called; the caller must test for it
  // before comparing.
  if (!reset_peak()) return -1;
  const std::int64_t before = status_kib("VmRSS:");
  run();
  return status_kib("VmHWM:") - before;
}

// The deep check reads each part of the export as it is opened and keeps
// no more of it than the plain verify does: a container of a 200 MB export
// (few memories, long texts) is checked deeply within what the plain
// verify of it needs, and far below the export's size.
TEST_F(BackupContainerTest, ADeepVerifyHoldsNoMoreOfTheExportThanThePlainOne) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident bytes under a sanitizer's shadow memory say nothing of the verify's own";
#endif
  fs::path path;
  std::int64_t raw_kib = 0;
  {
    // The lines and the whole export go out of scope with this block, before the first
    // measurement, so the test does not hold 200 MB of its own while the verify is measured.
    std::vector<std::string> body;
    // Each text partly random, so that the export deflates about as a real
    // one does and well within the ratio a container may honestly hold.
    const std::string filler(1800, 'w');
    // A shift-and-xor generator with a fixed start that is not zero; from zero it would stay at
    // zero. Each text gets 256 random hex digits before its 1800 repeated letters, about 2 KB for
    // each of the 100000 memories.
    std::uint64_t state = 88172645463325252ULL;
    for (int i = 0; i < 100000; ++i) {
      std::string noise;
      for (int k = 0; k < 256; ++k) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        noise.push_back("0123456789abcdef"[state & 15]);
      }
      body.push_back(R"({"record": "node", "id": "n)" + std::to_string(i) + R"(", "content": ")" + noise + filler +
                     R"("})");
    }
    body.push_back(edge_line("n1", "n2"));
    std::string raw = export_lines(body);
    raw_kib = static_cast<std::int64_t>(raw.size() / 1024);
    path = put("big.vornabak", build(raw).image);
  }
  Json plain, deep;
  // Each measurement resets the peak for itself, so the second does not inherit the first one's.
  const std::int64_t plain_kib = peak_growth_kib([&] { plain = verify_backup(path, kPassphrase); });
  const std::int64_t deep_kib =
      peak_growth_kib([&] { deep = verify_backup(path, kPassphrase, std::nullopt, /*deep=*/true); });
  if (plain_kib < 0 || deep_kib < 0) GTEST_SKIP() << "this system does not let a process reset its peak resident bytes";
  EXPECT_EQ(deep["records_read"], plain["records_read"]);
  EXPECT_EQ(deep["edges_checked"], 1);
  EXPECT_EQ(deep["dangling_edges"], 0);
  // A quarter of the export, about 50 MB, is allowed for noise and for the ids the deep check has
  // to remember. Holding the export whole would go far beyond it.
  EXPECT_LT(deep_kib, plain_kib + raw_kib / 4) << "deep " << deep_kib << " KiB, plain " << plain_kib << " KiB, export " << raw_kib << " KiB";
}

// Asks for an interrupt at the first record the verify reports, as ^C
// does, and keeps the furthest count reported after it.
class InterruptAtFirstRecord : public ProgressSink {
 public:
  void begin(std::string_view, std::int64_t) override {}
  void advance(std::int64_t done) override {
    // The exchange returns the old value, so exactly one caller finds it false and asks, even if
    // two report at once. A report of 0 does not count as a record.
    if (done > 0 && !_asked.exchange(true)) request_interrupt(SIGINT);
    std::int64_t seen = _furthest.load();
    // Raises the maximum without a lock: a failed exchange loads the current value into `seen`,
    // and the loop ends once that is no longer below `done`.
    while (done > seen && !_furthest.compare_exchange_weak(seen, done)) {
    }
  }
  std::int64_t furthest() const { return _furthest.load(); }

 private:
  std::atomic<bool> _asked{false};
  std::atomic<std::int64_t> _furthest{0};
};

// ^C while a verify reads the file ends it there, plain and deep alike: the
// records after the interrupt are not opened, and no report comes.
TEST_F(BackupContainerTest, AVerifyInterruptedEarlyStopsThereInsteadOfReadingTheWholeFile) {
  std::vector<std::string> body;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 40000; ++i) {
    std::string noise;
    // Hex digits carry four bits each and deflate to about half their size, so the file stays long
    // enough for the interrupt to come while most of it is unread.
    for (int k = 0; k < 900; ++k) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      noise.push_back("0123456789abcdef"[state & 15]);
    }
    body.push_back(R"({"record": "node", "id": "n)" + std::to_string(i) + R"(", "content": ")" + noise + R"("})");
  }
  const fs::path path = put("long.vornabak", build(export_lines(body)).image);
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "verify --deep" : "verify");
    // The request belongs to the whole process. Left over from the plain round it would stop the
    // deep one before its first record, and after the loop it would reach later tests.
    reset_interrupt_for_testing();
    InterruptAtFirstRecord sink;
    EXPECT_THROW(verify_backup(path, kPassphrase, std::nullopt, deep, &sink), InterruptedError);
    reset_interrupt_for_testing();
    // A few pieces in flight may still be counted; the rest of the file is
    // never reached.
    EXPECT_LT(sink.furthest(), static_cast<std::int64_t>(body.size() / 4)) << "of " << body.size() << " lines";
  }
}

TEST(Unb64Test, DropsCharactersOutsideTheAlphabetAndRefusesTheRest) {
  // Line breaks are dropped wherever they stand, inside the text and after the padding.
  EXPECT_EQ(_unb64("aGVs\nbG8=\r\n"), "hello");
  EXPECT_EQ(_unb64("aG V*sbG8="), "hello");
  // Seven characters without the closing "=" are refused; the missing padding is not filled in.
  EXPECT_THROW(_unb64("aGVsbG8"), ParseError);
  // Bytes beyond ASCII are an error even after a complete text, unlike the blank and the asterisk
  // above, which are skipped.
  EXPECT_THROW(_unb64("aGVsbG8=\xc3\xa9"), ParseError);
  // Forty bytes are thirteen groups of three and one byte over, so fourteen groups of four
  // characters.
  EXPECT_EQ(_b64(std::string(40, '\0')).size(), 56u);
}

}  // namespace
}  // namespace vorna
