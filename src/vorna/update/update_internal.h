#pragma once

// Helpers shared by the updater's source files.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/update/update.h"

namespace vorna::update {

// The text in Python's repr form ('text', escapes for the non-printable).
std::string repr_of(std::string_view text);
// Lines split at every line break Python's str.splitlines knows; a final
// break adds no empty line.
std::vector<std::string> split_lines(std::string_view text);

std::istream& in_of(const UpdateSeams& seams);
std::ostream& out_of(const UpdateSeams& seams);
std::ostream& err_of(const UpdateSeams& seams);

}  // namespace vorna::update
