/*
 * Decides at startup whether a store may be opened without encryption. `enforce_plaintext_gate`
 * gathers facts from the file, hands them with the opt-out to `evaluate_plaintext_gate`, which
 * touches no file, and then acts on the decision: it throws on a refusal, or else writes the
 * marker if asked and logs. A marker written in one run is read back in the next and changes that
 * decision. A store that cannot be read stops the start, while a marker that cannot be written is
 * only logged.
 */
#include "vorna/storage/plaintext_gate.h"

#include <system_error>
#include <vector>

#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

namespace {

// Created on first use and deliberately never destroyed, so logging still works while other static
// objects are torn down.
const std::shared_ptr<spdlog::logger>& plaintext_gate_logger() {
  static const auto& instance = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.plaintext_gate"));
  return instance;
}

// How long the gate waits for a store another process holds locked.
constexpr double kGateBusyTimeoutS = 10.0;

Connection open_store(const std::filesystem::path& db_path) {
  Connection conn = Connection::open(db_path.string(), kGateBusyTimeoutS);
  conn.exec("PRAGMA busy_timeout=10000");
  return conn;
}

// Asked before a table is read, since selecting from a missing one raises SqliteError, which
// `_read_db_state` turns into a refusal.
bool table_exists(Connection& conn, std::string_view name) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", sql_params(name)).has_value();
}

// The loop runs one step past the end to flush an unterminated last line. "\r\n" counts as one
// break and a final break adds no empty line: "a\r\nb\n" gives "a" and "b", and empty text gives
// nothing.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      if (i < text.size() || start < text.size()) lines.push_back(text.substr(start, i - start));
      if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  return lines;
}

}  // namespace

// Unset or unlisted words count as no: " Yes " is stripped and lowered to "yes" and passes, while
// "y" does not.
bool _truthy(const std::optional<std::string>& raw) {
  if (!raw) return false;
  const std::string word = unicode_lower(py_strip(*raw));
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

std::string _refuse_fresh_message(const std::filesystem::path& db_path) {
  return "[FAIL-CLOSED] Refusing to start with UNENCRYPTED storage.\n"
         "This engine stores memory at rest and encryption is not configured for this data directory:\n"
         "  " + db_path.string() + "\n"
         "Choose one:\n"
         "  1. ENCRYPT (recommended): set VORNA_STORAGE_PASSWORD=<password> and restart.\n"
         "     (Interactive first-boot wizard runs in a terminal, or via the host's security-setup tool.)\n"
         "  2. Run UNENCRYPTED on purpose: set VORNA_ALLOW_PLAINTEXT=1 (or storage_encryption.allow_plaintext=true)\n"
         "     to acknowledge that memory will be stored in plaintext.\n"
         "This gate protects a fresh install from silently writing your memory to disk in the clear.";
}

std::string _refuse_encrypted_message(const std::filesystem::path& db_path) {
  return "[FAIL-CLOSED] This data directory is ENCRYPTED but no key is configured:\n"
         "  " + db_path.string() + "\n"
         "Set VORNA_STORAGE_PASSWORD (and VORNA_RECOVERY_KEY if the hardware changed) and restart.\n"
         "Running unencrypted would create a divergent plaintext store alongside your encrypted data.";
}

// The order of the tests is the policy, and the first match wins. With content, no marker and no
// opt-out, a store written by an import is refused, while any other is let through as
// "grandfathered".
PlaintextDecision evaluate_plaintext_gate(const std::filesystem::path& db_path, bool has_wrapped_dek, bool has_content,
                                          bool marker_present, bool allow_plaintext, bool written_by_import) {
  const std::string path = db_path.string();
  // Must stay first, so that neither the opt-out nor an earlier marker lets an encrypted store be
  // opened as plaintext.
  if (has_wrapped_dek) {
    return {"refuse", "encrypted_no_key", _refuse_encrypted_message(db_path), false, false};
  }
  if (allow_plaintext) {
    return {"proceed", "explicit_optout",
            "[PLAINTEXT] Storage encryption is OFF by explicit opt-out (VORNA_ALLOW_PLAINTEXT / allow_plaintext). "
            "Data at " + path + " is stored UNENCRYPTED.",
            !marker_present, false};
  }
  if (marker_present) {
    return {"proceed", "acknowledged",
            "[PLAINTEXT] Storage encryption is OFF (previously acknowledged). Data at " + path +
                " is stored UNENCRYPTED.",
            false, false};
  }
  // Has to precede the plain `has_content` case, which would otherwise accept imported data as an
  // old store. An opt-out or a marker has already returned above.
  if (has_content && written_by_import) {
    return {"refuse", "imported_no_optout",
            "[FAIL-CLOSED] " + path +
                " was written by an import or restore and is not encrypted, so it is no store from before "
                "encryption was the default.\nSet VORNA_STORAGE_PASSWORD and restart to encrypt it in place, or set "
                "VORNA_ALLOW_PLAINTEXT=1 to keep it in plaintext on purpose.",
            false, false};
  }
  if (has_content) {
    // Both flags are set: this run warns loudly and records the choice, so the next run finds the
    // marker and takes the "acknowledged" branch.
    return {"proceed", "grandfathered",
            "[PLAINTEXT] Your existing memory database is stored UNENCRYPTED at " + path +
                ". This was the previous default. To encrypt it, set VORNA_STORAGE_PASSWORD and restart (existing "
                "nodes are encrypted in place). Recording this plaintext choice so this warning is not repeated.",
            true, true};
  }
  // Also reached by an existing database whose `nodes` table is missing or empty, not just by an
  // absent file.
  return {"refuse", "fresh_no_optout", _refuse_fresh_message(db_path), false, false};
}

PlaintextDbState _read_db_state(const std::filesystem::path& db_path) {
  // Outside the error handling below: only absence counts as "no store".
  std::error_code ec;
  const bool exists = std::filesystem::exists(db_path, ec);
  // Other failures, such as denied access, throw here; taken as absence, they would make an
  // existing store look fresh.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw std::filesystem::filesystem_error("cannot examine store", db_path, ec);
  }
  if (!exists) return {};
  // A zero-length file holds no tables, so it is treated like an absent one and no connection is
  // opened.
  if (std::filesystem::file_size(db_path) == 0) return {};

  PlaintextDbState state;
  try {
    Connection conn = open_store(db_path);
    if (table_exists(conn, "metadata")) {
      const std::string select = "SELECT value FROM metadata WHERE key=?";
      // The row's presence is enough, even if its value is empty or NULL.
      state.has_wrapped_dek = conn.query_one(select, sql_params("wrapped_dek")).has_value();
      auto encrypted = conn.query_value(select, sql_params("encrypted"));
      if (encrypted) {
        auto text = sql_as_text(*encrypted);
        // Covers password-keyed stores, which are marked encrypted but have no "wrapped_dek" row;
        // either sign sets the same flag.
        if (text && is_encrypted_marker_value(*text)) state.has_wrapped_dek = true;
      }
      state.marker_present = conn.query_one(select, sql_params(PLAINTEXT_ACK_KEY)).has_value();
      auto written_by = conn.query_value(select, sql_params("written_by"));
      state.written_by_import = written_by && sql_as_text(*written_by) == std::optional<std::string>("import");
    }
    if (table_exists(conn, "nodes")) {
      // EXISTS stops at the first row, so the cost does not grow with the table.
      auto any = conn.query_value("SELECT EXISTS(SELECT 1 FROM nodes LIMIT 1)");
      state.has_content = any && sql_as_int(*any).value_or(0) != 0;
    }
  } catch (const SqliteError& error) {
    plaintext_gate_logger()->warn("[plaintext-gate] could not read {} for gate evaluation: {}", db_path.string(),
                                  error.what());
    // A store that exists but cannot be read is not known to be fresh:
    // opening it as plaintext could write over encrypted data.
    throw PlaintextRefused("[FAIL-CLOSED] Could not read " + db_path.string() +
                           " to decide whether it may be opened UNENCRYPTED: " + error.what());
  }
  return state;
}

// Cannot throw: if the write fails, the decision already made still holds, and the next start
// finds no marker and decides again.
void _write_marker(const std::filesystem::path& db_path) noexcept {
  try {
    // Directory and file are made before the connection opens, as SQLite would otherwise create
    // the file with permissions of its own choosing.
    create_private_directories(db_path.parent_path());
    create_private_file(db_path);
    Connection conn = open_store(db_path);
    // A fresh store has no `metadata` table yet; the primary key lets the REPLACE below keep a
    // single marker row on repeated writes.
    conn.exec("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)");
    conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", sql_params(PLAINTEXT_ACK_KEY, "1"));
  } catch (const std::exception& error) {
    try {
      plaintext_gate_logger()->warn("[plaintext-gate] could not persist plaintext marker on {}: {}", db_path.string(),
                                    error.what());
    } catch (...) {
      // Logging failed too; the decision stands without the marker.
    }
  }
}

// Either the configuration or the environment variable is enough to opt out; neither can veto the
// other.
PlaintextDecision enforce_plaintext_gate(const std::filesystem::path& db_path, bool allow_plaintext_config) {
  const bool allow_plaintext = allow_plaintext_config || _truthy(env_get(ENV_ALLOW_PLAINTEXT));
  const PlaintextDbState state = _read_db_state(db_path);
  PlaintextDecision decision =
      evaluate_plaintext_gate(db_path, state.has_wrapped_dek, state.has_content, state.marker_present, allow_plaintext,
                              state.written_by_import);
  // Thrown before the marker is written, so a refused start never records an acknowledgement.
  if (decision.action == "refuse") throw PlaintextRefused(decision.message);
  if (decision.write_marker) _write_marker(db_path);
  if (decision.loud) {
    const std::string rule(60, '=');
    plaintext_gate_logger()->warn("{}", rule);
    // Logged line by line, so that each line of a long message becomes a log record of its own.
    for (const auto& line : split_lines(decision.message)) plaintext_gate_logger()->warn("{}", line);
    plaintext_gate_logger()->warn("{}", rule);
  } else {
    plaintext_gate_logger()->debug("{}", decision.message);
  }
  return decision;
}

}  // namespace vorna::storage
