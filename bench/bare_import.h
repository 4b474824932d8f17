#pragma once

// The bare work of an import of an export: inflating it, parsing every
// record and sealing its text under one key on every core, then inserting
// the sealed rows (id, data) into a fresh table in one SQLite transaction.
// The floor the import benchmarks set their command against. And the bare
// work of a restore of a backup (bare_restore): the same over the export
// the container seals, opened first, each memory's vector kept and sealed
// beside its record.

#include <algorithm>
#include <atomic>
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
#include "vorna/base/gzip.h"
#include "vorna/base/json.h"
#include "vorna/base/private_file.h"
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

// The bare work of a restore of the backup at `container` (opened with
// `passphrase`) into a fresh table of the database at `db`: the file read
// whole and its door opened (one Argon2id derivation); then, as a pipeline
// whose stages overlap as the restore's do, its payload decrypted and
// inflated on one thread (one gzip member, read in order), cut into blocks
// of whole lines; each block's records parsed on `threads` threads, a
// memory's vector taken out of its record as float32 bytes, the record's
// text and the vector sealed under `key`; and the rows (id, data, vector)
// inserted in one transaction on the calling thread as the blocks come.
inline void bare_restore(const std::filesystem::path& container, std::string_view passphrase,
                         const std::filesystem::path& db, std::size_t threads, const SecureBytes& key) {
  struct Row {
    std::string id;
    std::string data;
    std::optional<std::string> vector;
  };
  constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
  const std::string image = read_whole_file(container);
  const ContainerFrame frame = _read_container_frame(image, container.string());
  const SecureBytes base_key = _recover_base_key(frame.header, passphrase, std::nullopt);
  const SecureBytes payload_key = _payload_key(base_key, _unb64(frame.header.at("payload_salt").get<std::string>()));
  threads = std::max<std::size_t>(threads, 1);
  BlockQueue<std::string> blocks(2 * threads);
  BlockQueue<std::vector<Row>> rows(2 * threads);
  std::thread opener_thread([&] {
    crypto::GcmStreamOpener opener(ByteView(frame.payload), payload_key, ByteView(frame.header_bytes));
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
    std::string opened(std::size_t{1} << 20, '\0');
    while (opener.left() > 0) {
      const std::size_t n = std::min(opener.left(), opened.size());
      opener.open_next(n, opened.data());
      gunzip.feed(std::string_view(opened.data(), n));
    }
    opener.finish();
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
          Json record = json_parse(line);
          auto kind = record.find("record");
          if (kind != record.end() && kind->is_string() && (*kind == "header" || *kind == "footer")) continue;
          Row row;
          auto id = record.find("id");
          row.id = id != record.end() && id->is_string() ? id->get<std::string>() : std::to_string(out.size());
          record.erase("record");
          if (auto vec = record.find("content_embedding"); vec != record.end()) {
            if (vec->is_array()) {
              std::string bytes(vec->size() * sizeof(float), '\0');
              std::size_t at = 0;
              for (const Json& x : *vec) {
                const float f = x.get<float>();
                std::memcpy(bytes.data() + at, &f, sizeof f);
                at += sizeof f;
              }
              row.vector = cipher.encrypt(ByteView(bytes), ByteView(row.id));
            }
            record.erase(vec);
          }
          row.data = cipher.encrypt(ByteView(json_dump(record)), ByteView(row.id));
          out.push_back(std::move(row));
        }
        rows.push(std::move(out));
      }
      if (parsers_left.fetch_sub(1) == 1) rows.close();
    });
  }
  std::filesystem::remove(db);
  auto con = storage::Connection::open(db.string(), 30.0);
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
  for (auto& parser : parsers) parser.join();
}

}  // namespace vorna::bench
