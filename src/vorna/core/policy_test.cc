#include "vorna/core/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorna::core {
namespace {

// A policy that answers a fixed rate and remembers its consolidations.
class FixedRatePolicy : public SpecPolicy {
 public:
  explicit FixedRatePolicy(std::optional<double> rate) : _rate(rate) {}
  std::optional<double> decay_rate(const MemoryNode&, double) override { return _rate; }
  void on_consolidate(MemoryNode&, const std::vector<NodePtr>& merged) override { consolidations += merged.size(); }
  std::size_t consolidations = 0;

 private:
  std::optional<double> _rate;
};

// A host type with the policy's shape that does not derive from SpecPolicy.
struct ShapedPolicy {
  std::optional<double> decay_rate(const MemoryNode&, double base_rate) { return base_rate * 2; }
  void on_consolidate(MemoryNode& primary, const std::vector<NodePtr>&) { primary.significant = true; }
};

struct OnlyDecay {
  std::optional<double> decay_rate(const MemoryNode&, double) { return 0.1; }
};
struct OnlyConsolidate {
  void on_consolidate(MemoryNode&, const std::vector<NodePtr>&) {}
};

TEST(PolicyRegistryTest, RefusesAnEmptyOrAbsentKindAndChangesNothing) {
  PolicyRegistry registry;
  registry.register_policy("goal", std::make_shared<FixedRatePolicy>(0.1));
  for (std::optional<std::string_view> kind : {std::optional<std::string_view>(""),
                                                std::optional<std::string_view>(std::nullopt)}) {
    SCOPED_TRACE(kind ? "empty" : "none");
    try {
      registry.register_policy(kind, std::make_shared<FixedRatePolicy>(0.2));
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgumentError& e) {
      EXPECT_STREQ(e.what(), "spec policy kind must be a non-empty string");
    }
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.kinds(), (std::unordered_set<std::string>{"goal"}));
  }
  // Only the empty text is refused: blanks are a kind.
  EXPECT_NO_THROW(registry.register_policy("  ", std::make_shared<FixedRatePolicy>(0.3)));
  EXPECT_TRUE(registry.contains("  "));
}

TEST(PolicyRegistryTest, LookupsAndMembership) {
  PolicyRegistry registry;
  EXPECT_TRUE(registry.empty());
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_TRUE(registry.kinds().empty());

  auto first = std::make_shared<FixedRatePolicy>(0.1);
  auto second = std::make_shared<FixedRatePolicy>(std::nullopt);
  const auto before = registry.kinds();
  registry.register_policy("goal", first);
  registry.register_policy("goal", second);  // replaces silently
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_FALSE(registry.empty());
  EXPECT_EQ(registry.get("goal"), second);
  EXPECT_TRUE(before.empty());  // a snapshot taken earlier

  struct Case {
    const char* name;
    std::optional<std::string_view> kind;
    bool present;
  };
  const std::vector<Case> cases = {
      {"registered", "goal", true},
      {"case counts", "Goal", false},
      {"never registered", "identity", false},
      {"empty text", "", false},
      {"none", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry.contains(c.kind), c.present);
    EXPECT_EQ(registry.get(c.kind) != nullptr, c.present);
  }
  // A node's resolved spec kind is passed as it comes.
  MemoryNode node;
  EXPECT_EQ(registry.get(node.resolved_spec_kind()), nullptr);
  node.spec = NodeSpec{};
  node.spec->kind = "goal";
  EXPECT_EQ(registry.get(node.resolved_spec_kind()), second);
}

TEST(PolicyRegistryTest, ConformanceIsByShapeAndShapedHostsRegister) {
  static_assert(conforms_to_spec_policy<FixedRatePolicy>());
  static_assert(conforms_to_spec_policy<ShapedPolicy>());
  static_assert(!conforms_to_spec_policy<OnlyDecay>());
  static_assert(!conforms_to_spec_policy<OnlyConsolidate>());
  static_assert(!conforms_to_spec_policy<int>());

  PolicyRegistry registry;
  registry.register_policy("shaped", std::make_shared<ShapedPolicy>());
  const auto policy = registry.get("shaped");
  ASSERT_NE(policy, nullptr);
  MemoryNode node;
  EXPECT_EQ(policy->decay_rate(node, 0.25), 0.5);
  policy->on_consolidate(node, {});
  EXPECT_TRUE(node.significant);
}

TEST(PolicyRegistryTest, ReadersSeeWholeEntriesWhileTheHostRegisters) {
  PolicyRegistry registry;
  auto policy = std::make_shared<FixedRatePolicy>(0.1);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 0; i < 50; ++i) {
        const auto p = registry.get("kind" + std::to_string(i));
        if (p != nullptr && p != policy) ++torn;
      }
      const auto kinds = registry.kinds();
      if (kinds.size() > registry.size()) ++torn;  // the registry only grows
    }
  });
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i) registry.register_policy("kind" + std::to_string(i), policy);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(registry.size(), 50u);
}

}  // namespace
}  // namespace vorna::core
