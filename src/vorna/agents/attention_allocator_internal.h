#pragma once

// Shared by the allocator's source files only.

#include <memory>

#include <spdlog/spdlog.h>

namespace vorna::agents {

// "vorna.events.attention_allocator".
const std::shared_ptr<spdlog::logger>& attention_logger();

}  // namespace vorna::agents
