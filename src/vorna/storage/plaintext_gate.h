#pragma once

// The plaintext gate: whether a store that is about to be opened without
// encryption may be, and the operator's acceptance of an unencrypted store,
// recorded inside that store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/error.h"

namespace vorna::storage {

// Metadata key of the acknowledgement marker.
inline constexpr std::string_view PLAINTEXT_ACK_KEY = "plaintext_acknowledged";
// Environment variable of the opt-out.
inline constexpr std::string_view ENV_ALLOW_PLAINTEXT = "VORNA_ALLOW_PLAINTEXT";

// The gate's verdict.
struct PlaintextDecision {
  std::string action;       // "refuse" or "proceed"
  std::string reason_code;  // "encrypted_no_key", "explicit_optout", "acknowledged", "imported_no_optout",
                            // "grandfathered", "fresh_no_optout"
  std::string message;      // operator-facing text naming the store path
  bool write_marker = false;
  bool loud = false;
  bool operator==(const PlaintextDecision&) const = default;
};

// A refusing verdict; the text is the decision's message.
class PlaintextRefused : public Error {
 public:
  using Error::Error;
};

// What the gate reads of a store.
struct PlaintextDbState {
  // A "wrapped_dek" row exists (any value), or the "encrypted" row passes the
  // engine's marker test (a password-keyed store has no wrapped key).
  bool has_wrapped_dek = false;
  bool has_content = false;     // the nodes table holds a row
  bool marker_present = false;  // a "plaintext_acknowledged" row exists (any value)
  bool written_by_import = false;  // a "written_by" row says an import or restore wrote the store
  bool operator==(const PlaintextDbState&) const = default;
};

// Decides whether the store at `db_path` may be opened unencrypted. The
// opt-out is `allow_plaintext_config`, else VORNA_ALLOW_PLAINTEXT (read at
// each call). Returns the proceeding decision after recording the marker
// when it asks for one and logging its message (a warning banner, one record
// per line, for "grandfathered"; one debug record otherwise). Throws
// PlaintextRefused, having written and logged nothing, when the store is
// encrypted, fresh without the opt-out, or exists but cannot be read. A
// failure to examine the path other than its absence propagates.
PlaintextDecision enforce_plaintext_gate(const std::filesystem::path& db_path, bool allow_plaintext_config = false);

// The decision table, first matching row wins: wrapped key -> refuse; opt-out
// -> proceed (marker when none); marker -> proceed; content of a store an
// import wrote -> refuse (it never predates encryption); content -> proceed
// loudly with the marker; otherwise refuse. Pure; never throws.
PlaintextDecision evaluate_plaintext_gate(const std::filesystem::path& db_path, bool has_wrapped_dek, bool has_content,
                                          bool marker_present, bool allow_plaintext, bool written_by_import = false);

// The store's state. A missing or empty file is all false and is not opened.
// A file that exists but cannot be read logs "[plaintext-gate] could not read
// ..." and throws PlaintextRefused naming the error.
PlaintextDbState _read_db_state(const std::filesystem::path& db_path);

// Records the marker (creating the directory, 0700, the file, 0600, and the
// metadata table as needed). Logs "[plaintext-gate] could not persist
// plaintext marker ..." on failure; never throws.
void _write_marker(const std::filesystem::path& db_path) noexcept;

// Whether `raw`, trimmed and lower-cased, is "1", "true", "yes" or "on".
bool _truthy(const std::optional<std::string>& raw);

std::string _refuse_fresh_message(const std::filesystem::path& db_path);
std::string _refuse_encrypted_message(const std::filesystem::path& db_path);

}  // namespace vorna::storage
