// The content look-up of the encrypted store: which stored nodes hold a
// content, answered from the keyed tags of `nodes` and the tags entered
// beside them without opening a record, and the walk that enters the tags a
// store lacks.

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vorna/base/encoding.h"
#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/base/uuid.h"
#include "vorna/core/sealing.h"
#include "vorna/storage/content_tag.h"
#include "vorna/storage/encrypted_sqlite_backend.h"

namespace vorna::storage {

namespace {

const std::shared_ptr<spdlog::logger>& content_tag_logger() {
  static const auto& instance = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.encrypted_sqlite_backend"));
  return instance;
}

// Rows entered per write transaction: a few milliseconds of writing, so a
// writer of another thread never waits long for the store lock.
constexpr std::int64_t CONTENT_TAG_BATCH_ROWS = 2000;
// Rows opened between two looks at the stop token and at a close begun.
constexpr std::size_t CONTENT_TAG_STOP_STRIDE = 64;
// How far below its caller's weight the walk opens its records: to the lowest.
constexpr int CONTENT_TAG_OPEN_NICE = 19;
// The room beside the store file that a walk cut off by a full disk waits
// for before it is tried again: a few batches of entered tags with the
// log frames they take, so that a disk with a few pages free is not tried
// at every look.
constexpr std::int64_t CONTENT_LOOKUP_ROOM_BYTES = 1 << 20;

// One statement, so the answer and the conditions it rests on are read
// from one state of the file: one row (ok = 0, null) when the look-up cannot
// answer (tags of another key or not checked yet, or a row not entered),
// else one row per holder in id order, or one (1, null) for none. A holder's
// tag is in its own row, its keyed hash followed by fresh bytes (or the bare
// hash of an earlier build), which the range ?1..?2 on the tag index holds
// exactly; or, for a row with none of its own, entered beside it as the bare
// hash ?1, which counts only once the completeness row says every such row
// has one (and the entered tags' index has been built): the one-row join
// in front keeps the entered tags unread until then, while their index may
// not be there yet.
#define VORNA_TAG_CHECKED "COALESCE((SELECT value FROM metadata WHERE key = 'content_tag_check') = ?3, 0)"
#define VORNA_TAG_UNTAGGED "EXISTS (SELECT 1 FROM nodes WHERE content_tag IS NULL)"
#define VORNA_TAG_ENTERED "COALESCE((SELECT value FROM metadata WHERE key = 'content_tag_entries') = 'complete', 0)"
constexpr const char* kHoldersSql =
    "SELECT v.ok, h.id FROM (SELECT " VORNA_TAG_CHECKED " AND (NOT " VORNA_TAG_UNTAGGED " OR " VORNA_TAG_ENTERED
    ") AS ok) AS v LEFT JOIN (SELECT id FROM nodes WHERE content_tag BETWEEN ?1 AND ?2 "
    "UNION ALL SELECT n.id FROM (SELECT 1 WHERE " VORNA_TAG_UNTAGGED " AND " VORNA_TAG_ENTERED ") AS g "
    "CROSS JOIN entered_content_tags AS e CROSS JOIN nodes AS n "
    "WHERE e.tag = ?1 AND n.rowid = e.node_rowid AND n.content_tag IS NULL) AS h "
    "ON v.ok ORDER BY h.id";
#undef VORNA_TAG_CHECKED
#undef VORNA_TAG_UNTAGGED
#undef VORNA_TAG_ENTERED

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

bool EncryptedSQLiteBackend::content_lookup_has_room() const {
  if (is_memory()) return true;
  const std::optional<std::int64_t> room = free_bytes_beside(path());
  return !room || *room >= CONTENT_LOOKUP_ROOM_BYTES;
}

std::int64_t EncryptedSQLiteBackend::complete_content_lookup(std::stop_token stop) {
  std::int64_t entered = 0;
  _content_lookup_waits_for_room = false;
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
      if (stored == check && (meta(CONTENT_TAG_ENTRIES_KEY) == CONTENT_TAG_ENTRIES_COMPLETE ||
                              !conn().query_one("SELECT 1 FROM nodes WHERE content_tag IS NULL LIMIT 1"))) {
        return 0;
      }
    }
    // Said to the status from here until the entry is whole: a call cut
    // off (a full disk, a close) leaves it said, since the look-up is
    // incomplete until a later call finishes it.
    bool whole = false;
    struct Entering {
      std::atomic<bool>& flag;
      const bool& whole;
      Entering(std::atomic<bool>& f, const bool& w) : flag(f), whole(w) { flag = true; }
      ~Entering() {
        if (whole) flag = false;
      }
      Entering(const Entering&) = delete;
      Entering& operator=(const Entering&) = delete;
    } entering(_entering_content_lookup, whole);
    // The completeness row this call wrote as it began a walk over every
    // row; while it stays, no write has left a row without a tag since.
    std::optional<std::string> walking;
    if (stored != check) {
      // The tags may be another key's (a store from before the look-up,
      // restored, migrated or re-keyed), or written while a writer that
      // keeps a stale tag could go unseen (a store tagged before the
      // trigger): every row is checked against its record and entered
      // again where its tag is not right, from where an earlier walk under
      // this key stopped.
      const std::int64_t after = content_tag_resume_after(progress, check);
      if (after == std::numeric_limits<std::int64_t>::min()) walking = _begin_content_tag_walk();
      if (!_enter_content_tags(stop, check, /*every_row=*/true, after, entered)) return entered;
    }
    // Then the rows without a tag, until a walk over them ends with no
    // write having left one without a tag meanwhile.
    for (;;) {
      const bool settled = _transaction([&](Connection& cursor) -> bool {
        // Only for the key every tag was made with.
        if (content_tag_stamp(_enc->content_tag_check()) != check) return true;
        if (cursor.query_one("SELECT 1 FROM nodes WHERE content_tag IS NULL LIMIT 1")) {
          if (!walking) return false;
          auto now = cursor.query_value("SELECT value FROM metadata WHERE key = ?",
                                        sql_params(std::string(CONTENT_TAG_ENTRIES_KEY)));
          if (!now || sql_as_text(*now) != walking) return false;
        }
        // Built once over the tags the walk entered in rowid order: one
        // pass over a narrow table, instead of an index kept up a row at a time.
        cursor.exec(CREATE_IDX_ENTERED_CONTENT_TAGS);
        cursor.run(kReplaceMeta,
                   sql_params(std::string(CONTENT_TAG_ENTRIES_KEY), std::string(CONTENT_TAG_ENTRIES_COMPLETE)));
        if (stored != check) cursor.run(kReplaceMeta, sql_params(std::string(CONTENT_TAG_CHECK_KEY), check));
        cursor.run("DELETE FROM metadata WHERE key = ?", sql_params(std::string(CONTENT_TAG_PROGRESS_KEY)));
        return true;
      });
      if (settled) break;
      walking = _begin_content_tag_walk();
      // Counted as each batch commits, so that a walk a full disk cuts off
      // says what it did enter.
      if (!_enter_content_tags(stop, check, /*every_row=*/false, std::numeric_limits<std::int64_t>::min(), entered)) {
        return entered;
      }
    }
    whole = true;
    _content_lookup_room_said = false;
  } catch (const BackendClosedError&) {
  } catch (const StorageEncryptionError& error) {
    content_tag_logger()->info("content look-up left incomplete ({} row(s) entered): {}", entered, error.what());
  } catch (const std::exception& error) {
    if (is_disk_full(error)) {
      // Tried again by the caller once the disk has room: the cut is said
      // once, not at every try that finds the disk still full.
      _content_lookup_waits_for_room = true;
      if (_content_lookup_room_said.exchange(true)) {
        content_tag_logger()->debug("content look-up still incomplete ({} row(s) entered): {}", entered,
                                    error.what());
        return entered;
      }
    }
    content_tag_logger()->warn("content look-up left incomplete ({} row(s) entered): {}", entered, error.what());
  }
  return entered;
}

std::string EncryptedSQLiteBackend::_begin_content_tag_walk() {
  // Of this walk alone: one that an earlier life left unfinished wrote
  // another, and a row it did not reach may lack a tag.
  std::string walking = std::string(CONTENT_TAG_ENTRIES_WALKING) + ":" + hex_encode(random_bytes(8));
  _transaction([&](Connection& cursor) {
    cursor.run(kReplaceMeta, sql_params(std::string(CONTENT_TAG_ENTRIES_KEY), walking));
  });
  return walking;
}

bool EncryptedSQLiteBackend::_enter_content_tags(const std::stop_token& stop, const std::string& check, bool every_row,
                                                 std::int64_t after, std::int64_t& entered) {
  enum class Write { NONE, COLUMN, ENTERED };
  struct TagRow {
    std::int64_t rowid = 0;
    std::string id;
    SqlValue data;
    SqlValue stored;   // the row's own tag as read: NULL, or the blob a walk over every row checks
    SqlValue beside;   // its entered tag as read (a walk over every row), or NULL
    std::string tag;   // the tag to store
    Write write = Write::NONE;
  };
  // A walk over the rows without a tag reads the tag index's NULL entries a
  // window of rowids at a time, so that a store whose rows are nearly all
  // entered is not stepped through in one statement under the store lock.
  constexpr std::int64_t window = 16 * CONTENT_TAG_BATCH_ROWS;
  const char* select =
      every_row ? "SELECT n.rowid, n.id, n.data, n.content_tag, e.tag FROM nodes AS n "
                  "LEFT JOIN entered_content_tags AS e ON e.node_rowid = n.rowid WHERE n.rowid > ?1 "
                  "ORDER BY n.rowid LIMIT ?3"
                : "SELECT n.rowid, n.id, n.data, NULL, NULL FROM nodes AS n INDEXED BY idx_nodes_content_tag "
                  "WHERE n.content_tag IS NULL AND n.rowid > ?1 AND n.rowid <= ?2 "
                  "AND NOT EXISTS (SELECT 1 FROM entered_content_tags AS e WHERE e.node_rowid = n.rowid) "
                  "ORDER BY n.rowid LIMIT ?3";
  // A tag is written only where the row still holds the record and the tag
  // it was read with: one made from a record that a write replaced since is
  // never stored. A write of this build meanwhile stored its own right tag;
  // one of a build without tags left NULL behind (the trigger) and lost the
  // row's entered tag, which a later walk over the rows without a tag enters.
  constexpr const char* update =
      "UPDATE nodes SET content_tag = ? WHERE rowid = ? AND id = ? AND data IS ? AND content_tag IS ?";
  constexpr const char* enter =
      "INSERT OR REPLACE INTO entered_content_tags (node_rowid, tag) SELECT ?1, ?2 WHERE EXISTS "
      "(SELECT 1 FROM nodes WHERE rowid = ?1 AND id = ?3 AND data IS ?4 AND content_tag IS NULL)";
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  if (!every_row) {
    LockScope lock(db_lock());
    // A row after it, written meanwhile, either has its tag or took the
    // completeness row away.
    const std::optional<SqlRow> span = conn().query_one("SELECT MIN(rowid), MAX(rowid) FROM nodes");
    if (!span || sql_is_null(span->at(0))) return true;
    const std::int64_t first = sql_as_int(span->at(0)).value_or(0);
    if (first > std::numeric_limits<std::int64_t>::min()) after = std::max(after, first - 1);
    last = sql_as_int(span->at(1)).value_or(0);
  }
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
    if (after >= last) return true;
    rows.clear();
    const std::int64_t until = every_row || after >= last - window ? last : after + window;
    {
      LockScope lock(db_lock());
      conn().execute_each(select, sql_params(after, until, CONTENT_TAG_BATCH_ROWS), [&](SqlRow&& row) {
        rows.push_back(TagRow{sql_as_int(row.at(0)).value_or(0), text_of(row.at(1)), std::move(row.at(2)),
                              std::move(row.at(3)), std::move(row.at(4)), std::string(), Write::NONE});
      });
    }
    if (rows.empty()) {
      if (every_row) return true;
      after = until;
      continue;
    }
    // Opened with no lock held. A record that does not open (damaged, its
    // archived payload missing) gets the empty tag, as the index completion
    // skips it; a manager that cannot open anything now ends the walk.
    // A tag that is already the record's, its own or entered, is left as
    // it is, so that a store whose tags are right is checked without being
    // written; a wrong one of its own is written again in its place, and a
    // row without one gets an entered tag. False when stopped.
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
        if (const auto* stored = std::get_if<SqlBlob>(&row.stored)) {
          if (!stored_content_tag_is(stored->bytes, tag)) {
            row.tag = stored_content_tag(std::move(tag));
            row.write = Write::COLUMN;
          }
        } else {
          const auto* beside = std::get_if<SqlBlob>(&row.beside);
          if (beside == nullptr || beside->bytes != tag) {
            row.tag = std::move(tag);
            row.write = Write::ENTERED;
          }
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
      if (content_tag_stamp(_enc->content_tag_check()) != check) return -1;
      std::int64_t count = 0;
      for (const TagRow& row : rows) {
        if (row.write == Write::COLUMN) {
          count += cursor.run(update, sql_params(SqlBlob{row.tag}, row.rowid, row.id, row.data, row.stored));
        } else if (row.write == Write::ENTERED) {
          count += cursor.run(enter, sql_params(row.rowid, SqlBlob{row.tag}, row.id, row.data));
        }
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
    after = rows.size() < static_cast<std::size_t>(CONTENT_TAG_BATCH_ROWS) ? until : rows.back().rowid;
    if (every_row && rows.size() < static_cast<std::size_t>(CONTENT_TAG_BATCH_ROWS)) return true;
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
