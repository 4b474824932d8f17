// The release manifest and the changelog as the release host serves them.
// The input holds up to three parts separated by "=====" lines: the manifest,
// the changelog, and two lines with an installed and a newest version. The
// manifest gives a map or UpdateError; every digest it keeps is 64
// lower-case hex digits; the version order is antisymmetric; the changelog
// slice never fails.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vorna/base/text.h"
#include "vorna/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
  // Bodies reach the readers decoded, as fetch_text hands them on.
  const std::string manifest = utf8_sanitize(parts.size() > 0 ? parts[0] : "");
  const std::string changelog = utf8_sanitize(parts.size() > 1 ? parts[1] : "");
  const std::string versions = utf8_sanitize(parts.size() > 2 ? parts[2] : "");
  const auto newline = versions.find('\n');
  const std::string installed = versions.substr(0, newline);
  const std::string latest = newline == std::string::npos ? "" : versions.substr(newline + 1);

  try {
    const update::OrderedMap packages = update::parse_checksums(manifest);
    for (const auto& [name, digest] : packages.items()) {
      if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    }
    const update::OrderedMap newest = update::latest_versions(packages);
    for (const auto& [dist, version] : newest.items()) {
      if (update::compare_versions(version, version) != 0) std::abort();
    }
  } catch (const update::UpdateError&) {
  }
  if (update::compare_versions(installed, latest) != -update::compare_versions(latest, installed)) std::abort();
  const std::string slice = update::changelog_slice(changelog, installed, latest);
  if (slice != py_strip(slice)) std::abort();
  return 0;
}
