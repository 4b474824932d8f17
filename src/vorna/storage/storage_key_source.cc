/*
 * Finds the storage passphrase, either in an environment variable or in the output of a shell
 * command, and hands it on in a SecureBytes. The free functions settle the source from the
 * environment and the configuration, and retry a failing command; the two StorageEncryptionManager
 * methods make a single attempt and go straight on to unlock_from_password. Commands run through
 * /bin/sh with an environment stripped of secrets, and error texts give the size of their stderr,
 * not its content.
 */
#include "vorna/storage/storage_key_source.h"

#include <unistd.h>

#include <cstring>
#include <thread>

#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/base/process.h"
#include "vorna/base/text.h"
#include "vorna/storage/encryption.h"

namespace vorna::storage {

namespace {

// The shared pointer is allocated once, on first use, and never freed, so logging still works
// while other static objects are being destroyed at exit.
std::shared_ptr<spdlog::logger> storage_key_source_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.security.storage_key_source"));
  return log;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's buffer, so it must be used before that buffer is wiped or
// freed. Input made only of blanks gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The flag picks key_source when true and key_command when false. No configuration and a value not
// set both come back as empty text.
std::string configured(const std::optional<EncryptionConfig>& cfg, bool source) {
  if (!cfg) return "";
  const std::optional<std::string>& v = source ? cfg->key_source : cfg->key_command;
  return v.value_or("");
}

}  // namespace

std::pair<std::string, std::string> resolve_source(const std::optional<EncryptionConfig>& enc_config) {
  // value_or falls back only when the variable is absent. A variable that is set but empty
  // therefore hides the configuration: with key_source "command" configured and
  // VORNA_STORAGE_KEY_SOURCE="", the source becomes "env".
  std::string source = env_get("VORNA_STORAGE_KEY_SOURCE").value_or(configured(enc_config, true));
  if (source.empty()) source = "env";
  std::string command = env_get("VORNA_STORAGE_KEY_COMMAND").value_or(configured(enc_config, false));
  // Only the source is normalized, so " Command " selects the command path. The command is passed
  // on exactly as written, since the shell gives blanks and case a meaning.
  return {unicode_lower(py_strip(source)), command};
}

// Tells whether a passphrase source is set up without running the command, so true does not
// promise that a passphrase can be obtained.
bool storage_encryption_requested(const std::optional<EncryptionConfig>& enc_config) {
  auto [source, command] = resolve_source(enc_config);
  if (source == "command") return !command.empty();
  std::optional<std::string> password = env_get("VORNA_STORAGE_PASSWORD");
  bool set = password && !password->empty();
  // The local copy is wiped, but only after its emptiness has been recorded in set.
  if (password) secure_zero(password->data(), password->size());
  return set;
}

// Makes one attempt and reports failure by value, so the caller decides about retries. Either the
// password is present and the text is empty, or the text holds a reason worded to follow
// "key_command attempt 1/3".
std::pair<std::optional<SecureBytes>, std::string> _run_key_command_once(std::string_view command,
                                                                         const KeyCommandLimits& limits) {
  RunOptions options;
  options.group = ProcessGroup::NEW_SESSION;
  options.timeout = limits.timeout;
  // The command yields the passphrase; it is given none of the secrets.
  options.env = child_env_without_secrets();
  ProcessResult r;
  try {
    r = run_process({"/bin/sh", "-c", std::string(command)}, options);
  } catch (const ProcessError& e) {
    return {std::nullopt, std::string("failed to run: ") + std::strerror(e.code())};
  }
  if (r.timed_out) {
    // A command that was cut off may already have printed part of the passphrase.
    secure_zero(r.out.data(), r.out.size());
    return {std::nullopt, "timed out after " + std::to_string(limits.timeout.count() / 1000) + "s"};
  }
  std::string_view out = trim_ascii(r.out);
  // Any output that is not blank counts as the passphrase, whatever the exit code;
  // unlock_from_command refuses a nonzero code instead.
  if (!out.empty()) {
    // The password has to be built before the wipe, because out points into r.out.
    SecureBytes password{ByteView(out)};
    secure_zero(r.out.data(), r.out.size());
    return {std::move(password), ""};
  }
  secure_zero(r.out.data(), r.out.size());
  // The command's stderr may echo the secret: only its length is told.
  std::string why = "returned empty output (exit code " + std::to_string(r.status);
  if (!r.err.empty()) why += "; " + std::to_string(r.err.size()) + " byte(s) on stderr, not shown";
  secure_zero(r.err.data(), r.err.size());
  return {std::nullopt, why + ")"};
}

// The required flag matters only for the environment source, where a missing passphrase otherwise
// yields nothing. Once the command source is chosen, an empty command or a last failed attempt
// throws in either case.
std::optional<SecureBytes> resolve_storage_password(const std::optional<EncryptionConfig>& enc_config, bool required,
                                                    const KeyCommandLimits& limits) {
  auto [source, command] = resolve_source(enc_config);
  if (source == "command") {
    if (command.empty()) {
      throw StorageEncryptionError("key_source='command' but VORNA_STORAGE_KEY_COMMAND / key_command is empty");
    }
    std::string last_error;
    for (int attempt = 1; attempt <= limits.attempts; ++attempt) {
      auto [password, error] = _run_key_command_once(command, limits);
      if (password) return std::move(password);
      last_error = std::move(error);
      // No warning or wait follows the final attempt: three attempts mean at most two pauses.
      if (attempt < limits.attempts) {
        storage_key_source_logger()->warn("key_command attempt {}/{} {}; retrying in {:.0f}s", attempt, limits.attempts,
                                          last_error, limits.retry_delay_s);
        // A caller that supplies pause replaces the real sleep, which lets the retry path run
        // without waiting.
        if (limits.pause) {
          limits.pause(limits.retry_delay_s);
        } else {
          std::this_thread::sleep_for(std::chrono::duration<double>(limits.retry_delay_s));
        }
      }
    }
    throw StorageEncryptionError("key_command failed after " + std::to_string(limits.attempts) +
                                 " attempts: " + last_error);
  }
  std::string text = env_get("VORNA_STORAGE_PASSWORD").value_or("");
  // A variable that is set but empty is treated like one that is absent.
  if (text.empty()) {
    if (required) throw StorageEncryptionError("Storage encryption enabled but VORNA_STORAGE_PASSWORD not set");
    return std::nullopt;
  }
  return SecureBytes::take(text);
}

// ---- The manager's own key-source unlocks -----------------------------------------

void StorageEncryptionManager::unlock_from_env(ByteView salt, ByteView hw_fingerprint, ByteView wrapped_dek,
                                               const std::optional<PQEnvelope>& pq) {
  // Looks at the environment variable alone; the configuration and the key source setting play no
  // part here.
  std::string password = env_get("VORNA_STORAGE_PASSWORD").value_or("");
  if (password.empty()) {
    throw StorageEncryptionError(
        "VORNA_STORAGE_PASSWORD environment variable not set. Storage encryption requires a password.");
  }
  SecureBytes held = SecureBytes::take(password);
  unlock_from_password(crypto::PasswordInput::text(held.view().str()), salt, hw_fingerprint, wrapped_dek, pq);
}

void StorageEncryptionManager::unlock_from_command(std::string_view command, ByteView salt, ByteView hw_fingerprint,
                                                   ByteView wrapped_dek, const std::optional<PQEnvelope>& pq) {
  if (command.empty()) throw StorageEncryptionError("key_command is empty");
  // The command runs in our process group with our standard input, so that
  // it can ask at the terminal.
  RunOptions options;
  options.group = ProcessGroup::INHERIT;
  options.stdin_fd = STDIN_FILENO;
  options.timeout = std::chrono::milliseconds(30000);
  options.env = child_env_without_secrets();
  ProcessResult r;
  try {
    r = run_process({"/bin/sh", "-c", std::string(command)}, options);
  } catch (const ProcessError& e) {
    throw StorageEncryptionError(std::string("Key command failed: ") + std::strerror(e.code()));
  } catch (const std::exception& e) {
    // Keeps the original exception nested inside, so a handler that expects StorageEncryptionError
    // can still reach the cause. ProcessError is caught first because it carries an error code
    // that strerror can describe.
    std::throw_with_nested(StorageEncryptionError(std::string("Key command failed: ") + e.what()));
  }
  if (r.timed_out) {
    secure_zero(r.out.data(), r.out.size());
    throw StorageEncryptionError("Key command timed out (30s limit)");
  }
  // A failed command is refused even if it printed something, and that output is wiped unused.
  if (r.status != 0) {
    secure_zero(r.out.data(), r.out.size());
    const std::size_t err_bytes = r.err.size();
    secure_zero(r.err.data(), r.err.size());
    throw StorageEncryptionError("Key command exited with code " + std::to_string(r.status) + " (" +
                                 std::to_string(err_bytes) + " byte(s) on stderr, not shown)");
  }
  // py_strip returns its own string, unlike the view from trim_ascii, so r.out can be wiped before
  // the password is checked.
  std::string password = py_strip(r.out);
  secure_zero(r.out.data(), r.out.size());
  if (password.empty()) throw StorageEncryptionError("Key command returned empty password");
  SecureBytes held = SecureBytes::take(password);
  unlock_from_password(crypto::PasswordInput::text(held.view().str()), salt, hw_fingerprint, wrapped_dek, pq);
}

}  // namespace vorna::storage
