/*
 * Tests the optimizer against a consolidation agent whose increments are scripted, so each tick's
 * result is known in advance. The fixture builds a bus, a graph and the agent, and captures the
 * log; a test queues results on the agent, calls process() directly and then checks the kept
 * stats, the log lines or the yield event. No test starts the optimizer, so ticks run
 * synchronously in the test's own thread. The environment switch is tested separately, without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorna/agents/consolidation_agent.h"
#include "vorna/base/event_flag.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/events/bus.h"

namespace vorna::agents {
namespace {

// A consolidation agent whose increments are scripted.
class ScriptedAgent : public ConsolidationAgent {
 public:
  using ConsolidationAgent::ConsolidationAgent;
  // Consumed from the front, one per increment; once empty, calls fall through to the real
  // implementation.
  std::vector<Json> results;
  bool raise = false;
  // Holds the stop flag from the latest call, recorded before any throw, so a test can check that
  // the optimizer passed one.
  EventFlag* seen_stop = nullptr;

  Json run_cmo_increment(EventFlag* stop_event) override {
    seen_stop = stop_event;
    // Throwing comes before the queue is touched, so a queued result survives a failing call.
    if (raise) throw std::runtime_error("tracker closed");
    if (results.empty()) return ConsolidationAgent::run_cmo_increment(stop_event);
    Json next = results.front();
    results.erase(results.begin());
    return next;
  }
};

class OptimizerTest : public ::testing::Test {
 protected:
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(1, true);
  std::shared_ptr<core::MemoryGraph> graph = std::make_shared<core::MemoryGraph>();
  std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>(graph, bus);
  LogCapture capture;

  static Json tick(std::int64_t merges, std::int64_t dirty, std::int64_t candidates, std::int64_t overflow,
                   bool ram_skipped, const char* reason) {
    return Json{{"dirty", dirty},       {"candidates", candidates},   {"merges", merges},
                {"skipped_overflow", overflow}, {"ram_skipped", ram_skipped}, {"reason", reason}};
  }
  std::vector<std::string> lines() { return capture.messages("vorna.events.consolidation_agent"); }
};

TEST(CmoEnvironmentTest, OnlyTheFourSpellingsSwitchItOn) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {" On ", true}, {"TRUE", true}, {"1", true},        {"yes", true}, {"\tyes\n", true},
      {"y", false},   {"2", false},   {"enabled", false}, {"off", false}, {"", false},
  };
  // The trace names the failing spelling, since all cases share one expectation.
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value);
    const std::map<std::string, std::string> env = {{"VORNA_CMO_ENABLED", value}};
    EXPECT_EQ(cmo_enabled_from_env(&env), on);
  }
  ::setenv("VORNA_CMO_ENABLED", "on", 1);
  // The process variable is "on" here, yet the empty map must give false: a supplied map does not
  // fall back to the process environment. The next call, without a map, does see it.
  const std::map<std::string, std::string> without;
  EXPECT_FALSE(cmo_enabled_from_env(&without));
  EXPECT_TRUE(cmo_enabled_from_env());
  ::unsetenv("VORNA_CMO_ENABLED");
  EXPECT_FALSE(cmo_enabled_from_env());
}

TEST_F(OptimizerTest, ANewOptimizerAndItsTextForm) {
  ContinuousMemoryOptimizer optimizer(agent, bus);
  EXPECT_EQ(optimizer.name, "cmo");
  EXPECT_EQ(json_dump(optimizer.get_cmo_stats()), "{}");
  EXPECT_EQ(optimizer.repr(), "ContinuousMemoryOptimizer(running=False, interval=180.0s)");
  EXPECT_EQ(ContinuousMemoryOptimizer(agent, bus, 30.0).repr(),
            "ContinuousMemoryOptimizer(running=False, interval=30.0s)");
  // The null agent is refused in the constructor, so no optimizer without an agent can reach
  // process().
  EXPECT_THROW(ContinuousMemoryOptimizer(nullptr, bus), InvalidValueError);
}

TEST_F(OptimizerTest, ATickKeepsTheResultAndLogsOnlyAPassThatDidSomething) {
  ContinuousMemoryOptimizer optimizer(agent, bus);
  // Nothing is queued, so this runs the real increment, which stops early for want of an embedding
  // service and reports zero counts. That is also why no line is logged.
  optimizer.process();  // no embedding service
  EXPECT_EQ(json_dump(optimizer.get_cmo_stats()),
            R"({"dirty": 0, "candidates": 0, "merges": 0, "skipped_overflow": 0, "ram_skipped": false, )"
            R"("reason": "no_embedding_service"})");
  EXPECT_TRUE(lines().empty());

  struct Case {
    Json result;
    std::optional<std::string> line;
  };
  // The first three cases each set just one of the logging triggers: overflow 50, ram_skipped,
  // then merges 3. In the first, 250 dirty entries would not be enough by themselves. The last two
  // must stay silent, the final one because its absent keys read as zero and false.
  const std::vector<Case> cases = {
      {tick(0, 250, 0, 50, false, "no_mergeable_dirty"),
       "CMO tick: merges=0 dirty=250 candidates=0 overflow=50 ram_skipped=False"},
      {tick(0, 12, 0, 0, true, "ram_breaker"), "CMO tick: merges=0 dirty=12 candidates=0 overflow=0 ram_skipped=True"},
      {tick(3, 12, 9, 0, false, "ok"), "CMO tick: merges=3 dirty=12 candidates=9 overflow=0 ram_skipped=False"},
      {tick(0, 0, 0, 0, false, "idle_clean"), std::nullopt},
      {Json{{"reason", "ok"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json_dump(c.result));
    // Lines from the previous case would otherwise be compared with this one's expectation.
    capture.clear();
    agent->results = {c.result};
    optimizer.process();
    // The result is kept even when nothing is logged.
    EXPECT_EQ(optimizer.get_cmo_stats(), c.result);
    EXPECT_EQ(lines(), c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
  }
  EXPECT_NE(agent->seen_stop, nullptr);
}

TEST_F(OptimizerTest, ARaisingIncrementKeepsTheLastResultAndCopiesStayApart) {
  ContinuousMemoryOptimizer optimizer(agent, bus);
  agent->results = {tick(1, 2, 2, 0, false, "ok")};
  optimizer.process();
  agent->raise = true;
  // The exception passes through process() to the caller, and the stats checked below still come
  // from the first tick.
  EXPECT_THROW(optimizer.process(), std::runtime_error);
  Json copy = optimizer.get_cmo_stats();
  EXPECT_EQ(copy["merges"], 1);
  // Changing the copy to 99 must leave the stored count at 1.
  copy["merges"] = 99;
  EXPECT_EQ(optimizer.get_cmo_stats()["merges"], 1);
}

TEST_F(OptimizerTest, TheRequestPriorityEventGoesOnlyToAnAgentWithoutOne) {
  ContinuousMemoryOptimizer optimizer(agent, bus);
  optimizer.process();
  // With no event on either side, process() skips the hand-over and the agent's slot stays null.
  EXPECT_EQ(agent->rpc_yield_event(), nullptr);  // nothing to hand on

  auto ours = std::make_shared<EventFlag>();
  optimizer.set_rpc_yield_event(ours);
  optimizer.process();
  // Pointer equality shows that the agent shares the same event object and did not get a new one.
  EXPECT_EQ(agent->rpc_yield_event(), ours);

  // A fresh agent is needed because the first one already holds ours. This one has its own event
  // beforehand, so the optimizer's must not replace it.
  auto other_agent = std::make_shared<ScriptedAgent>(graph, bus);
  auto theirs = std::make_shared<EventFlag>();
  other_agent->set_rpc_yield_event(theirs);
  ContinuousMemoryOptimizer second(other_agent, bus);
  second.set_rpc_yield_event(ours);
  second.process();
  EXPECT_EQ(other_agent->rpc_yield_event(), theirs);
}

}  // namespace
}  // namespace vorna::agents
