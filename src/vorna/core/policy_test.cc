/*
 * Checks the policy registry from three sides: what it refuses and looks up, which host types it
 * accepts by shape, and what a reader sees while another thread registers. The fake policies
 * answer rates that identify them, so a test can tell from the number which registration it
 * reached. The last test runs a real reader thread against the registering one and judges its
 * findings after the join.
 */
#include "vorna/core/policy.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  // Doubling the rate it is given shows that the adapter passes `base_rate` through, which a fixed
  // answer could not.
  std::optional<double> decay_rate(const MemoryNode&, double base_rate) { return base_rate * 2; }
  void on_consolidate(MemoryNode& primary, const std::vector<NodePtr>&) { primary.significant = true; }
};

// Together with OnlyConsolidate, has just one of the two operations, so the shape test must refuse
// each half by itself.
struct OnlyDecay {
  std::optional<double> decay_rate(const MemoryNode&, double) { return 0.1; }
};
struct OnlyConsolidate {
  void on_consolidate(MemoryNode&, const std::vector<NodePtr>&) {}
};

TEST(PolicyRegistryTest, RefusesAnEmptyOrAbsentKindAndChangesNothing) {
  PolicyRegistry registry;
  // One valid entry goes in first, so that a refused call that still stored or wiped something
  // would show in the size and kinds below.
  registry.register_policy("goal", std::make_shared<FixedRatePolicy>(0.1));
  for (std::optional<std::string_view> kind : {std::optional<std::string_view>(""),
                                                std::optional<std::string_view>(std::nullopt)}) {
    SCOPED_TRACE(kind ? "empty" : "none");
    try {
      registry.register_policy(kind, std::make_shared<FixedRatePolicy>(0.2));
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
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
  // Membership and lookup must agree on each row. "Goal" misses because kinds are compared byte
  // for byte, with no case folding.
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
  // The node has no spec yet, so there is no kind to find; the same call succeeds once the spec
  // names "goal".
  EXPECT_EQ(registry.get(node.resolved_spec_kind()), nullptr);
  node.spec = NodeSpec{};
  node.spec->kind = "goal";
  EXPECT_EQ(registry.get(node.resolved_spec_kind()), second);
}

TEST(PolicyRegistryTest, ConformanceIsByShapeAndShapedHostsRegister) {
  // Settled at compile time. The shape test looks at member names alone, so deriving from
  // SpecPolicy is not needed to pass.
  static_assert(conforms_to_spec_policy<FixedRatePolicy>());
  static_assert(conforms_to_spec_policy<ShapedPolicy>());
  static_assert(!conforms_to_spec_policy<OnlyDecay>());
  static_assert(!conforms_to_spec_policy<OnlyConsolidate>());
  static_assert(!conforms_to_spec_policy<int>());

  PolicyRegistry registry;
  // ShapedPolicy does not derive from SpecPolicy, so this picks the template overload, which wraps
  // the object in an adapter. The calls below go through that adapter: 0.25 comes back doubled as
  // 0.5, and the node is marked.
  registry.register_policy("shaped", std::make_shared<ShapedPolicy>());
  const auto policy = registry.get("shaped");
  ASSERT_NE(policy, nullptr);
  MemoryNode node;
  EXPECT_EQ(policy->decay_rate(node, 0.25), 0.5);
  policy->on_consolidate(node, {});
  EXPECT_TRUE(node.significant);
}

TEST(PolicyRegistryTest, ReadersSeeRegistrationsInTheOrderTheHostMadeThem) {
  constexpr int kKinds = 50;
  constexpr int kRounds = 20;
  PolicyRegistry registry;
  // Round r registers a policy whose rate is r + 1, so a reader can tell
  // which registration it sees.
  std::vector<std::shared_ptr<FixedRatePolicy>> rounds;
  for (int r = 0; r < kRounds; ++r) rounds.push_back(std::make_shared<FixedRatePolicy>(r + 1.0));
  const auto kind = [](int i) { return "kind" + std::to_string(i); };

  std::atomic<bool> done{false};
  std::vector<std::string> faults;  // the reader's own; read after join
  std::thread reader([&] {
    // Highest rate seen so far for each kind; 0.0 lies below the lowest registered rate, 1.0, so a
    // first sighting is never a step back.
    std::vector<double> last_rate(kKinds, 0.0);
    MemoryNode node;
    while (!done.load()) {
      // The host registers kinds in increasing order and never removes one:
      // a kind that is present implies every lower kind is present too.
      bool higher_present = false;
      // Walks downwards on purpose. Going up, the reader could miss kind3, the host could then
      // register kind3 and kind4, and finding kind4 would look like a gap. Going down, a kind seen
      // present proves that the lower ones were stored before they are looked up.
      for (int i = kKinds - 1; i >= 0; --i) {
        const auto p = registry.get(kind(i));
        if (p == nullptr) {
          if (higher_present) faults.push_back(kind(i) + " missing below a registered kind");
          continue;
        }
        higher_present = true;
        // A missing rate becomes -1.0, which the range check below reports.
        const double rate = p->decay_rate(node, 1.0).value_or(-1.0);
        if (rate < last_rate[i]) faults.push_back(kind(i) + " went back to an older registration");
        if (rate < 1.0 || rate > kRounds) faults.push_back(kind(i) + " holds a policy never registered");
        last_rate[i] = std::max(last_rate[i], rate);
      }
      const auto kinds = registry.kinds();
      // A snapshot of n kinds must hold exactly the first n: with three, kind0, kind1 and kind2.
      for (int i = 0; i < static_cast<int>(kinds.size()); ++i) {
        if (!kinds.contains(kind(i))) faults.push_back("kinds() is not the registered prefix");
      }
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kKinds; ++i) registry.register_policy(kind(i), rounds[r]);
  }
  // Must come before the join, since the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_THAT(faults, ::testing::IsEmpty());
  EXPECT_EQ(registry.size(), static_cast<std::size_t>(kKinds));
  MemoryNode node;
  // The last round has index 19 and rate 20, which equals kRounds, so the final registration is
  // the one that stays.
  EXPECT_EQ(registry.get(kind(0))->decay_rate(node, 1.0), kRounds);
}

}  // namespace
}  // namespace vorna::core
