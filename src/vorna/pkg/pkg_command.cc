// The `vorna-pkg` command: downloads release packages from the package
// index and installs package files into the running installation.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "vorna/base/cli_options.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/text.h"
#include "vorna/net/http.h"
#include "vorna/pkg/vpkg.h"

namespace vorna::pkg {

namespace fs = std::filesystem;

namespace {

// Printed under the message of a UsageError; the longer texts below answer a request for help.
constexpr const char* USAGE =
    "usage: vorna-pkg download NAME==VERSION... --no-deps -d DIR\n"
    "       vorna-pkg install PACKAGE_FILE...\n";

constexpr const char* HELP =
    "Fetches Vorna's release packages and installs them into this installation.\n"
    "\n"
    "usage: vorna-pkg download NAME==VERSION... --no-deps -d DIR\n"
    "       vorna-pkg install PACKAGE_FILE...\n"
    "\n"
    "  download    fetch each NAME==VERSION package for this platform from the package index into DIR\n"
    "  install     install the package files into the running installation\n"
    "  -h, --help  show this help and exit (after a verb: that verb's help)\n";

constexpr const char* DOWNLOAD_HELP =
    "usage: vorna-pkg download NAME==VERSION... --no-deps -d DIR\n"
    "\n"
    "Fetches each package NAME at VERSION, built for this platform, from the package index\n"
    "(VORNA_PKG_INDEX_URL, else index_url in <prefix>/etc/vorna/pkg.conf) into the folder DIR.\n"
    "\n"
    "  -d DIR      the folder the packages are written to\n"
    "  --no-deps   accepted; packages are always fetched alone\n"
    "  -h, --help  show this help and exit\n";

constexpr const char* INSTALL_HELP =
    "usage: vorna-pkg install PACKAGE_FILE...\n"
    "\n"
    "Installs the package files into the running installation.\n"
    "\n"
    "  -h, --help  show this help and exit\n";

bool asks_for_help(const std::string& word) { return word == "-h" || word == "--help"; }

// Marks a mistake in the command line. main answers it with the usage text and exit code 2, where
// other failures give 1.
class UsageError : public PkgError {
 public:
  using PkgError::PkgError;
};

// A setting: the variable `env_name` when it is set and not empty, else
// the first "`key` = ..." line of <prefix>/etc/vorna/pkg.conf, else empty.
std::string setting(const char* env_name, std::string_view key) {
  std::string value = env_get(env_name).value_or("");
  if (value.empty()) {
    // A missing file needs no test: the first getline fails and the setting stays empty.
    std::ifstream conf(running_prefix() / "etc" / "vorna" / "pkg.conf");
    std::string line;
    // The search goes on until a value is found, so "index_url =" with nothing after it does not
    // hide a later line that has one.
    while (value.empty() && std::getline(conf, line)) {
      const std::string stripped = py_strip(line);
      if (stripped.empty() || stripped.front() == '#') continue;
      // Split at the first "=", so a value may hold more of them, as a URL with a query does.
      const auto eq = stripped.find('=');
      if (eq != std::string::npos && py_strip(stripped.substr(0, eq)) == key) {
        value = py_strip(stripped.substr(eq + 1));
      }
    }
  }
  return value;
}

// The index: VORNA_PKG_INDEX_URL, else "index_url = ..." in pkg.conf, else
// the built-in default; ends with "/".
std::string index_url() {
  std::string url = setting("VORNA_PKG_INDEX_URL", "index_url");
  if (url.empty()) url = VORNA_PKG_DEFAULT_INDEX_URL;
  // The callers append "NAME/index.json" and "NAME/FILE" directly, which needs the slash.
  if (url.back() != '/') url += '/';
  return url;
}

// The most bytes a package download may take when the index declares no
// size: VORNA_PKG_MAX_DOWNLOAD_BYTES, else "max_download_bytes = ..." in
// pkg.conf, else DEFAULT_MAX_DOWNLOAD_BYTES.
std::uint64_t max_download_bytes() {
  const std::string text = setting("VORNA_PKG_MAX_DOWNLOAD_BYTES", "max_download_bytes");
  if (text.empty()) return DEFAULT_MAX_DOWNLOAD_BYTES;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign, blank or unit for an unsigned number. "10MB" stops at the M, so
  // `end` is not the end of the text; "-5" and a number past 64 bits set `ec`. Zero is refused as
  // well.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    throw PkgError(fmt::format("max_download_bytes must be a whole number of bytes above 0, not {}", text));
  }
  return value;
}

net::GetOptions get_options() {
  net::GetOptions options;
  options.headers = {"User-Agent: vorna-pkg"};
  options.policy = net::ProtocolPolicy::HTTPS_OR_LOOPBACK_HTTP;
  // Covers one whole request, so a large package has to arrive within it even if bytes keep
  // flowing.
  options.timeout = std::chrono::minutes(15);
  return options;
}

net::GetReply fetch(const std::string& url, net::GetOptions options) {
  net::GetReply reply;
  try {
    reply = net::http_get(url, options);
  } catch (const net::HttpError& e) {
    throw PkgError(fmt::format("could not fetch {}: {}", url, e.what()));
  }
  // http_get returns normally for any status, so this is where a 404 becomes an error. With a file
  // sink, the body of such a reply may already be in the file, and the caller has to discard it.
  if (reply.status != 200) {
    throw PkgError(fmt::format("could not fetch {}: HTTP {} {}", url, reply.status, reply.reason));
  }
  return reply;
}

// Parses the whole command line first, so a bad word fails before anything is fetched. The
// packages are then handled one after the other: read the listing, choose an entry, stream it into
// a hidden part file, check it, rename it. A failure ends the run but leaves packages already
// saved in place.
void download(const std::vector<std::string>& words, std::ostream& out) {
  std::vector<std::pair<std::string, std::string>> specs;
  std::optional<fs::path> dir;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--no-deps") continue;  // packages are fetched alone in any case
    if (w == "-d") {
      if (i + 1 >= words.size()) throw UsageError("-d needs a directory");
      // Consumes the next word whatever it looks like; a second -d replaces the first.
      dir = words[++i];
      continue;
    }
    const auto eq = w.find("==");
    // Both sides of "==" must hold text: "==1.0" has eq at 0, and "tool==" has eq + 2 equal to the
    // length.
    if (starts_with(w, "-") || eq == std::string::npos || eq == 0 || eq + 2 == w.size()) {
      throw UsageError(fmt::format("not a NAME==VERSION spec: {}", w));
    }
    // "My_Tool==1.0" becomes {"my-tool", "1.0"}. The name is matched and requested in this form,
    // the version exactly as typed.
    specs.emplace_back(normalise_name(w.substr(0, eq)), w.substr(eq + 2));
  }
  if (!dir) throw UsageError("download needs -d DIR");
  if (specs.empty()) throw UsageError("download needs at least one NAME==VERSION");
  const std::string index = index_url();
  const std::string platform = this_platform();
  // Read before the first request, so a malformed setting stops the run early.
  const std::uint64_t size_bound = max_download_bytes();
  for (const auto& [name, version] : specs) {
    const std::string list_url = index + name + "/index.json";
    net::GetOptions list_options = get_options();
    // Listings are held in memory, here up to 1 MiB.
    list_options.body_cap = 1u << 20;
    std::optional<IndexEntry> chosen;
    // The entries own their strings, so they may outlive the reply they were parsed from.
    for (IndexEntry& entry : parse_index(fetch(list_url, list_options).body, list_url)) {
      try {
        const PackageName named = parse_package_name(entry.file_name);
        if (named.name == name && named.version == version && named.platform == platform) {
          // The first matching entry wins, even if a later one names the same package.
          chosen = std::move(entry);
          break;
        }
      } catch (const PkgError&) {
        // Other files beside the packages are not ours to read.
      }
    }
    if (!chosen) throw PkgError(fmt::format("no {}=={} package for {} in {}", name, version, platform, index));
    const std::string& file_name = chosen->file_name;
    // Refused on the declaration alone, before a file is created or the package requested.
    if (chosen->size && *chosen->size > size_bound) {
      throw PkgError(fmt::format("{} declares {} bytes for {}, more than the {} bytes a package download may take "
                                 "(max_download_bytes)",
                                 list_url, *chosen->size, file_name, size_bound));
    }
    // In the target directory itself, so the rename at the end stays within one file system.
    const fs::path part = *dir / ("." + file_name + ".part");
    // O_TRUNC reuses a part file left by an interrupted run; O_NOFOLLOW fails on a symbolic link
    // of that name instead of writing through it.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw fs::filesystem_error("cannot create", part, std::error_code(errno, std::generic_category()));
    }
    net::GetOptions file_options = get_options();
    file_options.sink_fd = fd;
    // The declared size, when there is one, is the bound: a longer body
    // ends the transfer at its first byte past it.
    file_options.file_cap = chosen->size.value_or(size_bound);
    const std::string file_url = index + name + "/" + file_name;
    try {
      const net::GetReply reply = fetch(file_url, file_options);
      // The cap stops a body that is too long; this catches one that is too short, such as 900
      // bytes where 1000 are declared.
      if (chosen->size && reply.written != *chosen->size) {
        throw PkgError(fmt::format("{}: received {} bytes where {} declares {}", file_url, reply.written, list_url,
                                   *chosen->size));
      }
      // The digest was taken while the bytes arrived: a file that is not
      // the declared one never gets its name.
      if (chosen->sha256 && reply.sha256 != *chosen->sha256) {
        throw PkgError(fmt::format("{}: its SHA-256 {} differs from the {} that {} declares", file_url, reply.sha256,
                                   *chosen->sha256, list_url));
      }
      // Flushed before the rename, so that the final name does not appear ahead of its contents
      // after a crash.
      if (::fsync(fd) != 0) throw fs::filesystem_error("cannot write", part, std::error_code(errno, std::generic_category()));
    } catch (...) {
      ::close(fd);
      std::error_code ec;
      // The error_code form does not throw, so a failed removal cannot hide the exception being
      // passed on.
      fs::remove(part, ec);
      throw;
    }
    ::close(fd);
    fs::rename(part, *dir / file_name);
    out << "vorna-pkg: saved " << file_name << "\n";
  }
}

}  // namespace

// `args` starts at the verb, without the program name. Returns 0 for success or help, 1 for a
// failed operation and 2 for a mistake in the command line.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (!args.empty() && asks_for_help(args[0])) {
      out << HELP;
      return 0;
    }
    if (!args.empty() && args[0] == "--version") {
      out << version_line("vorna-pkg") << "\n";
      return 0;
    }
    if (args.empty()) throw UsageError("give a verb: download or install");
    if (args[0] != "download" && args[0] != "install") {
      // The line names every verb: no usage below it.
      err << "vorna-pkg: error: '" << args[0] << "' is not a vorna-pkg verb; the verbs are download and install\n";
      return 2;
    }
    // Help wins over anything else after the verb, so "download bad-spec -h" prints help and
    // reports no error.
    if (std::any_of(args.begin() + 1, args.end(), asks_for_help)) {
      out << (args[0] == "download" ? DOWNLOAD_HELP : INSTALL_HELP);
      return 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "download") {
      download(rest, out);
    } else {
      if (rest.empty()) throw UsageError("install needs at least one package file");
      std::vector<fs::path> files;
      for (const auto& w : rest) {
        if (starts_with(w, "-")) throw UsageError(fmt::format("unknown option {}", w));
        files.emplace_back(w);
      }
      // All files go in one call, so that each is read and checked before the first is installed.
      // The lines below appear only when the whole call succeeds.
      install_packages(files, running_prefix());
      for (const auto& f : files) out << "vorna-pkg: installed " << f.filename().string() << "\n";
    }
    return 0;
  } catch (const UsageError& e) {
    // The narrower handler stands first; the general one below would give exit code 1 and no usage
    // text.
    err << "vorna-pkg: error: " << e.what() << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    err << "vorna-pkg: error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vorna::pkg
