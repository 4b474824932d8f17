#pragma once

#include <string>
#include <string_view>

namespace vorna {

// Names the calling thread for the OS (cut to at most 15 bytes, the kernel's
// limit, without splitting a UTF-8 character) and keeps the full name for logs.
void set_thread_name(std::string_view name);

// The full name given with set_thread_name, or "" for an unnamed thread.
std::string current_thread_name();

}  // namespace vorna
