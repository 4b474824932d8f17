#pragma once

// The release updater behind `vorna update`: reads the signed release
// manifest ("CHECKSUMS.txt" with its "CHECKSUMS.txt.sig") from the release
// host, compares the installed versions of the managed distributions with
// the newest released ones, reports them (text or JSON, with the changelog
// between them), and installs an update: the pre-update backup gate, the
// download of exactly the needed release packages through the package
// installer `vorna-pkg`, the check of every downloaded file against the
// manifest's digests, and only then the installation. Nothing about
// releases is cached and nothing runs in the background. Everything runs
// on the calling thread; nothing here keeps state between calls.

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"

namespace vorna::update {

inline constexpr std::string_view ENV_BASE_URL = "VORNA_UPDATE_BASE_URL";
// The release host's location of the newest release (a build setting).
extern const std::string_view DEFAULT_BASE_URL;
inline constexpr std::string_view CHECKSUMS_NAME = "CHECKSUMS.txt";
// The base64 Ed25519 signature of the manifest's exact bytes by the release
// key, beside the manifest.
inline constexpr std::string_view SIGNATURE_NAME = "CHECKSUMS.txt.sig";
inline constexpr std::string_view CHANGELOG_NAME = "CHANGELOG.md";
inline constexpr int FETCH_TIMEOUT_S = 30;
inline constexpr int INSTALLER_TIMEOUT_S = 900;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_UPDATE_AVAILABLE = 10;
// The distributions the updater looks after, engine first, in normalised form.
inline constexpr std::array<std::string_view, 2> MANAGED_DISTS = {"vorna", "vorna-quill"};
inline constexpr std::string_view SKIP_BACKUP_WARNING =
    "[note] skipping the pre-update backup: if the upgraded engine cannot read your store, there is no backup to "
    "restore from.";
// The package installer's name, at the head of its failure messages.
inline constexpr std::string_view INSTALLER_NAME = "vorna-pkg";

// Every refusal of the updater; one line of text.
class UpdateError : public Error {
 public:
  using Error::Error;
};

// A map from text to text that keeps the order in which keys first came.
class OrderedMap {
 public:
  using Item = std::pair<std::string, std::string>;
  // Sets `key`; a key already present keeps its place.
  void set(const std::string& key, const std::string& value);
  const std::string* find(std::string_view key) const;
  const std::vector<Item>& items() const { return _items; }
  std::size_t size() const { return _items.size(); }
  bool empty() const { return _items.empty(); }
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

 private:
  std::vector<Item> _items;
};

// The outcome of one update check.
struct Status {
  // One entry per managed distribution, in that order; nothing when it is
  // not installed.
  std::vector<std::pair<std::string, std::optional<std::string>>> installed;
  OrderedMap latest;    // distribution -> newest listed version
  OrderedMap packages;  // release package file name -> lower-case SHA-256
  std::string base_url;     // ends with "/"
  std::string checked_url;  // base_url + CHECKSUMS_NAME

  const std::optional<std::string>* installed_version(std::string_view dist) const;
};

// The parsed options of `vorna update`.
struct UpdateArgs {
  bool check = false;
  bool json = false;  // implies check
  std::optional<std::string> db;
  std::optional<std::string> backup_out;
  bool no_backup = false;
};

// What the updater takes from its surroundings; tests replace parts of it.
struct UpdateSeams {
  // Base64 Ed25519 public keys that may sign a release manifest; nothing
  // means the keys this build was configured with.
  std::optional<std::vector<std::string>> release_keys;
  // Directory of the installed distributions' records; nothing means
  // <prefix of the running program>/lib/vorna/dist.
  std::optional<std::filesystem::path> dist_dir;
  std::chrono::milliseconds fetch_timeout{std::chrono::seconds(FETCH_TIMEOUT_S)};
  std::chrono::milliseconds installer_timeout{std::chrono::seconds(INSTALLER_TIMEOUT_S)};
  // (passphrase, recovery key) for the backup; nothing gives empty texts.
  std::function<std::pair<std::string, std::string>()> secrets;
  // The local time of the backup decision; nothing means now.
  std::function<std::time_t()> now;
  std::istream* in = nullptr;   // nothing: standard input
  std::ostream* out = nullptr;  // nothing: standard output
  std::ostream* err = nullptr;  // nothing: standard error
  // Whether questions may be asked; nothing means "standard input is a terminal".
  std::optional<bool> interactive;
};

// ---- manifest and versions ----------------------------------------------------

// The manifest: file name -> lower-case digest, in first-seen order (a
// repeated name takes the last digest). Throws UpdateError.
OrderedMap parse_checksums(std::string_view text);
// (normalised distribution, version) of a release package file name.
// Throws UpdateError.
std::pair<std::string, std::string> parse_package_filename(std::string_view filename);
// The numbers of a version's "."-pieces, as digit texts without leading
// zeros ("" is zero), so that pieces of any length compare exactly.
std::vector<std::string> _version_key(std::string_view version);
// 1 when `a` is newer, -1 when older, 0 when equal.
int compare_versions(std::string_view a, std::string_view b);
// Distribution -> newest version over the manifest's file names. Throws
// UpdateError for the first name that is not a release package file name.
OrderedMap latest_versions(const OrderedMap& packages);
// Checks each file (by its final name) against the manifest, in order; the
// first failure throws UpdateError.
void verify_packages(const std::vector<std::filesystem::path>& paths, const OrderedMap& manifest);

// ---- status and check -----------------------------------------------------------

// VORNA_UPDATE_BASE_URL (the default when unset or empty), ending with "/".
std::string _base_url();
// The body of `url` decoded as UTF-8 (U+FFFD for bad bytes), fetched with
// "User-Agent: vorna-update" over https (plain http only to a loopback
// host). Throws UpdateError "could not fetch <url>: <why>".
std::string fetch_text(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(FETCH_TIMEOUT_S));
// The installed version of `dist`, or nothing. Never throws.
std::optional<std::string> _dist_version(const std::string& dist, const UpdateSeams& seams = {});
// Installed versions, then the manifest, its signature checked before it is
// read. Throws UpdateError only.
Status _collect_status(const UpdateSeams& seams = {});
// (distribution, newest) for each managed distribution installed older.
std::vector<std::pair<std::string, std::string>> _updates_needed(const Status& status);
// The changelog's sections newer than `installed` up to `latest`.
std::string changelog_slice(std::string_view text, std::string_view installed, std::string_view latest);
// The engine's changelog slice, or nothing when the changelog cannot be fetched.
std::optional<std::string> _fetch_changelog_slice(const Status& status, const UpdateSeams& seams = {});
// `vorna update --check` / `--json`: 0, 10 or 1.
int run_check(const UpdateArgs& args, const UpdateSeams& seams = {});

// ---- installation ---------------------------------------------------------------

// `--check` or `--json` checks; otherwise the full update with the default
// installer.
int run_from_args(const UpdateArgs& args, const UpdateSeams& seams = {});
// The full update. `installer_cmd` replaces the default installer command
// (`vorna-pkg` beside the running program) when not empty;
// `installer_args` end every installer command line.
int run_update(const UpdateArgs& args, const std::vector<std::string>& installer_cmd = {},
               const std::vector<std::string>& installer_args = {}, const UpdateSeams& seams = {});
void _download_packages(const std::vector<std::string>& specs, const std::string& dest,
                        const std::vector<std::string>& installer_cmd, const std::vector<std::string>& installer_args,
                        const UpdateSeams& seams = {});
void _install_packages(const std::vector<std::filesystem::path>& paths, const std::vector<std::string>& installer_cmd,
                       const std::vector<std::string>& installer_args, const UpdateSeams& seams = {});
// Runs the installer to its end within `timeout`. Throws UpdateError for a
// time-out, a program that cannot start and a non-zero exit.
void _run_installer(const std::vector<std::string>& cmd, std::string_view verb,
                    std::chrono::milliseconds timeout = std::chrono::seconds(INSTALLER_TIMEOUT_S));

// ---- pre-update backup ----------------------------------------------------------

// Nothing: go on (backed up, or the user chose to skip); else the exit code.
std::optional<int> _backup_gate(const UpdateArgs& args, const UpdateSeams& seams = {});
// Writes the encrypted backup of `db` to `out`. Nothing on success, 1 on failure.
std::optional<int> _do_backup(const std::string& db, const std::string& out, const UpdateSeams& seams = {});

}  // namespace vorna::update
