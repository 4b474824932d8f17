#pragma once

// Fixtures of the memory graph's tests: the shared node and edge builders
// and the shared storage fake, under the names these tests use.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/core/graph.h"
#include "vorna/core/graph_test_peer.h"
#include "graph_fixtures.h"

namespace vorna::core::graph_testing {

using vorna::testing::make_edge;
using vorna::testing::make_node;
using vorna::testing::make_stub;

}  // namespace vorna::core::graph_testing
