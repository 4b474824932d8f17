#include "vorna/security/crypto/pq_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/package.h"
#include "vorna/security/crypto/pq_system_lookup.h"

namespace vorna::crypto {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> pq_runtime_logger() {
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.security.crypto.pq_runtime"));
  return log;
}

// Process-wide loader state. A mutex and an explicit flag rather than
// std::call_once: a first attempt that throws must still count as made.
struct LoaderState {
  std::mutex mutex;
  bool load_attempted = false;
  std::shared_ptr<const OqsApi> oqs_module;
  std::optional<fs::path> own_native_dir;
  bool wrote_install_path = false;
  std::optional<fs::path> prefix_override;
};

LoaderState& state() {
  static LoaderState s;
  return s;
}

std::vector<fs::path> lib_files_for(const fs::path& install_dir) {
  return {install_dir / "lib" / "liboqs.so", install_dir / "lib64" / "liboqs.so"};
}

// A candidate file that may be loaded: loading a library runs its code, so
// only a file owned by us or root, writable by nobody else, in a directory
// that is the same, is taken. Anything else counts as absent (with a
// warning naming it).
bool safe_to_load(const fs::path& file) {
  std::error_code ec;
  fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  auto trusted = [](const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  if (trusted(real) && trusted(real.parent_path())) return true;
  pq_runtime_logger()->warn("[SEC-PQ] ignoring {}: it or its directory is writable by others or owned by another user",
                            real.string());
  return false;
}

// The first present and trustworthy candidate under `install_dir`.
std::optional<fs::path> present_candidate(const fs::path& install_dir) {
  for (const auto& candidate : lib_files_for(install_dir)) {
    std::error_code ec;
    if (fs::exists(candidate, ec) && safe_to_load(candidate)) return candidate;  // exists() follows links
  }
  return std::nullopt;
}

// The prefix the program is installed under: the parent of the directory
// holding the executable (<prefix>/bin/vorna).
std::optional<fs::path> program_prefix() {
  if (state().prefix_override) return state().prefix_override;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path().parent_path();
}

// The program's own library directories, in search order.
std::vector<fs::path> own_library_dirs() {
  std::vector<fs::path> dirs;
  std::optional<fs::path> prefix = program_prefix();
  if (!prefix) return dirs;
  fs::path package_root = *prefix / "lib" / "vorna";
  dirs.push_back(package_root / "_vendor" / "oqs");
  // The nearest ancestor of the loader's own place that is a shared
  // library install directory.
  fs::path place = package_root / "security" / "crypto" / "pq_runtime";
  for (fs::path p = place.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::string name = p.filename().string();
    if (name == "lib" || name == "lib64") {
      dirs.push_back(p / "vorna_vendor" / "oqs");
      break;
    }
  }
  dirs.push_back(package_root / "vorna_vendor" / "oqs");
  return dirs;
}

// The native library file to load, or nothing.
std::optional<fs::path> native_lib_present(LoaderState& s) {
  std::optional<std::string> configured = env_get("OQS_INSTALL_PATH");
  if (configured && !configured->empty()) return present_candidate(*configured);
  for (const auto& dir : own_library_dirs()) {
    if (auto file = present_candidate(dir)) {
      env_set("OQS_INSTALL_PATH", dir.string());
      s.wrote_install_path = true;
      s.own_native_dir = dir;
      return file;
    }
  }
  if (std::optional<std::string> home = env_get("HOME"); home && !home->empty()) {
    if (auto file = present_candidate(fs::path(*home) / "_oqs")) return file;
  }
  for (const auto& file : system_library_lookup({"oqs", "liboqs"})) {
    std::error_code ec;
    if (fs::exists(file, ec) && safe_to_load(file)) return file;
  }
  return std::nullopt;
}

// The adapter's lines on "oqs.oqs" below WARNING are dropped, whatever
// level logging is configured at later.
void install_noise_filter() { set_log_floor("oqs.oqs", spdlog::level::warn); }

}  // namespace

std::shared_ptr<const OqsApi> get_oqs() {
  (void)crypto_package();
  return load_oqs_once();
}

std::shared_ptr<const OqsApi> load_oqs_once() {
  LoaderState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.load_attempted) return s.oqs_module;
  s.load_attempted = true;
  std::optional<fs::path> file = native_lib_present(s);
  if (!file) {
    pq_runtime_logger()->debug(
        "[SEC-PQ] native liboqs not found (no auto-install will run) -- post-quantum KEM unavailable");
    return nullptr;
  }
  install_noise_filter();
  try {
    s.oqs_module = load_oqs_library(*file);
  } catch (const std::exception& e) {
    pq_runtime_logger()->warn("[SEC-PQ] liboqs present but import failed: {}", e.what());
    return nullptr;
  }
  return s.oqs_module;
}

bool is_pq_available(std::string_view algorithm) {
  try {
    auto oqs = get_oqs();
    if (!oqs) return false;
    auto names = oqs->enabled_kem_mechanisms();
    return std::find(names.begin(), names.end(), algorithm) != names.end();
  } catch (...) {
    return false;
  }
}

namespace testing_hooks {

void reset_oqs_loader() {
  LoaderState& s = state();
  std::lock_guard lock(s.mutex);
  s.load_attempted = false;
  s.oqs_module.reset();
  s.own_native_dir.reset();
  if (s.wrote_install_path) env_unset("OQS_INSTALL_PATH");
  s.wrote_install_path = false;
}

void set_program_prefix(std::optional<std::filesystem::path> prefix) {
  LoaderState& s = state();
  std::lock_guard lock(s.mutex);
  s.prefix_override = std::move(prefix);
}

}  // namespace testing_hooks

}  // namespace vorna::crypto
