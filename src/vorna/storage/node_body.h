#pragma once

#include <string>

#include "vorna/core/engine_node.h"

namespace vorna::storage {

// The node map without "content_embedding" (and without "content" unless
// `with_content`) as compact JSON: the very text json_dump writes for
// to_dict() with those members erased, which is what a node row keeps as its
// body. A node of the base class is written field by field, without the
// vector's list or a tree of the whole map; a derived class goes through its
// own to_dict(). Throws what json_dump throws.
std::string node_body_json(const core::MemoryNode& node, bool with_content);

}  // namespace vorna::storage
