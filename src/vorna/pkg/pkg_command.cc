// The `vorna-pkg` command: downloads release packages from the package
// index and installs package files into the running installation.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/text.h"
#include "vorna/net/http.h"
#include "vorna/pkg/vpkg.h"

namespace vorna::pkg {

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE =
    "usage: vorna-pkg download NAME==VERSION... --no-deps -d DIR\n"
    "       vorna-pkg install PACKAGE_FILE...\n";

class UsageError : public PkgError {
 public:
  using PkgError::PkgError;
};

// The index: VORNA_PKG_INDEX_URL, else "index_url = ..." in
// <prefix>/etc/vorna/pkg.conf, else the built-in default; ends with "/".
std::string index_url() {
  std::string url = env_get("VORNA_PKG_INDEX_URL").value_or("");
  if (url.empty()) {
    std::ifstream conf(running_prefix() / "etc" / "vorna" / "pkg.conf");
    std::string line;
    while (url.empty() && std::getline(conf, line)) {
      const std::string stripped = py_strip(line);
      if (stripped.empty() || stripped.front() == '#') continue;
      const auto eq = stripped.find('=');
      if (eq != std::string::npos && py_strip(stripped.substr(0, eq)) == "index_url") {
        url = py_strip(stripped.substr(eq + 1));
      }
    }
  }
  if (url.empty()) url = VORNA_PKG_DEFAULT_INDEX_URL;
  if (url.back() != '/') url += '/';
  return url;
}

net::GetOptions get_options() {
  net::GetOptions options;
  options.headers = {"User-Agent: vorna-pkg"};
  options.policy = net::ProtocolPolicy::HTTPS_OR_LOOPBACK_HTTP;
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
  if (reply.status != 200) {
    throw PkgError(fmt::format("could not fetch {}: HTTP {} {}", url, reply.status, reply.reason));
  }
  return reply;
}

// A file name that the index may name: one plain path component.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void download(const std::vector<std::string>& words, std::ostream& out) {
  std::vector<std::pair<std::string, std::string>> specs;
  std::optional<fs::path> dir;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--no-deps") continue;  // packages are fetched alone in any case
    if (w == "-d") {
      if (i + 1 >= words.size()) throw UsageError("-d needs a directory");
      dir = words[++i];
      continue;
    }
    const auto eq = w.find("==");
    if (starts_with(w, "-") || eq == std::string::npos || eq == 0 || eq + 2 == w.size()) {
      throw UsageError(fmt::format("not a NAME==VERSION spec: {}", w));
    }
    specs.emplace_back(normalise_name(w.substr(0, eq)), w.substr(eq + 2));
  }
  if (!dir) throw UsageError("download needs -d DIR");
  if (specs.empty()) throw UsageError("download needs at least one NAME==VERSION");
  const std::string index = index_url();
  const std::string platform = this_platform();
  for (const auto& [name, version] : specs) {
    const std::string list_url = index + name + "/index.json";
    net::GetOptions list_options = get_options();
    list_options.body_cap = 1u << 20;
    Json listing;
    try {
      listing = json_parse(utf8_sanitize(fetch(list_url, list_options).body));
    } catch (const JsonError& e) {
      throw PkgError(fmt::format("{} is not JSON: {}", list_url, e.what()));
    }
    if (!listing.is_object() || !listing.contains("files") || !listing["files"].is_array()) {
      throw PkgError(fmt::format("{} has no list \"files\"", list_url));
    }
    std::optional<std::string> chosen;
    for (const Json& entry : listing["files"]) {
      if (!entry.is_string() || !plain_file_name(entry.get<std::string>())) continue;
      try {
        const PackageName named = parse_package_name(entry.get<std::string>());
        if (named.name == name && named.version == version && named.platform == platform) {
          chosen = entry.get<std::string>();
          break;
        }
      } catch (const PkgError&) {
        // Other files beside the packages are not ours to read.
      }
    }
    if (!chosen) throw PkgError(fmt::format("no {}=={} package for {} in {}", name, version, platform, index));
    const fs::path part = *dir / ("." + *chosen + ".part");
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw fs::filesystem_error("cannot create", part, std::error_code(errno, std::generic_category()));
    }
    net::GetOptions file_options = get_options();
    file_options.sink_fd = fd;
    try {
      fetch(index + name + "/" + *chosen, file_options);
      if (::fsync(fd) != 0) throw fs::filesystem_error("cannot write", part, std::error_code(errno, std::generic_category()));
    } catch (...) {
      ::close(fd);
      std::error_code ec;
      fs::remove(part, ec);
      throw;
    }
    ::close(fd);
    fs::rename(part, *dir / *chosen);
    out << "vorna-pkg: saved " << *chosen << "\n";
  }
}

}  // namespace

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty() || (args[0] != "download" && args[0] != "install")) throw UsageError("give a verb");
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
      install_packages(files, running_prefix());
      for (const auto& f : files) out << "vorna-pkg: installed " << f.filename().string() << "\n";
    }
    return 0;
  } catch (const UsageError& e) {
    err << "vorna-pkg: error: " << e.what() << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    err << "vorna-pkg: error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vorna::pkg
