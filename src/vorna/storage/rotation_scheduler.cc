#include "vorna/storage/rotation_scheduler.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>

#include "vorna/base/encoding.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/storage/migration_toolkit.h"
#include "vorna/storage/rotation_internal.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

namespace {

constexpr std::int64_t kMicrosPerDay = std::int64_t{86400} * 1000000;

std::atomic<double>& busy_timeout_slot() {
  static std::atomic<double> slot{-1.0};
  return slot;
}

// Whole days in `micros`, rounded toward minus infinity.
std::int64_t floor_days(std::int64_t micros) {
  std::int64_t q = micros / kMicrosPerDay;
  if (micros % kMicrosPerDay != 0 && micros < 0) --q;
  return q;
}

int severity(const std::string& status) {
  if (status == "compliant") return 0;
  if (status == "unknown") return 1;
  if (status == "warning") return 2;
  if (status == "overdue") return 3;
  return 4;  // "critical"
}

// The text of a history member taken as found: text as it is, anything else
// as its JSON text.
std::string text_member(const Json& value) { return value.is_string() ? value.get<std::string>() : json_dump(value); }

}  // namespace

// ---- Shared with the rotations ----

std::shared_ptr<spdlog::logger> rotation_logger() {
  static const auto& logger = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.security.crypto.rotation_scheduler"));
  return logger;
}

double rotation_busy_timeout_s() {
  const double hooked = busy_timeout_slot().load();
  return hooked >= 0 ? hooked : MIGRATION_BUSY_TIMEOUT_S;
}

std::string new_rotation_id() { return hex_encode(SecureBytes::random(8).view().str()); }

void testing_hooks::set_rotation_busy_timeout(std::optional<double> seconds) {
  busy_timeout_slot().store(seconds ? *seconds : -1.0);
}

// ---- The record ----

Json StorageRotationRecord::to_dict() const {
  Json out = Json::object();
  out["rotation_id"] = rotation_id;
  out["key_type"] = key_type;
  out["rotated_at"] = rotated_at;
  out["reason"] = reason;
  out["records_affected"] = records_affected;
  out["duration_seconds"] = duration_seconds;
  out["success"] = success;
  if (error && !error->empty()) out["error"] = *error;
  if (!notes.empty()) out["notes"] = notes;
  return out;
}

StorageRotationRecord StorageRotationRecord::from_dict(const Json& entry) {
  if (!entry.is_object()) throw WrongTypeError("a rotation history entry must be an object");
  auto required = [&](const char* name) {
    const auto it = entry.find(name);
    if (it == entry.end()) throw MissingKeyError(name);
    return text_member(*it);
  };
  StorageRotationRecord r;
  r.rotation_id = required("rotation_id");
  r.key_type = required("key_type");
  r.rotated_at = required("rotated_at");
  r.reason = required("reason");
  if (const auto it = entry.find("records_affected"); it != entry.end() && it->is_number()) {
    if (it->is_number_float()) {
      const double d = it->get<double>();
      // Only a count the integer type can hold; anything else keeps the default.
      if (std::isfinite(d) && std::fabs(d) < 9.0e18) r.records_affected = static_cast<std::int64_t>(d);
    } else {
      r.records_affected = it->get<std::int64_t>();
    }
  }
  if (const auto it = entry.find("duration_seconds"); it != entry.end() && it->is_number()) {
    r.duration_seconds = it->get<double>();
  }
  if (const auto it = entry.find("success"); it != entry.end()) r.success = json_truthy(*it);
  if (const auto it = entry.find("error"); it != entry.end() && !it->is_null()) r.error = text_member(*it);
  if (const auto it = entry.find("notes"); it != entry.end() && !it->is_null()) r.notes = text_member(*it);
  return r;
}

std::string StorageRotationRecord::repr() const {
  return "StorageRotationRecord(rotation_id=" + python_repr(Json(rotation_id)) +
         ", key_type=" + python_repr(Json(key_type)) + ", rotated_at=" + python_repr(Json(rotated_at)) +
         ", reason=" + python_repr(Json(reason)) + ", records_affected=" + std::to_string(records_affected) +
         ", duration_seconds=" + python_float_repr(duration_seconds) + ", success=" + (success ? "True" : "False") +
         ", error=" + (error ? python_repr(Json(*error)) : std::string("None")) +
         ", notes=" + python_repr(Json(notes)) + ")";
}

std::string _recovery_key_fingerprint(std::string_view recovery_key_display) {
  return sha256_hex(recovery_key_display).substr(0, 8);
}

// ---- Stored values ----

std::optional<ZonedTime> parse_key_timestamp(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  return parse_iso_zoned(*stored);
}

std::optional<std::vector<StorageRotationRecord>> parse_rotation_history(std::string_view stored) {
  Json parsed;
  try {
    parsed = json_parse(stored);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!parsed.is_array()) return std::nullopt;
  std::vector<StorageRotationRecord> out;
  out.reserve(parsed.size());
  for (const auto& entry : parsed) {
    if (!entry.is_object()) return std::nullopt;
    try {
      out.push_back(StorageRotationRecord::from_dict(entry));
    } catch (const MissingKeyError&) {
      return std::nullopt;
    }
  }
  return out;
}

std::string prepend_rotation_history(const std::optional<std::string>& stored, const StorageRotationRecord& record) {
  Json history = Json::array();
  if (stored && !stored->empty()) {
    // A value that does not parse is replaced: there is nothing to keep.
    try {
      history = json_parse(*stored);
    } catch (const Error&) {
      history = Json::array();
    }
    if (!history.is_array()) {
      throw InvalidValueError("the stored rotation history is JSON but not an array; it is left as it is");
    }
  }
  Json out = Json::array();
  out.push_back(record.to_dict());
  for (auto& entry : history) {
    if (out.size() >= MAX_ROTATION_HISTORY) break;
    out.push_back(std::move(entry));
  }
  return json_dump(out);
}

// ---- The scheduler ----

RotationScheduler::RotationScheduler(std::string db_path, std::shared_ptr<StorageEncryptionManager> encryption_manager,
                                     PasswordProvider password_provider, FingerprintProvider hw_fingerprint_provider,
                                     int dek_rotation_days, int kek_rotation_days, EventCallback event_callback,
                                     const Clock& clock)
    : _db_path(std::move(db_path)),
      _enc(std::move(encryption_manager)),
      _password_provider(std::move(password_provider)),
      _hw_fingerprint_provider(std::move(hw_fingerprint_provider)),
      _dek_rotation_days(dek_rotation_days),
      _kek_rotation_days(kek_rotation_days),
      _event_callback(std::move(event_callback)),
      _clock(&clock) {
  if (!_enc || !_enc->is_unlocked()) {
    throw StorageEncryptionError("RotationScheduler requires an unlocked encryption manager");
  }
}

Json RotationScheduler::check_dek_compliance() const {
  auto last = _read_metadata_timestamp(META_DEK_ROTATED_AT);
  if (!last) last = _read_metadata_timestamp(META_DEK_CREATED_AT);
  return _evaluate_compliance(last, _dek_rotation_days, "dek");
}

Json RotationScheduler::check_kek_compliance() const {
  auto last = _read_metadata_timestamp(META_KEK_ROTATED_AT);
  if (!last) last = _read_metadata_timestamp(META_KEK_CREATED_AT);
  return _evaluate_compliance(last, _kek_rotation_days, "kek");
}

Json RotationScheduler::check_all_compliance() const {
  Json dek = check_dek_compliance();
  Json kek = check_kek_compliance();
  const std::string dek_status = dek["status"].get<std::string>();
  const std::string kek_status = kek["status"].get<std::string>();
  const std::string overall = severity(kek_status) > severity(dek_status) ? kek_status : dek_status;
  Json out = Json::object();
  out["dek"] = std::move(dek);
  out["kek"] = std::move(kek);
  out["overall_status"] = overall;
  out["dek_rotation_days"] = _dek_rotation_days;
  out["kek_rotation_days"] = _kek_rotation_days;
  return out;
}

Json RotationScheduler::_evaluate_compliance(const std::optional<ZonedTime>& last_rotation, int rotation_days,
                                             const std::string& key_type) const {
  const std::string kt = unicode_upper(key_type);
  Json out = Json::object();
  out["key_type"] = key_type;
  if (!last_rotation) {
    out["status"] = "unknown";
    out["days_since_rotation"] = nullptr;
    out["rotation_due_in"] = nullptr;
    out["last_rotation"] = nullptr;
    out["message"] = "No rotation timestamp found for " + kt + ". Cannot determine age. Manual rotation recommended.";
    return out;
  }
  if (!last_rotation->offset_minutes) {
    throw InvalidValueError("the stored " + kt + " rotation time '" + format_iso(*last_rotation) +
                            "' carries no UTC offset and cannot be compared with the current time");
  }
  const std::int64_t now = _clock->now().micros();
  const std::int64_t last = last_rotation->instant.micros();
  const std::int64_t days_since = floor_days(now - last);
  const std::int64_t deadline = last + std::int64_t{rotation_days} * kMicrosPerDay;
  const std::int64_t due_in = floor_days(deadline - now);
  const bool dek = key_type == "dek";
  const std::int64_t warning_days = dek ? 14 : 30;
  const std::int64_t grace_days = dek ? 7 : 14;
  const std::int64_t magnitude = due_in < 0 ? -due_in : due_in;
  std::string status;
  std::string message;
  if (due_in > warning_days) {
    status = "compliant";
    message = kt + " rotation in " + std::to_string(due_in) + " days";
  } else if (due_in > 0) {
    status = "warning";
    message = kt + " rotation due in " + std::to_string(due_in) + " days";
  } else if (magnitude <= grace_days) {
    status = "overdue";
    message = kt + " rotation overdue by " + std::to_string(magnitude) + " days (within grace period)";
  } else {
    status = "critical";
    message = kt + " rotation critically overdue by " + std::to_string(magnitude) + " days (past grace period)";
  }
  out["status"] = status;
  out["days_since_rotation"] = days_since;
  out["rotation_due_in"] = due_in;
  out["last_rotation"] = format_iso(*last_rotation);
  out["message"] = message;
  return out;
}

std::vector<StorageRotationRecord> RotationScheduler::rotate_if_due() {
  std::vector<StorageRotationRecord> done;
  const auto due = [](const Json& result) {
    const std::string status = result["status"].get<std::string>();
    return status == "overdue" || status == "critical";
  };
  if (due(check_kek_compliance())) {
    try {
      done.push_back(rotate_kek("scheduled"));
    } catch (const std::exception& error) {
      rotation_logger()->warn("[SEC-14] Scheduled KEK rotation failed (non-critical)\n{}", exception_trace(error));
    }
  }
  // Read only now: a key-encryption-key rotation has finished by here.
  if (due(check_dek_compliance())) {
    try {
      done.push_back(rotate_dek("scheduled"));
    } catch (const std::exception& error) {
      rotation_logger()->warn("[SEC-14] Scheduled DEK rotation failed (non-critical)\n{}", exception_trace(error));
    }
  }
  return done;
}

std::vector<StorageRotationRecord> RotationScheduler::get_rotation_history() const {
  Connection conn = open_rotation_reader(_db_path);
  const auto row = conn.query_one("SELECT value FROM metadata WHERE key = ?", sql_params(META_ROTATION_HISTORY));
  conn.close();
  if (!row) return {};
  const auto* text = std::get_if<std::string>(&row->at(0));
  std::optional<std::vector<StorageRotationRecord>> parsed;
  if (text) parsed = parse_rotation_history(*text);
  if (!parsed) {
    rotation_logger()->warn("[SEC-14] Corrupt rotation history in metadata");
    return {};
  }
  return std::move(*parsed);
}

Json RotationScheduler::get_status() const {
  Json compliance = check_all_compliance();
  const auto history = get_rotation_history();
  Json last_dek = nullptr;
  Json last_kek = nullptr;
  for (const auto& record : history) {
    if (last_dek.is_null() && record.key_type == "dek") last_dek = record.rotated_at;
    if (last_kek.is_null() && record.key_type == "kek") last_kek = record.rotated_at;
  }
  Json config = Json::object();
  config["dek_rotation_days"] = _dek_rotation_days;
  config["kek_rotation_days"] = _kek_rotation_days;
  config["db_path"] = _db_path;
  Json hist = Json::object();
  hist["total_rotations"] = history.size();
  hist["last_dek_rotation"] = std::move(last_dek);
  hist["last_kek_rotation"] = std::move(last_kek);
  Json out = Json::object();
  out["compliance"] = std::move(compliance);
  out["config"] = std::move(config);
  out["history"] = std::move(hist);
  return out;
}

std::optional<ZonedTime> RotationScheduler::_read_metadata_timestamp(std::string_view key) const {
  Connection conn = open_rotation_reader(_db_path);
  const auto value = conn.query_value("SELECT value FROM metadata WHERE key = ?", sql_params(key));
  conn.close();
  if (!value) return std::nullopt;
  const auto* text = std::get_if<std::string>(&*value);
  if (!text) return std::nullopt;
  return parse_key_timestamp(*text);
}

void RotationScheduler::_append_rotation_history(Connection& conn, const StorageRotationRecord& record) {
  if (!conn.in_transaction()) {
    throw StateError(
        "i-0124: _append_rotation_history requires an OPEN write transaction -- it read-modify-writes the rotation "
        "history blob, and outside a transaction a concurrent rotation in another process silently drops an audit "
        "record. Take the write lock (any INSERT/UPDATE, or BEGIN IMMEDIATE) first.");
  }
  const auto value = conn.query_value("SELECT value FROM metadata WHERE key = ?", sql_params(META_ROTATION_HISTORY));
  std::optional<std::string> stored;
  if (value) {
    if (const auto* text = std::get_if<std::string>(&*value)) stored = *text;
  }
  conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
           sql_params(META_ROTATION_HISTORY, prepend_rotation_history(stored, record)));
}

void RotationScheduler::_emit_event(const std::string& event_type, const Json& data) const {
  if (!_event_callback) return;
  try {
    _event_callback(event_type, data);
  } catch (const std::exception& error) {
    rotation_logger()->debug("[SEC-14] Event callback failed for {}\n{}", event_type, exception_trace(error));
  }
}

// ---- Connections ----

Connection open_rotation_reader(const std::string& db_path) {
  const double timeout = rotation_busy_timeout_s();
  Connection conn = Connection::open(db_path, timeout);
  conn.exec("PRAGMA journal_mode=WAL");
  conn.exec("PRAGMA busy_timeout=" + std::to_string(static_cast<std::int64_t>(timeout * 1000)));
  return conn;
}

}  // namespace vorna::storage
