#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/secure_bytes.h"

// Where the storage passphrase comes from: the environment
// (VORNA_STORAGE_PASSWORD) or a key command, a shell command line that
// prints it. Every call reads the environment anew and runs the command
// anew; nothing is cached. The passphrase is handed out in a wiping buffer
// the caller owns and is never logged. Logs through
// "vorna.security.storage_key_source". Any thread may call; each call runs
// its own child.
namespace vorna::storage {

// A host's encryption configuration; only these two fields are read.
struct EncryptionConfig {
  std::optional<std::string> key_source{};
  std::optional<std::string> key_command{};
};

// How the key command is run by resolve_storage_password; the defaults are
// the system's (3 runs of at most 60 s, 2 s apart; at the deadline the
// command's whole session is killed and reaped). Tests shorten them and
// replace the pause.
struct KeyCommandLimits {
  std::chrono::milliseconds timeout{60000};
  int attempts = 3;
  double retry_delay_s = 2.0;
  std::function<void(double seconds)> pause{};  // empty: sleep
};

// (source, command): the source normalised ("command" or anything else,
// which means the environment), the command line as configured. The
// environment variables override the configuration when set.
std::pair<std::string, std::string> resolve_source(const std::optional<EncryptionConfig>& enc_config = std::nullopt);

// Whether a passphrase source is configured; never runs the command.
bool storage_encryption_requested(const std::optional<EncryptionConfig>& enc_config = std::nullopt);

// The passphrase, or nothing (environment source, none set, not
// `required`). Throws StorageEncryptionError: command source without a
// command, every run of the command failed ("key_command failed after 3
// attempts: ..."), or `required` and no environment passphrase.
std::optional<SecureBytes> resolve_storage_password(const std::optional<EncryptionConfig>& enc_config = std::nullopt,
                                                    bool required = false, const KeyCommandLimits& limits = {});

// One run of the key command through /bin/sh in a session of its own:
// (passphrase with ASCII white space trimmed, "") or (nothing, why).
std::pair<std::optional<SecureBytes>, std::string> _run_key_command_once(std::string_view command,
                                                                         const KeyCommandLimits& limits = {});

}  // namespace vorna::storage
