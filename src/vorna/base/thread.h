#pragma once

#include <string>
#include <string_view>

namespace vorna {

// Names the calling thread for the OS (cut to 15 bytes, the kernel's limit)
// and keeps the full name for logs.
void set_thread_name(std::string_view name);

// The full name given with set_thread_name, or "" for an unnamed thread.
std::string current_thread_name();

}  // namespace vorna
