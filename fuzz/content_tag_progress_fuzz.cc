// The content look-up's progress row, read back from the store: whatever
// its stored text, the rowid to go on from is the start unless the text is
// exactly "<check>:<rowid>" for the current check, and then that rowid.
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "vorna/storage/content_tag.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vorna::fuzz::as_text(data, size));
  constexpr std::int64_t start = std::numeric_limits<std::int64_t>::min();
  for (const std::string& check : {std::string("0123456789abcdef0123456789abcdef"), std::string("a"), std::string()}) {
    const std::int64_t got = vorna::storage::content_tag_resume_after(text, check);
    const std::int64_t none = vorna::storage::content_tag_resume_after(std::nullopt, check);
    if (none != start) std::abort();
    if (got == start) continue;
    // A rowid other than the start comes only from "<check>:<digits>" whose
    // number is that rowid.
    if (!text.starts_with(check + ":")) std::abort();
    std::int64_t rowid = 0;
    const char* begin = text.data() + check.size() + 1;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(begin, end, rowid);
    if (error != std::errc() || at != end || rowid != got) std::abort();
  }
  return 0;
}
