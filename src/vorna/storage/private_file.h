#pragma once

// The private file helpers live in base/private_file.h; these names keep
// storage code that spells them unqualified working.

#include "vorna/base/private_file.h"

namespace vorna::storage {
using vorna::create_private_directories;
using vorna::create_private_file;
using vorna::read_whole_file;
using vorna::write_private_file_atomically;
}  // namespace vorna::storage
