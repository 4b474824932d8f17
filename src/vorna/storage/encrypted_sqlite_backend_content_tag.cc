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
// answer (tags of another key or not checked yet, or a row not entered),
// else one row per holder in id order, or one (1, null) for none. A holder's
// stored tag is its keyed hash followed by fresh bytes (or the bare hash of
// an earlier build): the range ?1..?2 on the tag index holds exactly those.
constexpr const char* kHoldersSql =
    "SELECT v.ok, n.id FROM (SELECT COALESCE((SELECT value FROM metadata WHERE key = 'content_tag_check') = ?3, 0) "
    "AND (NOT EXISTS (SELECT 1 FROM nodes WHERE content_tag IS NULL)) AS ok) AS v "
    "LEFT JOIN nodes AS n ON v.ok AND n.content_tag BETWEEN ?1 AND ?2 ORDER BY n.id";

constexpr const char* kReplaceMeta = "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)";

std::string text_of(const SqlValue& value) { return sql_as_text(value).value_or(std::string()); }

}  // namespace

std::optional<std::vector<std::string>> EncryptedSQLiteBackend::stored_content_holders(std::string_view fingerprint) {
  try {
    CallScope scope(*this);
    const std::string stamp = content_tag_stamp(_enc->content_tag_check());
    const std::string tag = _enc->content_tag(fingerprint);
    bool answers = false;
    std::vector<std::string> ids;
    LockScope lock(db_lock());
    conn().execute_each(kHoldersSql, sql_params(SqlBlob{tag}, SqlBlob{stored_content_tag_ceiling(tag)}, stamp),
                        [&](SqlRow&& row) {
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
    const std::string check = content_tag_stamp(_enc->content_tag_check());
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
      if (stored == check && !conn().query_one("SELECT 1 FROM nodes WHERE content_tag IS NULL LIMIT 1")) return 0;
    }
    // Said to the status until this call returns, whichever way.
    struct Entering {
      std::atomic<bool>& flag;
      explicit Entering(std::atomic<bool>& f) : flag(f) { flag = true; }
      ~Entering() { flag = false; }
      Entering(const Entering&) = delete;
      Entering& operator=(const Entering&) = delete;
    } entering(_entering_content_lookup);
    if (stored != check) {
      // The tags may be another key's (a store from before the look-up,
      // restored, migrated or re-keyed), or written while a writer that
      // keeps a stale tag could go unseen (a store tagged before the
      // trigger): every row is checked against its record and entered
      // again where its tag is not right, from where an earlier walk under
      // this key stopped.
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
      if (content_tag_stamp(_enc->content_tag_check()) != check) return;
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
    SqlValue stored;  // the tag as read: NULL, or the blob a walk over every row checks
    std::optional<std::string> tag;  // the tag to store; none when the stored one is right
  };
  const char* select = every_row
                           ? "SELECT rowid, id, data, content_tag FROM nodes WHERE rowid > ? ORDER BY rowid LIMIT ?"
                           : "SELECT rowid, id, data, NULL FROM nodes WHERE content_tag IS NULL AND rowid > ? "
                             "ORDER BY rowid LIMIT ?";
  // A tag is written only where the row still holds the record and the tag
  // it was read with: one made from a record that a write replaced since is
  // never stored. A write of this build meanwhile stored its own right tag;
  // one of a build without tags left NULL behind (the trigger), which a
  // later walk over the rows without a tag enters.
  constexpr const char* update =
      "UPDATE nodes SET content_tag = ? WHERE rowid = ? AND id = ? AND data IS ? AND content_tag IS ?";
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
        rows.push_back(TagRow{sql_as_int(row.at(0)).value_or(0), text_of(row.at(1)), std::move(row.at(2)),
                              std::move(row.at(3)), std::nullopt});
      });
    }
    if (rows.empty()) return true;
    // Opened with no lock held. A record that does not open (damaged, its
    // archived payload missing) gets the empty tag, as the index completion
    // skips it; a manager that cannot open anything now ends the walk.
    // A stored tag that is already the record's is left as it is, so that a
    // store whose tags are right is checked without being written.
    // False when stopped.
    const auto open_rows = [&]() -> bool {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i % CONTENT_TAG_STOP_STRIDE == 0 && given_up()) return false;
        TagRow& row = rows[i];
        std::string tag;
        try {
          const std::string sealed = _resolve_node_data(row.id, row.data);
          if (!sealed.empty()) {
            const core::SecureContent opened = opener.open(sealed, "nodes", row.id);
            tag = content_tag_of_record(*_enc, opened.text());
          }
        } catch (const StorageEncryptionError& error) {
          if (error.kind() != StorageEncryptionErrorKind::RECORD_FAILURE) throw;
        } catch (const ColdPayloadMissing&) {
        } catch (const core::SecureContentError&) {
        }
        const auto* stored = std::get_if<SqlBlob>(&row.stored);
        if (stored == nullptr || !stored_content_tag_is(stored->bytes, tag)) row.tag = stored_content_tag(std::move(tag));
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
      if (content_tag_stamp(_enc->content_tag_check()) != check) return -1;
      std::int64_t count = 0;
      for (const TagRow& row : rows) {
        if (!row.tag) continue;
        count += cursor.run(update, sql_params(SqlBlob{*row.tag}, row.rowid, row.id, row.data, row.stored));
      }
      if (every_row) {
        cursor.run(kReplaceMeta, sql_params(std::string(CONTENT_TAG_PROGRESS_KEY),
                                            check + ":" + std::to_string(rows.back().rowid)));
      }
      return count;
    });
    if (written < 0) {
      content_tag_logger()->info("content look-up walk stopped after {} row(s) entered: the data key changed", entered);
      return false;
    }
    entered += written;
    after = rows.back().rowid;
  }
}

void EncryptedSQLiteBackend::_stamp_content_tag_check_when_empty() {
  try {
    const std::string check = content_tag_stamp(_enc->content_tag_check());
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
