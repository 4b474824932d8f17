#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the libFuzzer targets of this directory.
namespace vorna::fuzz {

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of one input, split at each line "=====" (with its newline),
// at most `max_parts` of them: the last piece keeps any further separators.
// Lets one input hold several files or a file and a query.
std::vector<std::string_view> split_parts(std::string_view data, std::size_t max_parts);

// A directory of this process's own, made on first use and removed at exit.
const std::filesystem::path& scratch_dir();

// Replaces `path` with `bytes`, creating its directory. Aborts on failure:
// the fuzzer's own file system must work.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Logs only critical lines: a fuzzer drives every warning path many
// thousand times a second. Call once, from LLVMFuzzerInitialize.
void quiet_logs();

}  // namespace vorna::fuzz
