#pragma once

// The bare work of an import of an export: inflating it, parsing every
// record and sealing its text under one key on every core, then inserting
// the sealed rows (id, data) into a fresh table in one SQLite transaction.
// The floor the import and restore benchmarks set their commands against.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

}  // namespace vorna::bench
