/*
 * Keeps node contents sealed with AES-GCM under one session key and opens them on request. The
 * stored entry stays sealed even while it is marked PLAINTEXT: decrypt_content hands a separate
 * plaintext to the caller, and the mark only records an opening until a timer or a direct call
 * clears it. One mutex guards the entries, key, statistics and audit records, which live in a
 * State object that delayed tasks can reach. A session key must be set before encrypting,
 * decrypting or rotating, and after shutdown those calls throw, as does setting a key.
 */
#include "vorna/security/crypto/in_memory.h"

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/ordered_map.h"
#include "vorna/security/crypto/package.h"

namespace vorna::crypto {

namespace {

std::shared_ptr<spdlog::logger> in_memory_logger() { return get_logger("vorna.security.crypto.in_memory"); }

}  // namespace

// Without a `last_encrypted_at_` the time comes from the system clock. encrypt_content passes a
// reading of the manager's own clock instead, so that all times in its entries come from one
// source.
EncryptedContentEntry::EncryptedContentEntry(std::string node_id_, std::string encrypted_data_,
                                             EncryptedNodeState state_, std::int64_t decrypt_count_,
                                             std::optional<double> last_decrypted_at_,
                                             std::optional<double> last_encrypted_at_)
    : node_id(std::move(node_id_)),
      encrypted_data(std::move(encrypted_data_)),
      state(state_),
      decrypt_count(decrypt_count_),
      last_decrypted_at(last_decrypted_at_),
      last_encrypted_at(last_encrypted_at_ ? *last_encrypted_at_ : system_clock().monotonic()) {}

// Shows the length of the sealed data, not its bytes, and prints None for an entry that has not
// been opened.
std::string EncryptedContentEntry::describe() const {
  return fmt::format(
      "EncryptedContentEntry(node_id='{}', encrypted_data=<{} bytes>, state={}, decrypt_count={}, "
      "last_decrypted_at={}, last_encrypted_at={})",
      node_id, encrypted_data.size(), to_string(state), decrypt_count,
      last_decrypted_at ? python_float_repr(*last_decrypted_at) : std::string("None"), python_float_repr(last_encrypted_at));
}

// Everything the manager holds, guarded by `mutex`. Re-seal tasks hold it
// weakly, so a task that fires after the manager is gone does nothing. The
// methods with a leading underscore run with `mutex` held and never take it.
struct InMemoryEncryptionManager::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<InMemoryEncryptionConfig> config_, const Clock& clock_)
      : config(std::move(config_)), clock(clock_) {}

  mutable std::mutex mutex;
  // The pointer is constant but the config it points to is not: the delay and the threshold are
  // read at each use, so a later change to the object takes effect.
  const std::shared_ptr<InMemoryEncryptionConfig> config;
  // Held by reference, so the clock must outlive this state.
  const Clock& clock;
  core::OrderedMap<std::string, EncryptedContentEntry> entries;
  // The copy that sealing and opening read, by way of _get_key_bytes. `protected_key` is an
  // additional holder of the same key, on which key_protected reports.
  std::optional<SecureBytes> key;
  std::unique_ptr<ProtectedKeyMaterial> protected_key;
  // Shared with the re-seal task of the opening, which stamps it.
  std::vector<std::shared_ptr<DecryptionRecord>> audit;
  InMemoryEncryptionStats stats;
  bool shutdown = false;
  // The latency means as running sums and counts: the same means as the
  // full sample lists, without keeping them.
  double encrypt_latency_sum = 0.0;
  std::int64_t encrypt_latency_count = 0;
  double decrypt_latency_sum = 0.0;
  std::int64_t decrypt_latency_count = 0;
  // Entries in state PLAINTEXT, kept as each state changes, so an opening
  // need not count the whole table.
  std::int64_t open_count = 0;

  void check_live() const {
    if (shutdown) throw InMemoryEncryptionError("Manager is shut down");
  }

  // Returns a clone, so an operation's key does not depend on the installed one; rotate_key wipes
  // the installed key while its clone is still in scope.
  SecureBytes _get_key_bytes() const {
    if (!key) throw NoKeyError("No session key set");
    return key->clone();
  }

  static void _wipe_bytearray(SecureBytes& ba) noexcept { secure_wipe_bytes(ba); }

  // Leaves `key` engaged with wiped bytes, so has_key() would still say true. The caller must go
  // straight on to install_key or key.reset().
  void _wipe_key_material() noexcept {
    if (protected_key) {
      protected_key->wipe();
      protected_key.reset();
    }
    if (key) _wipe_bytearray(*key);
  }

  // Installs a copy of `new_key` (the old material already wiped) and,
  // when asked for, its page-locked holder; `warning` names the moment.
  void install_key(ByteView new_key, std::string_view warning) {
    key.emplace(new_key);
    if (!config->use_memory_protection) return;
    try {
      // By now the key itself is installed, so a failure here costs only the extra holder: it is
      // logged, and the manager works on with key_protected() false.
      protected_key = std::make_unique<ProtectedKeyMaterial>(new_key);
    } catch (const std::exception& e) {
      // `warning` is a format string chosen at run time, so it must contain one placeholder for
      // the exception text.
      in_memory_logger()->warn(fmt::runtime(warning), e.what());
      protected_key.reset();
    }
  }

  // A default handle refers to no task and counts as done, so an entry that was never scheduled
  // passes through untouched.
  static void cancel_pending(EncryptedContentEntry& entry) noexcept {
    if (!entry._re_encrypt_task.done()) entry._re_encrypt_task.cancel();
  }

  // Samples of 2 ms and 4 ms give a sum of 6 and a count of 2, so a mean of 3. The count test
  // prevents a division by zero.
  void _update_avg_encrypt_latency() {
    if (encrypt_latency_count > 0) {
      stats.avg_encrypt_latency_ms = encrypt_latency_sum / static_cast<double>(encrypt_latency_count);
    }
  }

  void _update_avg_decrypt_latency() {
    if (decrypt_latency_count > 0) {
      stats.avg_decrypt_latency_ms = decrypt_latency_sum / static_cast<double>(decrypt_latency_count);
    }
  }

  // Does no cipher work, since the sealed data never left the entry; it clears the mark and
  // updates the counters. The state test makes a repeated call do nothing, so `open_count` cannot
  // drop twice for one opening. `record` may be null, and is stamped only when the state really
  // changes.
  void _re_encrypt_now(std::string_view node_id, DecryptionRecord* record) {
    EncryptedContentEntry* entry = entries.get(node_id);
    if (entry == nullptr || entry->state != EncryptedNodeState::PLAINTEXT) return;
    entry->state = EncryptedNodeState::ENCRYPTED;
    entry->last_encrypted_at = clock.monotonic();
    stats.total_re_encryptions += 1;
    if (record != nullptr) record->re_encrypted_at = entry->last_encrypted_at;
    open_count -= 1;
    stats.currently_decrypted = open_count;
  }

  void _schedule_re_encrypt(std::string_view node_id, const std::shared_ptr<DecryptionRecord>& record) {
    EncryptedContentEntry* entry = entries.get(node_id);
    if (entry == nullptr) return;
    // The delay runs from the latest opening: with a delay of 5 s, scheduled openings at 0 s and 3
    // s lead to one re-seal at 8 s, not at 5 s.
    cancel_pending(*entry);
    EventLoop* loop = EventLoop::current();
    // With no event loop on this thread there is nothing to run a timer, so the mark is cleared at
    // once, before decrypt_content returns.
    if (loop == nullptr) {
      _re_encrypt_now(node_id, record.get());
      return;
    }
    // The task runs on this same thread's loop, so it cannot start before
    // the slot below is filled. It re-checks its cancellation under the
    // mutex: another thread may cancel it after the loop has started it.
    auto self = std::make_shared<TaskHandle>();
    std::weak_ptr<State> weak = weak_from_this();
    // The id is captured as its own string because `node_id` is a view whose text may be gone when
    // the timer fires.
    entry->_re_encrypt_task = loop->call_later(
        config->re_encrypt_delay_s, [weak, self, id = std::string(node_id), record] {
          // Declared before the lock so that it is released after it: if this is the last
          // reference, the mutex must be unlocked before the state that contains it is destroyed.
          std::shared_ptr<State> state = weak.lock();
          if (!state) return;
          std::lock_guard lock(state->mutex);
          if (self->cancelled()) return;
          state->_re_encrypt_now(id, record.get());
        });
    *self = entry->_re_encrypt_task;
  }

  // Runs its work once; a destructor that follows shutdown_sync returns at the flag. The totals in
  // `stats` survive, while the entries, key and audit records go.
  void _do_shutdown(bool log) {
    if (shutdown) return;
    shutdown = true;
    // Must precede clear(), which destroys the handles needed to cancel the timers.
    for (auto& [id, entry] : entries) cancel_pending(entry);
    entries.clear();
    open_count = 0;
    _wipe_key_material();
    key.reset();
    audit.clear();
    encrypt_latency_sum = 0.0;
    encrypt_latency_count = 0;
    decrypt_latency_sum = 0.0;
    decrypt_latency_count = 0;
    if (log) in_memory_logger()->info("[F18] InMemoryEncryptionManager shut down, all material wiped");
  }
};

// A null config is replaced by a default one. `_state` is built from `_config`, so `_config` has
// to be initialised first.
InMemoryEncryptionManager::InMemoryEncryptionManager(std::shared_ptr<InMemoryEncryptionConfig> config,
                                                     const Clock& clock)
    : _config(config ? std::move(config) : std::make_shared<InMemoryEncryptionConfig>()),
      _state(std::make_shared<State>(_config, clock)) {
  (void)crypto_package();
}

// A re-seal task may already hold the state and be waiting for the mutex; once it gets in, it
// finds itself cancelled and the table empty.
InMemoryEncryptionManager::~InMemoryEncryptionManager() {
  std::lock_guard lock(_state->mutex);
  _state->_do_shutdown(false);
}

void InMemoryEncryptionManager::set_session_key(ByteView key) {
  std::lock_guard lock(_state->mutex);
  _state->check_live();
  // Checked before the wipe, so a rejected key leaves the current one in use. Existing entries are
  // not re-sealed here; that is the work of rotate_key.
  validate_key(key);
  _state->_wipe_key_material();
  _state->install_key(key, "[F18] Could not create ProtectedKeyMaterial: {}");
}

bool InMemoryEncryptionManager::has_key() const {
  std::lock_guard lock(_state->mutex);
  return _state->key.has_value() && !_state->shutdown;
}

// False when memory protection is off in the config, when the holder could not be created, and
// after shutdown.
bool InMemoryEncryptionManager::key_protected() const {
  std::lock_guard lock(_state->mutex);
  const auto& holder = _state->protected_key;
  return holder && !holder->wiped() && holder->locked();
}

void InMemoryEncryptionManager::encrypt_content(std::string_view node_id, std::string_view content) {
  std::lock_guard lock(_state->mutex);
  State& s = *_state;
  s.check_live();
  const SecureBytes key = s._get_key_bytes();
  const double start = s.clock.monotonic();
  // Sealed straight from the caller's bytes: no working copy of the
  // plaintext is made, so none is left to wipe.
  std::string sealed = encrypt_aes_gcm(ByteView(content), key, ByteView(node_id));
  EncryptedContentEntry fresh(std::string(node_id), std::move(sealed), EncryptedNodeState::ENCRYPTED, 0,
                              std::nullopt, s.clock.monotonic());
  // The new seal already exists at this point, so a failed encryption leaves the old entry as it
  // was. The old timer must not act on the replacement, and an open entry leaves the count because
  // the fresh one starts out ENCRYPTED.
  if (EncryptedContentEntry* old = s.entries.get(node_id)) {
    State::cancel_pending(*old);
    if (old->state == EncryptedNodeState::PLAINTEXT) s.open_count -= 1;
  }
  s.entries.insert_or_assign(std::string(node_id), std::move(fresh));
  s.encrypt_latency_sum += (s.clock.monotonic() - start) * 1000.0;
  s.encrypt_latency_count += 1;
  s.stats.total_encryptions += 1;
  s.stats.total_entries = static_cast<std::int64_t>(s.entries.size());
  s._update_avg_encrypt_latency();
}

SecureContent InMemoryEncryptionManager::decrypt_content(std::string_view node_id, std::string_view purpose,
                                                         bool schedule_re_encrypt) {
  std::lock_guard lock(_state->mutex);
  State& s = *_state;
  s.check_live();
  const SecureBytes key = s._get_key_bytes();
  EncryptedContentEntry* entry = s.entries.get(node_id);
  if (entry == nullptr) throw EntryNotFoundError("No encrypted entry for node: " + std::string(node_id));
  const double start = s.clock.monotonic();
  // If this throws, no counter, state or audit record has changed yet.
  SecureBytes plaintext = decrypt_aes_gcm(entry->encrypted_data, key, ByteView(node_id));
  s.decrypt_latency_sum += (s.clock.monotonic() - start) * 1000.0;
  s.decrypt_latency_count += 1;
  s.stats.total_decryptions += 1;
  s._update_avg_decrypt_latency();

  const double now = s.clock.monotonic();
  // Counts open nodes, not openings: opening one node twice and another once gives 2, while their
  // `decrypt_count` values are 2 and 1.
  if (entry->state != EncryptedNodeState::PLAINTEXT) s.open_count += 1;
  entry->state = EncryptedNodeState::PLAINTEXT;
  entry->decrypt_count += 1;
  entry->last_decrypted_at = now;
  auto record = std::make_shared<DecryptionRecord>(
      DecryptionRecord{std::string(node_id), std::string(purpose), now, std::nullopt});
  s.audit.push_back(record);

  const std::int64_t open = s.open_count;
  s.stats.currently_decrypted = open;
  const std::int64_t threshold = s.config->concurrent_warning_threshold;
  // Reaching the threshold is enough, and each further opening warns again: with a threshold of 3,
  // the third open node warns, and so does reopening it while three are open.
  if (open >= threshold) {
    s.stats.warnings_issued += 1;
    in_memory_logger()->warn("[F18] {} nodes currently decrypted (threshold: {})", open, threshold);
  }
  // Comes after the counting and the audit entry because, without an event loop, it re-seals on
  // the spot, lowering `open_count` and stamping the record.
  if (schedule_re_encrypt) s._schedule_re_encrypt(node_id, record);
  return SecureContent(std::move(plaintext));
}

// Needs no check for shutdown: the table is empty by then, so the lookup finds nothing.
void InMemoryEncryptionManager::re_encrypt_now(std::string_view node_id, DecryptionRecord* record) {
  std::lock_guard lock(_state->mutex);
  _state->_re_encrypt_now(node_id, record);
}

std::int64_t InMemoryEncryptionManager::rotate_key(ByteView new_key) {
  std::lock_guard lock(_state->mutex);
  State& s = *_state;
  s.check_live();
  // A manager with no key throws here even when it has no entries, so the first key must come
  // through set_session_key.
  const SecureBytes old_key = s._get_key_bytes();
  const SecureBytes next_key(new_key);  // the caller may change its buffer later
  validate_key(next_key);
  // Stage every new seal first: an entry that does not open ends the
  // rotation with nothing changed.
  std::vector<std::string> staged;
  staged.reserve(s.entries.size());
  for (const auto& [id, entry] : s.entries) {
    const SecureBytes plaintext = decrypt_aes_gcm(entry.encrypted_data, old_key, ByteView(id));
    staged.push_back(encrypt_aes_gcm(plaintext, next_key, ByteView(id)));
  }
  std::int64_t count = 0;
  // Seals are matched to entries by position alone, so this pass must visit the table in the same
  // order as the staging pass, with no insertion or removal between them.
  auto sealed = staged.begin();
  for (auto& [id, entry] : s.entries) {
    // The entry is marked sealed just below, so its timer has nothing left to do.
    State::cancel_pending(entry);
    entry.encrypted_data = std::move(*sealed++);
    entry.state = EncryptedNodeState::ENCRYPTED;
    entry.last_encrypted_at = s.clock.monotonic();
    count += 1;
  }
  s.open_count = 0;
  s._wipe_key_material();
  s.install_key(next_key, "[F18] Could not create ProtectedKeyMaterial after rotation: {}");
  s.stats.total_key_rotations += 1;
  in_memory_logger()->info("[F18] Key rotated, {} entries re-encrypted", count);
  return count;
}

bool InMemoryEncryptionManager::has_entry(std::string_view node_id) const {
  std::lock_guard lock(_state->mutex);
  return _state->entries.contains(node_id);
}

// Returns a copy, sealed data included, so the caller holds nothing that a later change to the
// table could invalidate.
std::optional<EncryptedContentEntry> InMemoryEncryptionManager::get_entry(std::string_view node_id) const {
  std::lock_guard lock(_state->mutex);
  const EncryptedContentEntry* entry = _state->entries.get(node_id);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

bool InMemoryEncryptionManager::remove_entry(std::string_view node_id) {
  std::lock_guard lock(_state->mutex);
  State& s = *_state;
  EncryptedContentEntry* entry = s.entries.get(node_id);
  if (entry == nullptr) return false;
  // Erasing destroys the handle, so the timer is cancelled first.
  State::cancel_pending(*entry);
  if (entry->state == EncryptedNodeState::PLAINTEXT) s.open_count -= 1;
  s.entries.erase(node_id);
  s.stats.total_entries = static_cast<std::int64_t>(s.entries.size());
  return true;
}

// A missing or unrecognised level gives false, and case does not matter. The mutex is left to the
// other overload, which takes it; locking here as well would deadlock.
bool InMemoryEncryptionManager::should_encrypt(const std::optional<std::string>& sensitivity) const {
  if (!sensitivity) return false;
  const auto level = parse<SensitivityLevel>(unicode_lower(*sensitivity));
  return level && should_encrypt(*level);
}

bool InMemoryEncryptionManager::should_encrypt(SensitivityLevel sensitivity) const {
  std::lock_guard lock(_state->mutex);
  return _config->enabled && _config->apply_to_levels.contains(sensitivity);
}

std::int64_t InMemoryEncryptionManager::entry_count() const {
  std::lock_guard lock(_state->mutex);
  return static_cast<std::int64_t>(_state->entries.size());
}

std::vector<std::string> InMemoryEncryptionManager::node_ids() const {
  std::lock_guard lock(_state->mutex);
  return _state->entries.keys();
}

InMemoryEncryptionStats InMemoryEncryptionManager::get_stats() const {
  std::lock_guard lock(_state->mutex);
  State& s = *_state;
  // Recomputed on each read because remove_entry, rotate_key and shutdown change `open_count`
  // without writing it to the statistics.
  s.stats.total_entries = static_cast<std::int64_t>(s.entries.size());
  s.stats.currently_decrypted = s.open_count;
  return s.stats;
}

std::vector<DecryptionRecord> InMemoryEncryptionManager::audit_log() const {
  std::lock_guard lock(_state->mutex);
  std::vector<DecryptionRecord> out;
  out.reserve(_state->audit.size());
  // Copies the records themselves, not the pointers, so a re-seal that stamps one later does not
  // alter the returned list.
  for (const auto& record : _state->audit) out.push_back(*record);
  return out;
}

// All the work is finished before the handle is returned, so there is nothing to wait for.
TaskHandle InMemoryEncryptionManager::shutdown() {
  shutdown_sync();
  return TaskHandle();  // refers to no task: already done
}

void InMemoryEncryptionManager::shutdown_sync() {
  std::lock_guard lock(_state->mutex);
  _state->_do_shutdown(true);
}

bool InMemoryEncryptionManager::is_shutdown() const {
  std::lock_guard lock(_state->mutex);
  return _state->shutdown;
}

}  // namespace vorna::crypto
