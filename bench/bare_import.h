#pragma once

// The bare work of an import of an export: inflating it, parsing every
// record and sealing its text under one key on every core, then inserting
// the sealed rows (id, data) into a fresh table in one SQLite transaction.
// The floor the import benchmarks set their command against. And the bare
// work of a restore of a backup (bare_restore): the same over the export
// the container seals, read and opened as it streams, each memory's vector
// read straight into floats and sealed beside its record.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorna/backup/backup_internal.h"
#include "vorna/base/error.h"
#include "vorna/base/fd.h"
#include "vorna/base/gzip.h"
#include "vorna/base/json.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/security/crypto/symmetric.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::bench {

// Every body line of an export: its records, header and footer left out.
inline std::vector<std::string_view> export_body_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() >= 2) {
    lines.erase(lines.begin());
    lines.pop_back();
  }
  return lines;
}

// The bare work of an import of `gz` (an export's gzip bytes) into a fresh
// table of the database at `db`, sealing on `threads` threads.
inline void bare_import(const std::string& gz, const std::filesystem::path& db, std::size_t threads,
                        const SecureBytes& key) {
  std::string text = gzip_decompress(gz);
  const std::vector<std::string_view> lines = export_body_lines(text);
  std::vector<std::string> ids(lines.size());
  std::vector<std::string> sealed(lines.size());
  std::vector<std::unique_ptr<crypto::AESCipher>> ciphers;
  for (std::size_t t = 0; t < threads; ++t) ciphers.push_back(std::make_unique<crypto::AESCipher>(key));
  std::atomic<std::size_t> next{0};
  constexpr std::size_t kBlock = 256;
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t block; (block = next.fetch_add(1)) * kBlock < lines.size();) {
        for (std::size_t i = block * kBlock; i < std::min(lines.size(), (block + 1) * kBlock); ++i) {
          Json record = json_parse(lines[i]);
          auto id = record.find("id");
          ids[i] = id != record.end() && id->is_string() ? id->get<std::string>() : std::to_string(i);
          record.erase("record");
          sealed[i] = ciphers[t]->encrypt(ByteView(json_dump(record)), ByteView(ids[i]));
        }
      }
    });
  }
  for (auto& thread : pool) thread.join();
  std::filesystem::remove(db);
  auto con = storage::Connection::open(db.string(), 30.0);
  con.execute("CREATE TABLE rows (id TEXT PRIMARY KEY, data BLOB NOT NULL)");
  con.execute("BEGIN");
  {
    storage::Statement insert(con.get(), "INSERT OR REPLACE INTO rows (id, data) VALUES (?, ?)");
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      insert.bind_all(storage::sql_params(ids[i], storage::SqlBlob{std::move(sealed[i])}));
      insert.step();
      insert.reset();
    }
  }
  con.execute("COMMIT");
  con.close();
}

// A queue of blocks between two stages of bare_restore: push waits while
// `bound` blocks are queued, pop waits for one and answers nothing once the
// queue is closed and empty.
template <typename T>
class BlockQueue {
 public:
  explicit BlockQueue(std::size_t bound) : _bound(bound) {}
  void push(T item) {
    std::unique_lock lock(_mutex);
    _room.wait(lock, [&] { return _items.size() < _bound; });
    _items.push_back(std::move(item));
    _ready.notify_one();
  }
  std::optional<T> pop() {
    std::unique_lock lock(_mutex);
    _ready.wait(lock, [&] { return !_items.empty() || _closed; });
    if (_items.empty()) return std::nullopt;
    T item = std::move(_items.front());
    _items.pop_front();
    _room.notify_one();
    return item;
  }
  void close() {
    std::lock_guard guard(_mutex);
    _closed = true;
    _ready.notify_all();
  }

 private:
  const std::size_t _bound;
  std::mutex _mutex;
  std::condition_variable _ready;
  std::condition_variable _room;
  std::deque<T> _items;
  bool _closed = false;
};

// Where a record line of an export (compact, as the writer makes it) has
// the members a restore's floor needs, found by one pass over its bytes:
// the top-level "id" and "record" texts and the span of the top-level
// "content_embedding" array ('[' to past ']'; npos when the line holds no
// array there). An escaped quote in "id" or "record" cuts that text short,
// which the floor's table takes as it comes.
struct RecordLineParts {
  std::string_view id;
  std::string_view kind;
  std::size_t vector_begin = std::string_view::npos;
  std::size_t vector_end = std::string_view::npos;
};

inline RecordLineParts record_line_parts(std::string_view line) {
  RecordLineParts parts;
  int depth = 0;
  bool key_next = false;  // the next string at depth 1 is a member's name
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      const std::size_t from = ++i;
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
      }
      if (!key_next || depth != 1 || i + 2 >= line.size() || line[i + 1] != ':') continue;
      key_next = false;
      const std::string_view key = line.substr(from, i - from);
      const std::size_t value = i + 2;
      if (key == "content_embedding" && line[value] == '[') {
        const std::size_t close = line.find(']', value);
        if (close == std::string_view::npos) break;
        parts.vector_begin = value;
        parts.vector_end = close + 1;
        i = close;
      } else if ((key == "id" || key == "record") && line[value] == '"') {
        const std::size_t close = line.find('"', value + 1);
        if (close == std::string_view::npos) break;
        (key == "id" ? parts.id : parts.kind) = line.substr(value + 1, close - value - 1);
        i = close;
      }
    } else if (c == '{') {
      key_next = ++depth == 1;
    } else if (c == '[') {
      ++depth;
      key_next = false;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',') {
      key_next = depth == 1;
    }
  }
  return parts;
}

// The numbers of a vector's text ("[0.25,-1e-05,...]") as float32 bytes,
// each read straight into a float.
inline std::string vector_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * sizeof(float));
  const char* at = text.data() + 1;
  const char* const end = text.data() + text.size() - 1;
  while (at < end) {
    float f = 0;
    const auto [next, ec] = std::from_chars(at, end, f);
    if (ec != std::errc()) break;
    bytes.append(reinterpret_cast<const char*>(&f), sizeof f);
    at = next + 1;  // past the comma
  }
  return bytes;
}

// The bare work of a restore of the backup at `container` (opened with
// `passphrase`) into a fresh table of the database at `db`, as a pipeline
// whose stages overlap as the restore's do: the container's header read
// and its door opened (one Argon2id derivation); its payload read a piece
// at a time and decrypted on one thread, inflated on another and cut into
// blocks of whole lines; each block's records taken apart on `threads`
// threads (a memory's vector read straight into float32 bytes and its text
// cut out of the record, no JSON tree built), the record's text and the
// vector sealed under `key`; and the rows (id, data, vector) inserted in one
// transaction on the calling thread as the blocks come. Nothing of the
// container or the export is held whole.
inline void bare_restore(const std::filesystem::path& container, std::string_view passphrase,
                         const std::filesystem::path& db, std::size_t threads, const SecureBytes& key) {
  struct Row {
    std::string id;
    std::string data;
    std::optional<std::string> vector;
  };
  constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
  constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
  constexpr std::size_t kFraming = 13;  // magic 8 | version 1 | header length 4
  const UniqueFd file(::open(container.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw Error("cannot open " + container.string());
  const auto read_at = [fd = file.get()](std::uint64_t at, std::size_t length, char* out) {
    for (std::size_t done = 0; done < length;) {
      const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error("cannot read the backup");
      done += static_cast<std::size_t>(n);
    }
  };
  std::string prefix(kFraming, '\0');
  read_at(0, kFraming, prefix.data());
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])); };
  const std::uint32_t header_length = byte(9) << 24 | byte(10) << 16 | byte(11) << 8 | byte(12);
  prefix.resize(kFraming + header_length);
  read_at(kFraming, header_length, prefix.data() + kFraming);
  const ContainerFrame frame = _read_container_frame(prefix, container.string());
  const SecureBytes base_key = _recover_base_key(frame.header, passphrase, std::nullopt);
  const SecureBytes payload_key = _payload_key(base_key, _unb64(frame.header.at("payload_salt").get<std::string>()));
  const std::uint64_t payload_at = prefix.size();
  const std::uint64_t payload_size = std::filesystem::file_size(container) - payload_at;
  std::string nonce(crypto::AES_NONCE_SIZE, '\0');
  std::string tag(crypto::AES_TAG_SIZE, '\0');
  read_at(payload_at, nonce.size(), nonce.data());
  read_at(payload_at + payload_size - tag.size(), tag.size(), tag.data());
  threads = std::max<std::size_t>(threads, 1);
  BlockQueue<std::string> opened(8);
  BlockQueue<std::string> blocks(2 * threads);
  BlockQueue<std::vector<Row>> rows(2 * threads);
  std::thread opener_thread([&] {
    const std::size_t sealed = static_cast<std::size_t>(payload_size) - nonce.size() - tag.size();
    crypto::GcmStreamOpener opener(ByteView(nonce), ByteView(tag), sealed, payload_key, ByteView(frame.header_bytes));
    std::string ciphertext(kPieceBytes, '\0');
    for (std::uint64_t at = nonce.size(); opener.left() > 0;) {
      const std::size_t n = std::min(opener.left(), kPieceBytes);
      read_at(payload_at + at, n, ciphertext.data());
      std::string piece(n, '\0');
      opener.open_next(ByteView(std::string_view(ciphertext.data(), n)), piece.data());
      opened.push(std::move(piece));
      at += n;
    }
    opener.finish();
    opened.close();
  });
  std::thread inflater_thread([&] {
    std::string block;
    GzipInflater gunzip(std::numeric_limits<std::uint64_t>::max(), [&](std::string_view piece) {
      block.append(piece);
      if (block.size() < kBlockBytes) return;
      const std::size_t cut = block.rfind('\n');
      if (cut == std::string::npos) return;
      std::string rest = block.substr(cut + 1);
      block.resize(cut + 1);
      blocks.push(std::move(block));
      block = std::move(rest);
    });
    while (std::optional<std::string> piece = opened.pop()) gunzip.feed(*piece);
    gunzip.finish();
    if (!block.empty()) blocks.push(std::move(block));
    blocks.close();
  });
  std::atomic<std::size_t> parsers_left{threads};
  std::vector<std::thread> parsers;
  for (std::size_t t = 0; t < threads; ++t) {
    parsers.emplace_back([&] {
      const crypto::AESCipher cipher(key);
      while (std::optional<std::string> block = blocks.pop()) {
        std::vector<Row> out;
        const std::string_view text(*block);
        for (std::size_t start = 0, end = 0; start < text.size(); start = end + 1) {
          end = std::min(text.find('\n', start), text.size());
          const std::string_view line = text.substr(start, end - start);
          if (line.empty()) continue;
          const RecordLineParts parts = record_line_parts(line);
          if (parts.kind == "header" || parts.kind == "footer") continue;
          Row row;
          row.id = parts.id.empty() ? std::to_string(out.size()) : std::string(parts.id);
          std::string record;
          if (parts.vector_begin != std::string_view::npos) {
            const std::string bytes =
                vector_bytes(line.substr(parts.vector_begin, parts.vector_end - parts.vector_begin));
            row.vector = cipher.encrypt(ByteView(bytes), ByteView(row.id));
            record.reserve(line.size() - (parts.vector_end - parts.vector_begin) + 4);
            record.append(line.substr(0, parts.vector_begin)).append("null").append(line.substr(parts.vector_end));
          } else {
            record.assign(line);
          }
          row.data = cipher.encrypt(ByteView(record), ByteView(row.id));
          out.push_back(std::move(row));
        }
        rows.push(std::move(out));
      }
      if (parsers_left.fetch_sub(1) == 1) rows.close();
    });
  }
  std::filesystem::remove(db);
  auto con = storage::Connection::open(db.string(), 30.0);
  // Off the log, as the restore fills its new store; the commit still
  // flushes the file.
  con.exec("PRAGMA journal_mode = MEMORY");
  con.execute("CREATE TABLE rows (id TEXT PRIMARY KEY, data BLOB NOT NULL, embedding BLOB)");
  con.execute("BEGIN");
  {
    storage::Statement insert(con.get(), "INSERT OR REPLACE INTO rows (id, data, embedding) VALUES (?, ?, ?)");
    while (std::optional<std::vector<Row>> batch = rows.pop()) {
      for (Row& row : *batch) {
        if (row.vector) {
          insert.bind_all(storage::sql_params(row.id, storage::SqlBlob{std::move(row.data)},
                                              storage::SqlBlob{std::move(*row.vector)}));
        } else {
          insert.bind_all(storage::sql_params(row.id, storage::SqlBlob{std::move(row.data)}, nullptr));
        }
        insert.step();
        insert.reset();
      }
    }
  }
  con.execute("COMMIT");
  con.close();
  opener_thread.join();
  inflater_thread.join();
  for (auto& parser : parsers) parser.join();
}

}  // namespace vorna::bench
