// The keyed content tags of the encrypted store.

#include "vorna/storage/content_tag.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>

#include "vorna/base/json.h"
#include "vorna/base/uuid.h"
#include "vorna/storage/index_body.h"
#include "vorna/storage/protocol.h"

namespace vorna::storage {

std::int64_t content_tag_resume_after(const std::optional<std::string>& progress, const std::string& check) noexcept {
  constexpr std::int64_t start = std::numeric_limits<std::int64_t>::min();
  if (!progress || progress->size() <= check.size() + 1 || !progress->starts_with(check) ||
      (*progress)[check.size()] != ':') {
    return start;
  }
  std::int64_t rowid = 0;
  const char* begin = progress->data() + check.size() + 1;
  const char* end = progress->data() + progress->size();
  const auto [at, error] = std::from_chars(begin, end, rowid);
  return error == std::errc() && at == end ? rowid : start;
}

std::string content_tag_stamp(const std::string& check) { return "2:" + check; }

namespace {

// Bumped in the child of every fork, so that a child never hands out the
// fresh bytes its parent has handed out too.
std::atomic<std::uint64_t> fork_generation{0};

void note_fork_in_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// The fresh bytes of this thread's next tags, drawn from the random source
// a few hundred tags at a time: one draw a tag costs a bulk write of a
// thousand rows more than its triggers do. They are no secret (each is
// stored beside its tag); they only keep two writes of a row apart.
struct FreshBytes {
  static constexpr std::size_t TAGS = 256;
  std::array<char, TAGS * CONTENT_TAG_FRESH_SIZE> pool{};
  std::size_t used = pool.size();
  std::uint64_t generation = 0;

  std::string_view next() {
    static const bool watched = [] { return ::pthread_atfork(nullptr, nullptr, &note_fork_in_child) == 0; }();
    const std::uint64_t now = fork_generation.load(std::memory_order_relaxed);
    if (used == pool.size() || generation != now || !watched) {
      const std::string drawn = random_bytes(pool.size());
      std::copy(drawn.begin(), drawn.end(), pool.begin());
      used = 0;
      generation = now;
    }
    const std::string_view out(pool.data() + used, CONTENT_TAG_FRESH_SIZE);
    used += CONTENT_TAG_FRESH_SIZE;
    return out;
  }
};

}  // namespace

std::string stored_content_tag(std::string tag) {
  thread_local FreshBytes fresh;
  tag += fresh.next();
  return tag;
}

bool stored_content_tag_is(std::string_view stored, std::string_view tag) noexcept {
  return stored.starts_with(tag) && (stored.size() == tag.size() || stored.size() == tag.size() + CONTENT_TAG_FRESH_SIZE);
}

std::string stored_content_tag_ceiling(const std::string& tag) {
  // A blob that starts with `tag` and is at most this long sorts at or
  // below it; any other sorts outside [tag, ceiling].
  return tag + std::string(CONTENT_TAG_FRESH_SIZE + 1, '\xff');
}

std::string content_tag_of_content(const StorageEncryptionManager& enc, const std::string& content) {
  const std::optional<std::string> fingerprint = harvested_content_fingerprint(content);
  return fingerprint ? enc.content_tag(*fingerprint) : std::string();
}

std::optional<std::string> record_content_fingerprint(std::string_view record) noexcept {
  if (std::optional<HarvestedIndexFields> fields = read_index_fields(record, ContentMember::READ)) {
    return std::move(fields->content_fingerprint);
  }
  try {
    const Json map = json_parse(record);
    if (!map.is_object()) return std::nullopt;
    return harvest_index_fields(map).content_fingerprint;
  } catch (...) {
    return std::nullopt;
  }
}

std::string content_tag_of_record(const StorageEncryptionManager& enc, std::string_view record) {
  const std::optional<std::string> fingerprint = record_content_fingerprint(record);
  return fingerprint ? enc.content_tag(*fingerprint) : std::string();
}

}  // namespace vorna::storage
