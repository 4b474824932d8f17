// What is installed, what the release host offers, and the check command.

#include <iostream>

#include <fmt/format.h>

#include "vorna/base/encoding.h"
#include "vorna/base/json.h"
#include "vorna/base/text.h"
#include "vorna/base/env_compat.h"
#include "vorna/net/http.h"
#include "vorna/pkg/vpkg.h"
#include "vorna/security/crypto/signatures.h"
#include "vorna/update/update.h"
#include "vorna/update/update_internal.h"

namespace vorna::update {

namespace fs = std::filesystem;

// The `extern` declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be private to its source file.
const std::string_view DEFAULT_BASE_URL = VORNA_UPDATE_DEFAULT_BASE_URL;

namespace {

// The release signing keys this build trusts: base64 Ed25519 public keys,
// comma-separated (a build setting; empty until the release key exists).
constexpr std::string_view BUILT_IN_RELEASE_KEYS = VORNA_UPDATE_RELEASE_KEYS;

// The body's exact bytes.
std::string fetch_bytes(const std::string& url, std::chrono::milliseconds timeout) {
  net::GetOptions options;
  options.headers = {"User-Agent: vorna-update"};
  options.policy = net::ProtocolPolicy::HTTPS_OR_LOOPBACK_HTTP;
  options.timeout = timeout;
  // 64 << 20 is 67,108,864 bytes, the most that is accepted for one body.
  options.body_cap = 64u << 20;
  net::GetReply reply;
  try {
    reply = net::http_get(url, options);
  } catch (const net::HttpError& e) {
    throw UpdateError(fmt::format("could not fetch {}: {}", url, e.what()));
  }
  // A completed exchange can still be a refusal: any status outside 200 to 299 is an error, so an
  // error page is never taken for a manifest.
  if (reply.status < 200 || reply.status >= 300) {
    throw UpdateError(fmt::format("could not fetch {}: HTTP Error {}: {}", url, reply.status, reply.reason));
  }
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // body would be copied.
  return std::move(reply.body);
}

std::vector<std::string> release_keys(const UpdateSeams& seams) {
  // A list in the seams replaces the built-in keys entirely; an empty list therefore means no
  // keys, not the default ones.
  if (seams.release_keys) return *seams.release_keys;
  std::vector<std::string> keys;
  for (const std::string& key : py_split(std::string(BUILT_IN_RELEASE_KEYS))) {
    std::size_t start = 0;
    // Splits at commas and drops empty pieces. For "ab,,cd" the pieces start at 0, 3 and 4: "ab"
    // is kept, the empty one is skipped, "cd" runs to the end, and start becomes 7, past the size
    // of 6, which ends the loop.
    while (start <= key.size()) {
      std::size_t comma = key.find(',', start);
      if (comma == std::string::npos) comma = key.size();
      if (comma > start) keys.push_back(key.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return keys;
}

// Throws unless `signature_text` is a base64 Ed25519 signature of
// `manifest` by one of `keys`.
void check_signature(const std::string& manifest, const std::string& signature_text,
                     const std::vector<std::string>& keys, const std::string& manifest_url) {
  const std::optional<std::string> signature = base64_decode(py_strip(signature_text));
  // An Ed25519 signature is 64 bytes and a public key 32, so the sizes are checked before
  // verifying. A malformed key is passed over, and one matching key is enough.
  if (signature && signature->size() == 64) {
    for (const std::string& key_text : keys) {
      const std::optional<std::string> key = base64_decode(py_strip(key_text));
      if (key && key->size() == 32 && crypto::verify_ed25519(manifest, *signature, *key)) return;
    }
  }
  throw UpdateError(fmt::format(
      "release manifest at {} is not signed by a release key this build trusts ({} does not verify); refusing it",
      manifest_url, SIGNATURE_NAME));
}

}  // namespace

std::istream& in_of(const UpdateSeams& seams) { return seams.in ? *seams.in : std::cin; }
std::ostream& out_of(const UpdateSeams& seams) { return seams.out ? *seams.out : std::cout; }
std::ostream& err_of(const UpdateSeams& seams) { return seams.err ? *seams.err : std::cerr; }

std::string _base_url() {
  std::string url = read_env(std::string(ENV_BASE_URL), std::string(DEFAULT_BASE_URL)).value_or("");
  if (url.empty()) url = DEFAULT_BASE_URL;
  // With the final slash ensured, file names can be appended directly: "host/rel" becomes
  // "host/rel/", and then "host/rel/CHECKSUMS.txt".
  if (url.back() != '/') url += '/';
  return url;
}

std::string fetch_text(const std::string& url, std::chrono::milliseconds timeout) {
  // Replacing bad bytes changes the content, so this suits text for display; the manifest goes
  // through fetch_bytes, since its signature covers the exact bytes.
  return utf8_sanitize(fetch_bytes(url, timeout));
}

std::optional<std::string> _dist_version(const std::string& dist, const UpdateSeams& seams) {
  try {
    const fs::path dir = seams.dist_dir ? *seams.dist_dir : pkg::running_prefix() / "lib" / "vorna" / "dist";
    return pkg::installed_version(dir, dist);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status _collect_status(const UpdateSeams& seams) {
  Status status;
  for (std::string_view dist : MANAGED_DISTS) status.installed.emplace_back(dist, _dist_version(std::string(dist), seams));
  // The front entry is the engine because MANAGED_DISTS lists it first; reordering that array
  // would break this test. Other distributions may be absent.
  if (!status.installed.front().second) {
    throw UpdateError("cannot determine the installed engine version (no 'vorna' distribution metadata found)");
  }
  const std::vector<std::string> keys = release_keys(seams);
  // Checked before the first fetch, so a build without keys makes no request at all.
  if (keys.empty()) {
    throw UpdateError(
        "this build has no release signing key, so it cannot verify a release; install new releases by hand");
  }
  status.base_url = _base_url();
  status.checked_url = status.base_url + std::string(CHECKSUMS_NAME);
  const std::string manifest = fetch_bytes(status.checked_url, seams.fetch_timeout);
  const std::string signature = fetch_bytes(status.base_url + std::string(SIGNATURE_NAME), seams.fetch_timeout);
  // Must come before the parsing below: the raw bytes are verified first, and only then is their
  // content believed. Only the signature's text is sanitised here, not the manifest passed for
  // checking.
  check_signature(manifest, utf8_sanitize(signature), keys, status.checked_url);
  status.packages = parse_checksums(utf8_sanitize(manifest));
  status.latest = latest_versions(status.packages);
  // After this check a returned status always has an installed and a latest engine version, which
  // run_check relies on when it dereferences both.
  if (!status.latest.find("vorna")) {
    throw UpdateError(fmt::format("release manifest at {} lists no release package file of the engine ('vorna')",
                                  status.checked_url));
  }
  return status;
}

std::vector<std::pair<std::string, std::string>> _updates_needed(const Status& status) {
  std::vector<std::pair<std::string, std::string>> needed;
  for (std::string_view dist : MANAGED_DISTS) {
    const std::optional<std::string>* inst = status.installed_version(dist);
    const std::string* newest = status.latest.find(dist);
    // Three ways to have nothing to compare: the distribution has no entry, it is not installed,
    // or the manifest does not list it. A missing distribution is thus never offered as an update.
    if (!inst || !*inst || !newest) continue;
    if (compare_versions(**inst, *newest) < 0) needed.emplace_back(dist, *newest);
  }
  return needed;
}

std::string changelog_slice(std::string_view text, std::string_view installed, std::string_view latest) {
  struct Section {
    std::string token;
    std::vector<std::string> lines;
  };
  std::vector<Section> sections;
  for (const std::string& line : split_lines(text)) {
    std::string token;
    if (starts_with(line, "## ")) {
      // Reduces a heading to its version. "## [v1.2.0] - notes" loses "## " and "[", its first
      // word is "v1.2.0]", and dropping "v" and "]" leaves "1.2.0".
      std::string heading = py_strip(std::string_view(line).substr(3));
      std::size_t lead = 0;
      while (lead < heading.size() && heading[lead] == '[') ++lead;
      heading.erase(0, lead);
      while (!heading.empty() && heading.back() == ']') heading.pop_back();
      const std::vector<std::string> words = py_split(heading);
      if (!words.empty()) {
        token = words.front();
        std::size_t v = 0;
        while (v < token.size() && token[v] == 'v') ++v;
        token.erase(0, v);
        while (!token.empty() && token.back() == ']') token.pop_back();
      }
    }
    // Only a token that starts with a digit opens a section. Other lines, including a heading such
    // as "## Unreleased", join the section above them, or are dropped when there is none yet.
    if (!token.empty() && token.front() >= '0' && token.front() <= '9') {
      sections.push_back(Section{token, {line}});
    } else if (!sections.empty()) {
      sections.back().lines.push_back(line);
    }
  }
  std::string joined;
  bool first = true;
  for (const Section& s : sections) {
    // The lower end is excluded and the upper included: from 1.0.0 to 1.2.0, sections 1.1.0 and
    // 1.2.0 stay, while 1.0.0 and 1.3.0 are left out. The order of the file is kept.
    if (compare_versions(s.token, installed) <= 0 || compare_versions(s.token, latest) > 0) continue;
    std::string body;
    for (std::size_t i = 0; i < s.lines.size(); ++i) body += (i ? "\n" : "") + s.lines[i];
    if (!first) joined += "\n\n";
    joined += py_rstrip(body);
    first = false;
  }
  return py_strip(joined);
}

std::optional<std::string> _fetch_changelog_slice(const Status& status, const UpdateSeams& seams) {
  std::string text;
  try {
    text = fetch_text(status.base_url + std::string(CHANGELOG_NAME), seams.fetch_timeout);
  } catch (const UpdateError&) {
    // A missing changelog must not fail the check; the caller prints a note instead.
    return std::nullopt;
  }
  const std::optional<std::string>* installed = status.installed_version("vorna");
  const std::string* latest = status.latest.find("vorna");
  return changelog_slice(text, installed && *installed ? **installed : "", latest ? *latest : "");
}

int run_check(const UpdateArgs& args, const UpdateSeams& seams) {
  std::ostream& out = out_of(seams);
  Status status;
  try {
    status = _collect_status(seams);
  } catch (const UpdateError& e) {
    err_of(seams) << "[error] update check failed: " << e.what() << std::endl;
    return EXIT_ERROR;
  }
  const auto needed = _updates_needed(status);
  const std::string installed = **status.installed_version("vorna");
  const std::string latest = *status.latest.find("vorna");
  if (args.json) {
    Json doc = Json::object();
    doc["checked_url"] = status.checked_url;
    Json inst = Json::object();
    // A distribution that is not installed appears as null, so its key is present either way.
    for (const auto& [dist, version] : status.installed) inst[dist] = version ? Json(*version) : Json(nullptr);
    doc["installed"] = inst;
    Json newest = Json::object();
    for (const auto& [dist, version] : status.latest.items()) newest[dist] = version;
    doc["latest"] = newest;
    Json packages = Json::object();
    for (const auto& [name, digest] : status.packages.items()) packages[name] = digest;
    doc["packages"] = packages;
    doc["update_available"] = !needed.empty();
    out << json_dump(doc, {.indent = 2, .sort_keys = true}) << std::endl;
    // The same codes as in the text report, so scripts can rely on them in both forms. The
    // changelog is not fetched for JSON.
    return needed.empty() ? EXIT_OK : EXIT_UPDATE_AVAILABLE;
  }
  // Also true when the installed version is newer than the released one, since only older ones are
  // listed.
  if (needed.empty()) {
    out << "[ok] vorna " << installed << " is up to date (latest release: " << latest << ")" << std::endl;
    return EXIT_OK;
  }
  for (const auto& [dist, version] : needed) {
    out << "[note] update available: " << dist << " " << status.installed_version(dist)->value_or("") << " -> "
        << version << "\n";
  }
  // Fetched only once an update is known to exist. When just "vorna-quill" is behind, the engine's
  // range is empty, so the slice is empty and no changes are printed.
  const std::optional<std::string> slice = _fetch_changelog_slice(status, seams);
  if (!slice) {
    out << "[note] changelog not available from the release host.\n";
  } else if (!slice->empty()) {
    out << "Changes between " << installed << " and " << latest << ":\n" << *slice << "\n";
  }
  out << "Run \"vorna update\" to install." << std::endl;
  return EXIT_UPDATE_AVAILABLE;
}

}  // namespace vorna::update
