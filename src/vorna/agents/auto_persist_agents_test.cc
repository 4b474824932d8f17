// The agents beside the library's persistence driver, on a graph booted
// demand-paged from a store as a host has it: write-behind flushes while
// every agent runs, and decay of paged-out memories that outlives a restart.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixtures.h"
#include "self_spawn.h"
#include "temp_dir.h"
#include "vorna/agents/abstraction_agent.h"
#include "vorna/agents/consolidation_agent.h"
#include "vorna/agents/decay_agent.h"
#include "vorna/agents/demand_paged_test_support.h"
#include "vorna/agents/fact_digestion_agent.h"
#include "vorna/agents/synthesis_agent.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/providers.h"
#include "vorna/embeddings/service.h"
#include "vorna/events/agents.h"
#include "vorna/events/bus.h"
#include "vorna/llm/fake_provider_for_tests.h"
#include "vorna/storage/auto_persist.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/storage.h"

namespace vorna::agents {
namespace {

using core::NodeState;
using NodePtr = std::shared_ptr<core::MemoryNode>;

constexpr int DIM = 8;

// A unit vector near one of a few directions, so that some memories are
// close enough to merge, synthesise or abstract.
std::vector<float> vector_for(int i) {
  std::vector<float> v(DIM, 0.05f);
  v[static_cast<std::size_t>(i % DIM)] = 1.0f;
  v[static_cast<std::size_t>((i / DIM) % DIM)] += 0.01f * static_cast<float>(i % 7);
  double norm = 0.0;
  for (float x : v) norm += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

NodePtr memory(int i) {
  auto node = vorna::testing::make_node("m" + std::to_string(i), "remembered thing number " + std::to_string(i % 40),
                                        NodeState::ACTIVE);
  node->content_embedding = vector_for(i);
  node->temporal.created_at = Timestamp::now().plus_seconds(-72 * 3600.0);
  node->temporal.access_count = 1 + i % 5;
  return node;
}

std::vector<NodePtr> memories(int count) {
  std::vector<NodePtr> out;
  for (int i = 0; i < count; ++i) out.push_back(memory(i));
  return out;
}

// Every held memory's state and accessibility, as held (stubs stay stubs).
std::map<std::string, std::pair<NodeState, double>> held(core::MemoryGraph& graph) {
  std::map<std::string, std::pair<NodeState, double>> out;
  std::lock_guard guard(graph.access_mutex());
  for (const std::string& id : graph.node_ids()) {
    const NodePtr node = graph.get_node_thin(id);
    if (node) out[id] = {node->state, node->accessibility};
  }
  return out;
}

std::shared_ptr<storage::StorageEncryptionManager> unlocked_manager() {
  auto manager = std::make_shared<storage::StorageEncryptionManager>();
  manager->first_boot_setup(crypto::PasswordInput::text("correct horse"), std::string("0123456789abcdef"),
                            std::string(32, 'f'), "off");
  return manager;
}

// A store of either kind, filled with `nodes`, and graphs booted from it.
struct Store {
  vorna::testing::TempDir dir;
  std::shared_ptr<storage::SQLiteBackend> backend;

  explicit Store(bool encrypted, const std::vector<NodePtr>& nodes) {
    if (encrypted) {
      std::shared_ptr<storage::EncryptedSQLiteBackend> sealed =
          storage::EncryptedSQLiteBackend::open((dir / "store.db").string(), unlocked_manager());
      backend = sealed;
    } else {
      backend = storage::SQLiteBackend::open(dir / "store.db");
    }
    backend->save_nodes_bulk(nodes);
  }
  std::shared_ptr<core::MemoryGraph> boot() const {
    storage::DemandPagedOptions options;
    options.extended_warmup = false;
    return std::shared_ptr<core::MemoryGraph>(backend->load_graph_demand_paged(options));
  }
  // The stored body of a node, as the row holds it.
  std::string body(const std::string& id) const {
    const auto rows = backend->execute_raw("SELECT data FROM nodes WHERE id = ?", storage::sql_params(id));
    return rows.empty() ? std::string() : storage::sql_as_text(rows[0].at(0)).value_or("");
  }
};

// The five agents (and the memory optimiser) on one graph, as a host runs
// them, each waking every 0.05 s.
struct RunningAgents {
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(2, true);
  std::shared_ptr<embeddings::EmbeddingService> service = std::make_shared<embeddings::EmbeddingService>(
      embeddings::EmbeddingProvider(std::make_shared<embeddings::MockEmbeddingProvider>(DIM)));
  std::shared_ptr<llm::RecordingProvider> provider = std::make_shared<llm::RecordingProvider>();
  events::AgentManager agents{bus};

  explicit RunningAgents(const std::shared_ptr<core::MemoryGraph>& graph) {
    service->attach_graph(graph.get());
    events::AgentOptions fast;
    fast.continuous = true;
    fast.min_wake_interval = 0.01;
    DecayAgentConfig decay;
    decay.interval = 0.05;
    decay.node_decay_rate = 0.05;
    ConsolidationSettings consolidation;
    consolidation.interval = 0.05;
    consolidation.embedding_service = service;
    SynthesisSettings synthesis;
    synthesis.interval = 0.05;
    synthesis.llm_provider = provider;
    AbstractionAgentOptions abstraction;
    abstraction.interval = 0.05;
    abstraction.llm_provider = provider;
    FactDigestionSettings digestion;
    digestion.interval = 0.05;
    digestion.llm_provider = provider;

    auto consolidator = std::make_shared<ConsolidationAgent>(graph, bus, consolidation, fast);
    agents.add(std::make_shared<DecayAgent>(*graph, bus, decay, fast));
    agents.add(consolidator);
    agents.add(std::make_shared<ContinuousMemoryOptimizer>(consolidator, bus, 0.05, fast));
    agents.add(std::make_shared<SynthesisAgent>(graph, bus, synthesis, fast));
    agents.add(std::make_shared<AbstractionAgent>(graph, bus, abstraction, fast));
    agents.add(std::make_shared<FactDigestionAgent>(graph, bus, digestion, fast));
  }
};

// Every agent runs on the booted graph, beside write-behind persistence,
// while the host forgets, retracts and adds memories: nothing races
// (ThreadSanitizer watches this test), and after the last flush a restart
// holds exactly the graph's memories, in their states and with the
// accessibility the graph holds, the decay of paged-out memories included.
TEST(AgentsBesideWriteBehindTest, EveryAgentRunsBesideWriteBehindAndARestartHoldsTheGraph) {
  auto store = std::make_shared<Store>(false, memories(240));
  std::shared_ptr<core::MemoryGraph> graph = store->boot();
  RunningAgents running(graph);
  events::AgentManager& agents = running.agents;

  auto persist = storage::create_auto_persist_manager(*graph, *store->backend, "write_behind", 0.2);
  EXPECT_EQ(agents.start_all(), static_cast<int>(agents.size()));

  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int added = 0;
  for (int i = 0; std::chrono::steady_clock::now() < until; i = (i + 13) % 240) {
    const std::string id = "m" + std::to_string(i);
    if (i % 3 == 0) {
      persist->remove_node(id);  // forgotten through the manager
    } else if (i % 3 == 1) {
      std::lock_guard guard(graph->access_mutex());
      if (graph->has_node(id)) graph->forget(id);  // and on the graph itself
    } else {
      std::lock_guard guard(graph->access_mutex());
      if (graph->has_node(id)) graph->transition_node_state(id, NodeState::RETRACTED);
    }
    if (i % 4 == 0) persist->add_node(memory(1000 + added++));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  agents.stop_all();
  const storage::FlushResult last = persist->close();
  EXPECT_TRUE(last.success()) << last.to_string();
  EXPECT_GT(persist->get_stats().flush_count, 1);  // the thread flushed while the agents ran

  const auto expected = held(*graph);
  {
    std::lock_guard guard(graph->access_mutex());
    EXPECT_EQ(graph->pending_access_counter_count(), 0u);
  }
  const auto restarted = held(*store->boot());
  ASSERT_EQ(restarted.size(), expected.size());
  for (const auto& [id, values] : expected) {
    SCOPED_TRACE(id);
    auto it = restarted.find(id);
    ASSERT_NE(it, restarted.end());
    EXPECT_EQ(it->second.first, values.first);
    EXPECT_DOUBLE_EQ(it->second.second, values.second);
  }
}

// Decay cycles on paged-out memories while the host pages some in,
// records accesses and forgets others; the persistence manager's flush (or
// the graph's close, for a host without one: it writes the counters of
// paged-out memories, while a memory held whole is the host's to save) writes the counters, and a
// restart finds every decay and access, on a plaintext and on a sealed store. The
// decay writes the counter columns only: a memory's stored body stays as it
// was, and one paged in after the flush still has its decay.
TEST(DecayOutlivesARestartTest, AFlushOrTheGraphsCloseKeepsEveryDecayOfPagedOutMemories) {
  struct Case {
    const char* name;
    bool encrypted;
    bool by_close;
  };
  for (const Case c : {Case{"plaintext, flush", false, false}, Case{"sealed, flush", true, false},
                       Case{"plaintext, close", false, true}, Case{"sealed, close", true, true}}) {
    SCOPED_TRACE(c.name);
    Store store(c.encrypted, memories(400));
    std::map<std::string, std::string> bodies;
    for (int i = 0; i < 400; i += 9) bodies["m" + std::to_string(i)] = store.body("m" + std::to_string(i));
    std::shared_ptr<core::MemoryGraph> graph = store.boot();
    auto bus = std::make_shared<events::EventBus>(1, true);
    DecayAgentConfig config;
    config.node_decay_rate = 0.05;
    config.enable_cluster_decay = false;
    auto agent = std::make_shared<DecayAgent>(*graph, bus, config);
    auto persist = storage::create_auto_persist_manager(*graph, *store.backend, "manual");

    std::atomic<bool> done{false};
    std::thread host([&] {
      for (int i = 1; !done; i = (i + 11) % 400) {
        if (i % 9 == 0) continue;  // these stay stubs: their bodies are checked below
        const std::string id = "m" + std::to_string(i);
        std::lock_guard guard(graph->access_mutex());
        if (i % 5 == 1) {
          (void)graph->get_node(id);  // paged in
        } else if (i % 5 == 2) {
          graph->record_node_access(id);
        } else if (i % 5 == 3 && !c.by_close && graph->has_node(id)) {
          graph->forget(id);  // the manager's flush writes forgetting; a close does not
        }
      }
    });
    for (int cycle = 0; cycle < 3; ++cycle) {
      agent->process();
      if (!c.by_close) {
        EXPECT_TRUE(persist->flush().success());
      }
    }
    done = true;
    host.join();
    if (!c.by_close) {
      EXPECT_TRUE(persist->flush().success());  // what the host did since
    }
    if (c.by_close) {
      std::lock_guard guard(graph->access_mutex());
      graph->close();
    }
    {
      std::lock_guard guard(graph->access_mutex());
      EXPECT_EQ(graph->pending_access_counter_count(), 0u);
    }
    const auto expected = held(*graph);
    std::set<std::string> paged_in;  // saved whole by the manager, and by nothing at a close
    {
      std::lock_guard guard(graph->access_mutex());
      for (const auto& [id, values] : expected) {
        if (graph->get_node_thin(id)->is_materialized()) paged_in.insert(id);
      }
    }
    std::size_t decayed = 0;
    for (const auto& [id, values] : expected) decayed += values.second < 1.0 ? 1 : 0;
    EXPECT_GT(decayed, expected.size() / 2);

    for (const auto& [id, body] : bodies) {
      SCOPED_TRACE(id);
      EXPECT_EQ(store.body(id), body);  // the decay did not rewrite the body
    }
    std::shared_ptr<core::MemoryGraph> restarted = store.boot();
    const auto found = held(*restarted);
    ASSERT_EQ(found.size(), expected.size());
    for (const auto& [id, values] : expected) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(found.contains(id));
      if (c.by_close && paged_in.contains(id)) continue;
      EXPECT_DOUBLE_EQ(found.at(id).second, values.second);
    }
    // Paged in after the restart, a memory keeps the decay its body lacks.
    {
      std::lock_guard guard(restarted->access_mutex());
      for (const auto& [id, body] : bodies) {
        if (!expected.contains(id)) continue;
        SCOPED_TRACE(id);
        const NodePtr full = restarted->get_node(id);
        ASSERT_TRUE(full && full->is_materialized());
        EXPECT_DOUBLE_EQ(full->accessibility, expected.at(id).second);
      }
    }
    restarted.reset();
    persist.reset();
    agent.reset();
    graph.reset();
    store.backend->close();
  }
}

// A decay pass marks only the memories whose accessibility it changed:
// with decay turned off (a rate of 0) a cycle leaves nothing to write, and
// a memory at the floor costs no store write either.
TEST(DecayOutlivesARestartTest, OnlyAChangedAccessibilityIsMarked) {
  auto nodes = memories(50);
  for (int i = 0; i < 50; i += 2) nodes[static_cast<std::size_t>(i)]->accessibility = core::MIN_ACCESSIBILITY_THRESHOLD;
  auto paged = vorna::testing::boot_demand_paged(nodes);
  auto bus = std::make_shared<events::EventBus>(1, true);
  for (const double rate : {0.0, 0.05}) {
    SCOPED_TRACE(rate);
    DecayAgentConfig config;
    config.node_decay_rate = rate;
    config.enable_cluster_decay = false;
    DecayAgent agent(*paged->graph, bus, config);
    agent.process();
    std::lock_guard guard(paged->graph->access_mutex());
    const auto pending = paged->graph->get_dirty_access_counter_ids();
    EXPECT_EQ(pending.size(), rate == 0.0 ? 0u : 25u);
    for (int i = 0; i < 50; i += 2) EXPECT_FALSE(pending.contains("m" + std::to_string(i)));
  }
}

// ---- a host killed while it runs -----------------------------------------------------------

constexpr const char* KILLED_HOST_STORE = "VORNA_TEST_KILLED_HOST_STORE";

// The host of the test below, in a process of its own that the test ends
// with SIGKILL: it boots the store the environment names demand-paged, runs
// every agent beside write-behind persistence every 0.1 s, and remembers,
// supersedes, forgets and retracts until it is killed. It writes
// "<store>.running" once it runs, and "<store>.retired" once two flushes
// have ended since its first retirement (the second began after it).
// Skipped when run on its own.
TEST(KilledHostTest, HostThatRunsUntilKilled) {
  const char* path = std::getenv(KILLED_HOST_STORE);
  if (path == nullptr) GTEST_SKIP() << "the host of KilledHostTest.EveryStoreAKilledHostLeavesHoldsItsSuccessors";
  std::shared_ptr<storage::SQLiteBackend> backend = storage::SQLiteBackend::open(path);
  storage::DemandPagedOptions options;
  options.extended_warmup = false;
  std::shared_ptr<core::MemoryGraph> graph(backend->load_graph_demand_paged(options));
  RunningAgents running(graph);
  std::atomic<bool> retired_one{false};
  std::atomic<int> flushes_since{0};
  const std::string retired_marker = std::string(path) + ".retired";
  auto persist = storage::create_auto_persist_manager(
      *graph, *backend, "write_behind", 0.1, [&](const storage::FlushResult& result) {
        if (!retired_one.load() || result.error) return;
        if (flushes_since.fetch_add(1) + 1 == 2) std::ofstream(retired_marker) << "retired\n";
      });
  ASSERT_EQ(running.agents.start_all(), static_cast<int>(running.agents.size()));
  std::ofstream(std::string(path) + ".running") << "up\n";

  std::mt19937 random(static_cast<std::uint32_t>(::getpid()));
  std::vector<std::string> corrections;
  const auto pick = [&] {
    if (!corrections.empty() && random() % 3 == 0) return corrections[random() % corrections.size()];
    return "m" + std::to_string(random() % 3000);
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // the test kills it long before
  for (int k = 0; std::chrono::steady_clock::now() < until; ++k) {
    const std::string id = pick();
    try {
      if (k % 4 == 0) {
        persist->add_node(memory(100000 + k));
      } else if (k % 4 == 1) {
        std::lock_guard guard(graph->access_mutex());
        const NodePtr held = graph->get_node_thin(id);
        if (held && held->state == NodeState::ACTIVE) {
          NodePtr correction = memory(200000 + k);
          correction->content = "a correction of " + id;
          if (graph->add_node(correction) && graph->supersede(id, correction->id)) {
            corrections.push_back(correction->id);
            retired_one.store(true);
          }
        }
      } else if (k % 4 == 2) {
        std::lock_guard guard(graph->access_mutex());
        if (graph->has_node(id)) graph->forget(id);
      } else {
        std::lock_guard guard(graph->access_mutex());
        if (graph->has_node(id)) graph->transition_node_state(id, NodeState::RETRACTED);
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::_Exit(0);
}

// A host killed at a random moment while the agents and write-behind
// persistence run, round after round, once its retirements have reached
// the store: the store it leaves never holds a retired memory behind a
// successor the store lacks, nor a correction beside the belief it
// replaced with both active (the loader counts both in the supersession
// check), while the retirements it made survive. The host's pace does not
// matter: each round waits for the host to say that a retirement was
// flushed, however long a busy machine makes it take.
TEST(KilledHostTest, EveryStoreAKilledHostLeavesHoldsItsSuccessors) {
  if (std::getenv(KILLED_HOST_STORE) != nullptr) GTEST_SKIP();
  std::mt19937 random(20261230);
  std::uniform_int_distribution<int> kill_after_ms(0, 1500);
  std::size_t retired = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vorna::testing::TempDir dir;
    const std::string path = (dir / "store.db").string();
    {
      auto store = storage::SQLiteBackend::open(path);
      ASSERT_EQ(store->save_nodes_bulk(memories(3000)), 3000);
      store->close();
    }
    const std::string variable = std::string(KILLED_HOST_STORE) + "=" + path;
    const std::string log = (dir / "host.log").string();
    const pid_t host = vorna::testing::spawn_this_test("KilledHostTest.HostThatRunsUntilKilled", {variable}, log);
    ASSERT_GE(host, 0);

    // The host runs for 60 s at most; a wait that outlasts it has its answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    int status = 0;
    bool ended = false;
    while (!std::filesystem::exists(path + ".retired") && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(host, &status, WNOHANG) == host) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool flushed = std::filesystem::exists(path + ".retired");
    if (flushed && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
    if (!ended) {
      ::kill(host, SIGKILL);
      ASSERT_EQ(::waitpid(host, &status, 0), host);
    }
    const auto host_log = [&] {
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    };
    ASSERT_TRUE(flushed) << "the host's retirements must reach the store before it is killed: "
                         << (ended ? "it ended on its own" : "it flushed none in time") << "; its log ends:\n"
                         << host_log();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the host ended before it was killed";

    std::shared_ptr<storage::SQLiteBackend> store = storage::SQLiteBackend::open(path);
    storage::DemandPagedOptions options;
    options.extended_warmup = false;
    std::shared_ptr<core::MemoryGraph> rebooted(store->load_graph_demand_paged(options));
    std::lock_guard guard(rebooted->access_mutex());
    EXPECT_EQ(rebooted->check_supersession_invariant(), std::vector<std::string>{});
    for (const std::string& id : rebooted->node_ids()) {
      const NodePtr held = rebooted->get_node_thin(id);
      // A memory retracted after its retirement keeps an inert pointer.
      if (held->state != NodeState::HISTORICAL || !held->superseded_by) continue;
      ++retired;
      EXPECT_TRUE(rebooted->has_node(*held->superseded_by)) << id << " retired behind absent " << *held->superseded_by;
    }
    // The other half: an active correction's belief is retired (or gone).
    for (const std::string& id : rebooted->node_ids()) {
      const NodePtr held = rebooted->get_node_thin(id);
      if (held->state != NodeState::ACTIVE || !held->supersedes || !rebooted->has_node(*held->supersedes)) continue;
      const NodePtr belief = rebooted->get_node_thin(*held->supersedes);
      EXPECT_FALSE(belief->state == NodeState::ACTIVE && (!belief->superseded_by || belief->superseded_by->empty()))
          << id << " active beside " << *held->supersedes << ", active and not retired";
    }
  }
  EXPECT_GT(retired, 0u) << "the hosts' retirements must reach the stores for this test to mean anything";
}

}  // namespace
}  // namespace vorna::agents
