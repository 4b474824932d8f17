// The content look-up of the encrypted store: which stored nodes hold a
// content, answered from the keyed tags of `nodes` without opening a record,
// and the walk that enters the tags a store lacks.

#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/core/sealing.h"
#include "vorna/storage/content_tag.h"
#include "vorna/storage/encrypted_sqlite_backend.h"

namespace vorna::storage {

namespace {

const std::shared_ptr<spdlog::logger>& content_tag_logger() {
  static const auto instance = get_logger("vorna.storage.encrypted_sqlite_backend");
  return instance;
}

// Rows entered per write transaction: a few milliseconds of writing, so a
// writer of another thread never waits long for the store lock.
constexpr std::int64_t CONTENT_TAG_BATCH_ROWS = 2000;
// Rows opened between two looks at the stop token and at a close begun.
constexpr std::size_t CONTENT_TAG_STOP_STRIDE = 64;
// How far below its caller's weight the walk opens its records: to the lowest.
constexpr int CONTENT_TAG_OPEN_NICE = 19;

// One statement, so the answer and the two conditions it rests on are read
// from one state of the file: one row (ok = 0, null) when the look-up cannot
// answer (a row not entered yet, or tags of another key), else one row per
// holder in id order, or one (1, null) for none.
constexpr const char* kHoldersSql =
    "SELECT v.ok, n.id FROM (SELECT (NOT EXISTS (SELECT 1 FROM nodes WHERE content_tag IS NULL)) AND "
    "COALESCE((SELECT value FROM metadata WHERE key = 'content_tag_check') = ?2, 0) AS ok) AS v "
    "LEFT JOIN nodes AS n ON v.ok AND n.content_tag = ?1 ORDER BY n.id";

constexpr const char* kReplaceMeta = "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)";

std::string text_of(const SqlValue& value) { return sql_as_text(value).value_or(std::string()); }

}  // namespace

std::optional<std::vector<std::string>> EncryptedSQLiteBackend::stored_content_holders(std::string_view fingerprint) {
  try {
    CallScope scope(*this);
    const std::string check = _enc->content_tag_check();
    const std::string tag = _enc->content_tag(fingerprint);
    bool answers = false;
    std::vector<std::string> ids;
    LockScope lock(db_lock());
    conn().execute_each(kHoldersSql, sql_params(SqlBlob{tag}, check), [&](SqlRow&& row) {
      answers = sql_as_int(row.at(0)).value_or(0) != 0;
      if (answers && !sql_is_null(row.at(1))) ids.push_back(text_of(row.at(1)));
    });
    if (!answers) return std::nullopt;
    return ids;
  } catch (const BackendClosedError&) {
    return std::nullopt;
  } catch (const std::exception& error) {
    // A locked manager or a database error alike: the caller reads the records.
    content_tag_logger()->debug("content look-up unavailable: {}", error.what());
    return std::nullopt;
  }
}

std::int64_t EncryptedSQLiteBackend::complete_content_lookup(std::stop_token stop) {
  std::int64_t entered = 0;
  try {
    CallScope scope(*this);
    if (is_write_locked()) return 0;
    const std::string check = _enc->content_tag_check();
    std::optional<std::string> stored;
    std::optional<std::string> progress;
    {
      LockScope lock(db_lock());
      const auto meta = [this](std::string_view key) -> std::optional<std::string> {
        auto value = conn().query_value("SELECT value FROM metadata WHERE key = ?", sql_params(std::string(key)));
        if (!value || sql_is_null(*value)) return std::nullopt;
        return sql_as_text(*value);
      };
      stored = meta(CONTENT_TAG_CHECK_KEY);
      progress = meta(CONTENT_TAG_PROGRESS_KEY);
    }
    if (stored != check) {
      // The tags may be another key's (a store from before the look-up,
      // restored, migrated or re-keyed): every row is entered again, from
      // where an earlier walk under this key stopped.
      if (!_enter_content_tags(stop, check, /*every_row=*/true, content_tag_resume_after(progress, check), entered)) {
        return entered;
      }
    }
    // Then the rows without a tag, until a walk finds none it can enter.
    for (;;) {
      std::int64_t pass = 0;
      const bool done =
          _enter_content_tags(stop, check, /*every_row=*/false, std::numeric_limits<std::int64_t>::min(), pass);
      entered += pass;
      if (!done) return entered;
      if (pass == 0) break;
    }
    _transaction([&](Connection& cursor) {
      // Only for the key every tag was made with, and only once no row lacks one.
      if (_enc->content_tag_check() != check) return;
      if (cursor.query_one("SELECT 1 FROM nodes WHERE content_tag IS NULL LIMIT 1")) return;
      if (stored != check) cursor.run(kReplaceMeta, sql_params(std::string(CONTENT_TAG_CHECK_KEY), check));
      cursor.run("DELETE FROM metadata WHERE key = ?", sql_params(std::string(CONTENT_TAG_PROGRESS_KEY)));
    });
  } catch (const BackendClosedError&) {
  } catch (const StorageEncryptionError& error) {
    content_tag_logger()->info("content look-up left incomplete ({} row(s) entered): {}", entered, error.what());
  } catch (const std::exception& error) {
    content_tag_logger()->warn("content look-up left incomplete ({} row(s) entered): {}", entered, error.what());
  }
  return entered;
}

bool EncryptedSQLiteBackend::_enter_content_tags(const std::stop_token& stop, const std::string& check, bool every_row,
                                                 std::int64_t after, std::int64_t& entered) {
  struct TagRow {
    std::int64_t rowid = 0;
    std::string id;
    SqlValue data;
    std::string tag;
  };
  const char* select = every_row
                           ? "SELECT rowid, id, data FROM nodes WHERE rowid > ? ORDER BY rowid LIMIT ?"
                           : "SELECT rowid, id, data FROM nodes WHERE content_tag IS NULL AND rowid > ? "
                             "ORDER BY rowid LIMIT ?";
  // A row is written only where it still stands under its id; a node's
  // content never changes under its id, so a tag made from this read stays
  // right whatever was written meanwhile, and a row deleted meanwhile is
  // left out.
  const char* update = every_row ? "UPDATE nodes SET content_tag = ? WHERE rowid = ? AND id = ?"
                                 : "UPDATE nodes SET content_tag = ? WHERE rowid = ? AND id = ? AND content_tag IS NULL";
  RecordOpener opener(*_enc);
  std::vector<TagRow> rows;
  // A close waits for the calls in flight: the walk gives way to it
  // between batches and every few rows it opens, as to its stop token.
  const auto given_up = [&] {
    if (stop.stop_requested()) return true;
    std::lock_guard guard(_calls_mutex);
    return _closing;
  };
  for (;;) {
    if (given_up()) return false;
    rows.clear();
    {
      LockScope lock(db_lock());
      conn().execute_each(select, sql_params(after, CONTENT_TAG_BATCH_ROWS), [&](SqlRow&& row) {
        rows.push_back(TagRow{sql_as_int(row.at(0)).value_or(0), text_of(row.at(1)), std::move(row.at(2)), {}});
      });
    }
    if (rows.empty()) return true;
    // Opened with no lock held. A record that does not open (damaged, its
    // archived payload missing) gets the empty tag, as the index completion
    // skips it; a manager that cannot open anything now ends the walk.
    // False when stopped.
    const auto open_rows = [&]() -> bool {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i % CONTENT_TAG_STOP_STRIDE == 0 && given_up()) return false;
        TagRow& row = rows[i];
        try {
          const std::string sealed = _resolve_node_data(row.id, row.data);
          if (sealed.empty()) continue;
          const core::SecureContent opened = opener.open(sealed, "nodes", row.id);
          row.tag = content_tag_of_record(*_enc, opened.text());
        } catch (const StorageEncryptionError& error) {
          if (error.kind() != StorageEncryptionErrorKind::RECORD_FAILURE) throw;
        } catch (const ColdPayloadMissing&) {
        } catch (const core::SecureContentError&) {
        }
      }
      return true;
    };
    // The opening, the walk's work, runs at the lowest scheduling weight
    // on a thread of its own, so that it takes only the cores the others
    // leave; the batch's read and write stay on the calling thread, at its
    // weight, so that no lock is held by a thread every other program
    // preempts. Without a thread to be had, the rows are opened here.
    bool opened = false;
    std::exception_ptr failure;
    bool apart = false;
    try {
      std::thread low([&] {
        set_thread_name("vorna-tag-open");
        lower_thread_priority(CONTENT_TAG_OPEN_NICE);
        try {
          opened = open_rows();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      low.join();
      apart = true;
    } catch (const std::system_error&) {
    }
    if (!apart) opened = open_rows();
    if (failure) std::rethrow_exception(failure);
    if (!opened) return false;
    const std::int64_t written = _transaction([&](Connection& cursor) -> std::int64_t {
      // Tags made under a key that changed since the walk began are not stored.
      if (_enc->content_tag_check() != check) return -1;
      std::int64_t count = 0;
      for (const TagRow& row : rows) count += cursor.run(update, sql_params(SqlBlob{row.tag}, row.rowid, row.id));
      if (every_row) {
        cursor.run(kReplaceMeta, sql_params(std::string(CONTENT_TAG_PROGRESS_KEY),
                                            check + ":" + std::to_string(rows.back().rowid)));
      }
      return count;
    });
    if (written < 0) return false;
    entered += written;
    after = rows.back().rowid;
  }
}

void EncryptedSQLiteBackend::_stamp_content_tag_check_when_empty() {
  try {
    const std::string check = _enc->content_tag_check();
    _transaction([&](Connection& cursor) {
      if (cursor.query_one("SELECT 1 FROM nodes LIMIT 1")) return;
      auto stored = cursor.query_value("SELECT value FROM metadata WHERE key = ?",
                                       sql_params(std::string(CONTENT_TAG_CHECK_KEY)));
      if (stored && sql_as_text(*stored) == check) return;
      cursor.run(kReplaceMeta, sql_params(std::string(CONTENT_TAG_CHECK_KEY), check));
    });
  } catch (const std::exception& error) {
    // The look-up then refuses until complete_content_lookup runs.
    content_tag_logger()->debug("content look-up check not stamped: {}", error.what());
  }
}

}  // namespace vorna::storage
