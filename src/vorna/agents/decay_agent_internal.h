#pragma once

// Helpers shared by the decay agent's source files; not for other users.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <spdlog/spdlog.h>

namespace vorna::agents::decay_detail {

// The passes hold the graph mutex for at most this many items at a time and
// look at the stop flag between two such chunks.
inline constexpr std::size_t CHUNK = 500;

// "vorna.events.decay_agent".
const std::shared_ptr<spdlog::logger>& logger();

inline void bump(std::atomic<std::int64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vorna::agents::decay_detail
