/*
 * Runs the embedding service against a provider that records its calls, and checks where a vector
 * ends up: on the caller's node, on the record a graph holds, in the service's matrix and in its
 * ANN index. Services are built through a peer struct that lowers the size limits, so a handful of
 * vectors is enough to start an index build. A scripted index library keeps the build thread
 * inside its bulk insertion; the usual order is hold, trigger, wait until held, check, release,
 * join. What the build thread reports lies in one struct behind a mutex, owned by the fixture, so
 * services have to end before the fixture does. Log lines are compared with their timings masked.
 */
#include "vorna/embeddings/service.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/core/fake_sealer_for_tests.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_test_support.h"
#include "vorna/embeddings/embeddings.h"

namespace vorna::embeddings {

// Builds services with small sizes and reaches the build thread.
struct EmbeddingServicePeer {
  // Fields left out of a designated initializer keep the real constants, so {.min_size = 2} lowers
  // the index limit alone and text searches still wait for ANN_MIN_POOL_SEEDS vectors.
  struct Sizes {
    std::int64_t min_pool_seeds = ANN_MIN_POOL_SEEDS;
    std::int64_t min_size = MIN_SIZE_FOR_ANN;
    AnnLibraryProbe probe = {};
  };
  static std::unique_ptr<EmbeddingService> make(EmbeddingProvider provider, const Sizes& sizes) {
    EmbeddingService::Tuning tuning;
    tuning.min_pool_seeds = sizes.min_pool_seeds;
    tuning.min_size = sizes.min_size;
    tuning.probe = sizes.probe;
    // Plain new is used because friendship given to this struct would not reach into
    // std::make_unique.
    return std::unique_ptr<EmbeddingService>(new EmbeddingService(std::move(provider), std::move(tuning)));
  }
  // Waits for the build thread started last, if any.
  static void join_build(EmbeddingService& s) {
    // The mutex stays locked during the join so that nobody replaces the thread handle meanwhile.
    // The build thread itself must therefore not take this mutex, or the join would never return.
    std::lock_guard guard(s._ann_thread_mutex);
    if (s._ann_thread.joinable()) s._ann_thread.join();
  }
  static bool build_flag(const EmbeddingService& s) { return s._ann_build_in_progress.load(); }
  // Tells whether the build runs in the idle scheduling class; a test reads it to know whether
  // insertions are expected to carry a yield object.
  static bool build_idle(const EmbeddingService& s) { return s._ann_build_idle.load(); }
  static void set_build_flag(EmbeddingService& s, bool value) { s._ann_build_in_progress.store(value); }
  // A thread stays joinable after its work has ended until someone joins it. False therefore means
  // that no build was started, provided join_build has not been called before.
  static bool has_build_thread(EmbeddingService& s) {
    std::lock_guard guard(s._ann_thread_mutex);
    return s._ann_thread.joinable();
  }
  // The token shares ownership of the stop state, so a callback registered on it stays valid while
  // the service, and the thread with it, is being destroyed.
  static std::stop_token build_stop_token(EmbeddingService& s) {
    std::lock_guard guard(s._ann_thread_mutex);
    return s._ann_thread.get_stop_token();
  }
};

namespace {

using core::MemoryNode;
using core::NodePtr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Fixtures -----------------------------------------------------------------------

// Answers texts from a table (others from the mock provider) and records
// every call. Switches: fail every call, answer batches short.
struct RecordingProvider {
  int dim = 2;
  // Entries are returned as they stand, whatever `dim` says, so a test can hand out a vector of
  // the wrong length on purpose.
  std::map<std::string, Embedding> table;
  std::vector<std::string> single_calls;
  std::vector<std::vector<std::string>> batch_calls;
  // How many vectors are missing from the end of each batch answer.
  std::size_t batch_shortfall = 0;
  bool fail = false;
  // Counts the calls of dimension() and model_name(), which shows whether the service asks again
  // or keeps an earlier answer.
  int property_reads = 0;

  int dimension() {
    ++property_reads;
    return dim;
  }
  std::string model_name() {
    ++property_reads;
    return "recording";
  }
  Embedding vector_for(const std::string& text) const {
    if (auto it = table.find(text); it != table.end()) return it->second;
    return MockEmbeddingProvider(dim).embed(text);
  }
  Embedding embed(const std::string& text) {
    // Recorded before the failure switch is looked at, so a call that throws is counted as well.
    single_calls.push_back(text);
    if (fail) throw vorna::Error("provider down");
    return vector_for(text);
  }
  std::vector<Embedding> embed_batch(const std::vector<std::string>& texts) {
    batch_calls.push_back(texts);
    if (fail) throw vorna::Error("provider down");
    std::vector<Embedding> out;
    for (const auto& t : texts) out.push_back(vector_for(t));
    // With a shortfall of 1, three texts get two vectors and a lone text gets none. The comparison
    // guards the unsigned subtraction, which would wrap to a huge size if the shortfall were
    // larger than the batch.
    out.resize(out.size() > batch_shortfall ? out.size() - batch_shortfall : 0);
    return out;
  }
};

// A unit vector in the plane at `degrees`.
std::vector<float> at_angle(double degrees) {
  // The cosine of two such vectors is the cosine of the angle between them, so expected scores can
  // be read off the degrees: 60 degrees apart gives a cosine of 0.5 and a similarity of (0.5 + 1)
  // / 2 = 0.75.
  const double r = degrees * std::numbers::pi / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

// Sets the vector on the node only. No service hears of it, so the node has no matrix row until a
// test registers it.
NodePtr make_node(const std::string& id, const std::string& content,
                  std::optional<std::vector<float>> vec = std::nullopt,
                  std::optional<std::string> sensitivity = std::nullopt) {
  auto node = vorna::testing::make_node(id, content);
  node->content_embedding = std::move(vec);
  node->sensitivity = std::move(sensitivity);
  return node;
}

std::vector<std::string> ids_of(const ScoredNodes& results) {
  std::vector<std::string> out;
  for (const auto& [node, sim] : results) out.push_back(node->id);
  return out;
}

// A stand-in for the index library whose builds can be held, made to fail
// and watched. Its graphs answer nothing: the service tests that use it only
// look at how builds start and end.
struct ScriptedLibraryState {
  // Guards what the build thread reports and the test thread reads. The condition variable serves
  // both directions: the build announces `entered`, the test announces that `hold` has become
  // false.
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;
  // Set when a bulk insertion begins, which is later than the creation of the graph, so the
  // readings taken in create_index are complete once this is true.
  bool entered = false;
  bool fail_create = false;
  int graphs_created = 0;
  std::vector<std::string> build_threads;
  std::vector<int> build_nice;  // the nice value each build ran at
  std::vector<int> build_policy;  // the scheduling class each build ran in
  std::vector<std::size_t> build_foreground_cores;  // foreground_cores() while each build ran
  std::vector<const BuildYield*> build_yields;  // what each build batch gives way through
};

class ScriptedGraph final : public AnnGraph {
 public:
  explicit ScriptedGraph(ScriptedLibraryState& state) : _state(state) {}
  // The stop token is ignored, so a held insertion does not end by itself when a stop is
  // requested. The test that destroys a service during a build has to release the hold from a stop
  // callback.
  void add_items(std::span<const std::uint64_t> labels, const BuildYield* yield, std::stop_token /*stop*/) override {
    // A call with at most one label is neither recorded nor held. Only a bulk insertion counts as
    // a build here, and adding a single entry cannot block on `hold`.
    if (labels.size() <= 1) return;
    std::unique_lock lock(_state.mutex);
    _state.build_yields.push_back(yield);
    _state.entered = true;
    _state.cv.notify_all();
    // Waiting gives up the mutex, so the test can lock the state and look at it while the
    // insertion is held. With `hold` false the wait returns at once.
    _state.cv.wait(lock, [&] { return !_state.hold; });
  }
  void resize_index(std::size_t) override {}
  void mark_deleted(std::uint64_t) override {}
  void set_ef(std::int64_t) override {}
  // A throw cannot be mistaken for a search that found nothing, which an empty result could be.
  KnnResult knn_query(std::span<const float>, std::size_t) override {
    throw AnnLibraryError("scripted graph answers no query");
  }

 private:
  ScriptedLibraryState& _state;
};

class ScriptedLibrary final : public AnnLibrary {
 public:
  explicit ScriptedLibrary(ScriptedLibraryState& state) : _state(state) {}
  std::unique_ptr<AnnGraph> create_index(const AnnVectors&, std::size_t, std::size_t, std::size_t,
                                         std::size_t) const override {
    // The readings are taken here because create_index runs on the thread that builds, so they
    // describe that thread while it is at work. They come before the failure switch: a failed
    // build leaves its readings too, but does not raise graphs_created.
    std::lock_guard guard(_state.mutex);
    _state.build_threads.push_back(vorna::current_thread_name());
    // On Linux each thread has its own nice value, and PRIO_PROCESS with a thread id reads that
    // one. The process id would give the value of the main thread instead.
    _state.build_nice.push_back(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    _state.build_policy.push_back(::sched_getscheduler(0));
    _state.build_foreground_cores.push_back(vorna::foreground_cores());
    if (_state.fail_create) throw AnnLibraryError("injected build failure");
    ++_state.graphs_created;
    return std::make_unique<ScriptedGraph>(_state);
  }

 private:
  ScriptedLibraryState& _state;
};

class EmbeddingServiceTest : public ::testing::Test {
 protected:
  // Shared with the services built from it, so a test can change the table or the switches after
  // construction and see the calls a service has made.
  std::shared_ptr<RecordingProvider> _provider = std::make_shared<RecordingProvider>();
  ScriptedLibraryState _library_state;
  // Declared after the state it keeps a reference to, so the state is constructed first and
  // destroyed last.
  ScriptedLibrary _library{_library_state};

  EmbeddingProvider provider() { return EmbeddingProvider(_provider); }
  AnnLibraryProbe scripted_probe() {
    // Captures the fixture and returns the address of its member, so a service using this probe
    // must not outlive the fixture. The tests keep such services as locals.
    return [this]() -> const AnnLibrary* { return &_library; };
  }
  std::unique_ptr<EmbeddingService> service(EmbeddingServicePeer::Sizes sizes = {}) {
    return EmbeddingServicePeer::make(provider(), sizes);
  }
  // A service whose index is built (real library) over two seed vectors, so
  // that notify_added and notify_removed show in its live count.
  std::unique_ptr<EmbeddingService> service_with_built_index() {
    auto s = service({.min_size = 2});
    s->embedding_matrix().add("seed-a", at_angle(10));
    s->embedding_matrix().add("seed-b", at_angle(80));
    // EXPECT rather than ASSERT, because the fatal assertions of GoogleTest work only in functions
    // that return void. A failed build is reported and the test goes on with the service.
    EXPECT_TRUE(s->ann_index().build(s->embedding_matrix()));
    return s;
  }
  // Call this before whatever starts the build. `entered` is reset as well, since a value left
  // from an earlier build would let wait_until_build_holds return too soon.
  void hold_builds() {
    std::lock_guard guard(_library_state.mutex);
    _library_state.hold = true;
    _library_state.entered = false;
  }
  // Has no timeout, so it must follow a call that does start a build. `entered` stays true after a
  // release, so waiting late does no harm.
  void wait_until_build_holds() {
    std::unique_lock lock(_library_state.mutex);
    _library_state.cv.wait(lock, [&] { return _library_state.entered; });
  }
  void release_builds() {
    // Taking the mutex lets this be called from any thread, including the one that runs a stop
    // callback.
    std::lock_guard guard(_library_state.mutex);
    _library_state.hold = false;
    _library_state.cv.notify_all();
  }
  int graphs_created() {
    std::lock_guard guard(_library_state.mutex);
    return _library_state.graphs_created;
  }
};

// The service's log lines with every decimal number masked: its integer
// part becomes one '#', each digit of its fraction a '#', so "took 0.013s"
// reads "took #.###s" and the number of decimals stays visible. Integers
// are kept as they are.
std::vector<std::string> service_lines(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.messages("vorna.embeddings.service")) {
    std::string masked;
    for (std::size_t i = 0; i < line.size();) {
      // The cast is needed because isdigit is undefined for negative values, which a plain char
      // can have.
      std::size_t end = i;
      while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
      // A run of digits is a decimal only if a dot and another digit follow. In "0.013s" the run
      // "0" qualifies, becomes "#." and then three '#', and scanning resumes at 's'. In "2/3" and
      // "10000" nothing follows that way, so the digits are copied.
      if (end > i && end + 1 < line.size() && line[end] == '.' &&
          std::isdigit(static_cast<unsigned char>(line[end + 1]))) {
        masked += "#.";
        for (i = end + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) masked += '#';
      } else if (end > i) {
        masked.append(line, i, end - i);
        i = end;
      } else {
        masked += line[i++];
      }
    }
    out.push_back(std::move(masked));
  }
  return out;
}

// ---- Construction, factory and properties -----------------------------------------------

TEST_F(EmbeddingServiceTest, ANewServiceLeavesItsProviderAloneAndStartsEmpty) {
  auto s = service();
  EXPECT_EQ(_provider->property_reads, 0);
  EXPECT_TRUE(_provider->single_calls.empty());
  EXPECT_EQ(s->embedding_matrix().count(), 0u);
  EXPECT_FALSE(s->ann_index().is_usable());
  EXPECT_EQ(s->ann_index().min_size(), MIN_SIZE_FOR_ANN);
  EXPECT_FALSE(EmbeddingServicePeer::build_flag(*s));
  // The state is compared as text, so the order of the keys is part of what is expected.
  EXPECT_EQ(json_dump(s->seed_path_state()), R"({"mode": "none", "exact_queries": 0, "approximate_queries": 0})");
  // There is no path to name before the first counted query; later tests see "exact", and "mixed"
  // once both kinds have been counted.
  EXPECT_EQ(s->retrieval_path(), std::nullopt);
  EXPECT_EQ(s->dimension(), 2);
  EXPECT_EQ(s->model_name(), "recording");
  EXPECT_EQ(_provider->property_reads, 2);  // read anew, never cached
  EXPECT_EQ(s->dimension(), 2);
  EXPECT_EQ(_provider->property_reads, 3);
}

// The model argument makes no difference to the mock, whose name follows the dimension:
// "some-model" with dimension 8 reports "mock-8d". Provider names are matched with their case, so
// "Mock" is refused.
TEST_F(EmbeddingServiceTest, TheFactoryDefaultsToTheMockAndPassesItsArgumentsOn) {
  auto plain = create_embedding_service();
  EXPECT_EQ(plain->dimension(), 384);
  EXPECT_EQ(plain->model_name(), "mock-384d");
  auto small = create_embedding_service("mock", "some-model", {.dimension = 8});
  EXPECT_EQ(small->dimension(), 8);
  EXPECT_EQ(small->model_name(), "mock-8d");
  for (std::string_view bad : {"Mock", "mock_embedding", ""}) {
    SCOPED_TRACE(bad);
    try {
      create_embedding_service(bad);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown provider type: " + std::string(bad));
    }
  }
}

TEST_F(EmbeddingServiceTest, EmbedTextHandsTheTextOverUnchanged) {
  auto s = service();
  _provider->table[""] = {0.0, 1.0};
  EXPECT_EQ(s->embed_text(""), (Embedding{0.0, 1.0}));
  EXPECT_THAT(_provider->single_calls, ElementsAre(""));
  // embed_text only returns the vector. A text has no id to file it under, and the matrix stays as
  // it was.
  EXPECT_EQ(s->embedding_matrix().count(), 0u);
}

// ---- embed_node ----------------------------------------------------------------------

TEST_F(EmbeddingServiceTest, EmbedNodeEmbedsSkipsOrRegistersAsTheNodeDemands) {
  // A direction unlike that of the seeds at 10 and 80 degrees, which makes a kept old vector easy
  // to tell from a newly embedded one.
  const std::vector<float> old_vec = at_angle(45);
  // `result` is true in exactly the rows where the provider is asked. A node that already carries
  // a vector can return false and still be added to the matrix, so false does not mean that
  // nothing changed.
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> sensitivity;
    bool has_vector;
    bool registered;  // the matrix holds the old vector before the call
    bool force;
    bool result;
    bool provider_called;
    bool in_matrix_after;
    int index_delta;
  };
  // Sensitivity "critical" wins over `force` and even keeps a carried vector out of the matrix,
  // but the comparison is case-sensitive, so "CRITICAL" is embedded. The sealed placeholder is
  // recognised without its closing bracket. An unregistered vector goes into both stores without a
  // provider call; a registered one is left alone unless forced.
  const Case cases[] = {
      {"critical", "text", "critical", false, false, false, false, false, false, 0},
      {"critical with force", "text", "critical", false, false, true, false, false, false, 0},
      {"critical with a vector", "text", "critical", true, false, false, false, false, false, 0},
      {"upper-case critical is embedded", "text", "CRITICAL", false, false, false, true, true, true, 1},
      {"sentinel", "[ENCRYPTED]", std::nullopt, false, false, true, false, false, false, 0},
      {"sealed placeholder", "[ENCRYPTED:n1", std::nullopt, false, false, true, false, false, false, 0},
      {"empty content", "", std::nullopt, false, false, true, false, false, false, 0},
      {"blank content is embedded", "   ", std::nullopt, false, false, false, true, true, true, 1},
      {"a new node", "text", "sensitive", false, false, false, true, true, true, 1},
      {"vector present, unregistered", "text", std::nullopt, true, false, false, false, false, true, 1},
      {"vector present, registered", "text", std::nullopt, true, true, false, false, false, true, 0},
      {"force overwrites the row", "text", std::nullopt, true, true, true, true, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _provider->single_calls.clear();
    // Each row gets a new service with two seeds in both stores, so the differences below come
    // from this row alone. The provider is shared between rows, which is why its record is cleared
    // above.
    auto s = service_with_built_index();
    auto node = make_node("n", c.content, c.has_vector ? std::optional(old_vec) : std::nullopt, c.sensitivity);
    if (c.registered) {
      // Puts the old vector into both stores by hand, as an earlier embed_node would have, so the
      // counts taken next start from three.
      s->embedding_matrix().add("n", old_vec);
      s->ann_index().notify_added("n", old_vec);
    }
    const std::size_t count_before = s->embedding_matrix().count();
    const std::int64_t index_before = s->ann_index().built_count();

    EXPECT_EQ(s->embed_node(*node, c.force), c.result);

    EXPECT_EQ(_provider->single_calls.size(), c.provider_called ? 1u : 0u);
    EXPECT_EQ(s->embedding_matrix().has("n"), c.in_matrix_after);
    // "force overwrites the row" notifies the index of a replacement, which
    // keeps its live count: the delta shows the new entry of the others.
    const int expected_live_delta = c.registered ? 0 : c.index_delta;
    EXPECT_EQ(s->ann_index().built_count() - index_before, expected_live_delta);
    // A new node takes the count from 2 to 3, a difference of 1. Overwriting a row leaves it at 3,
    // a difference of 0.
    EXPECT_EQ(s->embedding_matrix().count() - count_before, (c.in_matrix_after && !c.registered) ? 1u : 0u);
    if (c.provider_called) {
      const Embedding expected = _provider->vector_for(c.content);
      ASSERT_TRUE(node->content_embedding.has_value());
      // The expected values are converted to float, the element type of the node's vector, so
      // exact comparison is right here.
      EXPECT_EQ(*node->content_embedding, std::vector<float>(expected.begin(), expected.end()));
      EXPECT_EQ(*s->embedding_matrix().get_vector("n"), *node->content_embedding);
    } else if (c.has_vector) {
      EXPECT_EQ(node->content_embedding, old_vec);
    } else {
      EXPECT_FALSE(node->content_embedding.has_value());
    }
  }
}

// What is left after the throw shows the order of work in embed_node: the node gets its vector
// first, then the matrix checks the length, and the index is told last. That order is what keeps
// an entry out of the index when the matrix has refused it.
TEST_F(EmbeddingServiceTest, AVectorOfAnotherLengthFailsInTheMatrixAndSparesTheIndex) {
  auto s = service_with_built_index();
  _provider->table["wide"] = {1.0, 0.0, 0.0};
  auto node = make_node("n", "wide");
  const std::int64_t live_before = s->ann_index().built_count();
  try {
    s->embed_node(*node);
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Embedding dimension mismatch: expected 2, got 3");
  }
  EXPECT_EQ(node->content_embedding, (std::vector<float>{1.0f, 0.0f, 0.0f}));  // the node keeps it
  EXPECT_FALSE(s->embedding_matrix().has("n"));
  EXPECT_EQ(s->ann_index().built_count(), live_before);
}

// The provider is asked before anything is written, so a failure leaves neither the node nor the
// matrix half changed.
TEST_F(EmbeddingServiceTest, AFailingProviderChangesNothing) {
  auto s = service();
  _provider->fail = true;
  auto node = make_node("n", "text");
  EXPECT_THROW(s->embed_node(*node), vorna::Error);
  EXPECT_FALSE(node->content_embedding.has_value());
  EXPECT_EQ(s->embedding_matrix().count(), 0u);
}

TEST_F(EmbeddingServiceTest, NotifyNodeRemovedTakesTheVectorOutOfBothStores) {
  auto s = service_with_built_index();
  auto node = make_node("n", "text");
  ASSERT_TRUE(s->embed_node(*node));
  ASSERT_EQ(s->ann_index().built_count(), 3);
  s->notify_node_removed("n");
  EXPECT_FALSE(s->embedding_matrix().has("n"));
  EXPECT_EQ(s->ann_index().built_count(), 2);
  // Removing an id that was never stored is not an error and leaves both counts alone, so callers
  // need not check first.
  s->notify_node_removed("never-there");
  EXPECT_EQ(s->embedding_matrix().count(), 2u);
  EXPECT_EQ(s->ann_index().built_count(), 2);
}

// ---- The graph's held records ----------------------------------------------------------

TEST_F(EmbeddingServiceTest, ASealedNodesVectorReachesTheHeldRecordAndSurvivesASaveAndReload) {
  // The graph keeps nodes of the listed level sealed and hands out opened copies. A vector written
  // to such a copy alone would be lost with it, so embed_node also has to write to the record that
  // the attached graph holds.
  auto sealer = std::make_shared<core::testing::FakeSealer>();
  sealer->levels = {"sensitive"};
  core::MemoryGraph graph(nullptr, sealer);
  graph.add_node(make_node("s", "a private note", std::nullopt, "sensitive"));
  // Clearing the pending changes left by add_node means the dirty entry found further down can
  // only come from embed_node.
  graph.clear_pending_changes();
  ASSERT_TRUE(core::is_unreadable(std::string_view(graph.node_map().get_raw("s")->content)));

  auto s = service();
  // The service gets a plain pointer. The graph is declared first and therefore outlives the
  // service at the end of the test.
  s->attach_graph(&graph);
  NodePtr opened = graph.get_node("s");
  ASSERT_NE(opened.get(), graph.node_map().get_raw("s").get());  // an opened copy
  ASSERT_TRUE(s->embed_node(*opened));

  const std::vector<float> expected = *opened->content_embedding;
  EXPECT_EQ(graph.node_map().get_raw("s")->content_embedding, expected);
  EXPECT_TRUE(graph.get_pending_changes().at("dirty_nodes").contains("s"));
  // The provider was given the opened text, not the placeholder that the held record carries.
  EXPECT_THAT(_provider->single_calls, ElementsAre("a private note"));

  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vorna-service-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  graph.save_to_file(dir / "graph.json");
  auto reloaded = core::MemoryGraph::load_from_file(dir / "graph.json");
  // Removed before the last expectation, so a mismatch there leaves no files behind.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(reloaded->get_node("s")->content_embedding, expected);
}

TEST_F(EmbeddingServiceTest, AStubIsPagedInBeforeItReceivesAVector) {
  auto storage = std::make_shared<vorna::testing::FakeGraphStorage>();
  core::MemoryGraph graph;
  graph.set_graph_storage(storage);
  // The full node exists only in storage, while the graph holds a stub under the same id. The
  // caller passes a third object, so the checks below show that embed_node found the held record
  // by id, loaded its content and then gave it the vector.
  storage->nodes["st"] = core::graph_testing::make_node("st", "stored content");
  graph.add_node(core::graph_testing::make_stub("st"), true, false);
  graph.clear_pending_changes();

  auto s = service();
  s->attach_graph(&graph);
  auto caller_copy = make_node("st", "stored content");
  ASSERT_TRUE(s->embed_node(*caller_copy));

  NodePtr held = graph.node_map().get_raw("st");
  EXPECT_TRUE(held->is_materialized());
  EXPECT_EQ(held->content, "stored content");
  EXPECT_EQ(held->content_embedding, caller_copy->content_embedding);
  EXPECT_TRUE(graph.get_pending_changes().at("dirty_nodes").contains("st"));
}

// ---- embed_nodes and build_matrix_from_nodes ---------------------------------------------

TEST_F(EmbeddingServiceTest, EmbedNodesSendsOneBatchPerSlice) {
  auto s = service();
  std::vector<NodePtr> nodes;
  // Seventy nodes at the default slice of 32 make batches of 32, 32 and 6. The third starts at
  // index 64, hence "text 64" as its first entry.
  for (int i = 0; i < 70; ++i) nodes.push_back(make_node("n" + std::to_string(i), "text " + std::to_string(i)));
  EXPECT_EQ(s->embed_nodes(nodes), 70);
  ASSERT_EQ(_provider->batch_calls.size(), 3u);
  EXPECT_EQ(_provider->batch_calls[0].size(), 32u);
  EXPECT_EQ(_provider->batch_calls[1].size(), 32u);
  EXPECT_EQ(_provider->batch_calls[2].size(), 6u);
  EXPECT_EQ(_provider->batch_calls[2].front(), "text 64");
  EXPECT_EQ(s->embedding_matrix().count(), 70u);
  EXPECT_TRUE(_provider->single_calls.empty());
}

TEST_F(EmbeddingServiceTest, EmbedNodesSelectsAndCountsOnlyWhatItEmbeds) {
  struct Case {
    const char* name;
    bool force;
    std::int64_t batch_size;
    std::size_t shortfall;
    std::int64_t expected;
    std::size_t batch_calls;
  };
  // Four of the six nodes can be embedded, two of them already holding a vector. In the
  // short-answer row they are cut into slices of 3 and 1, the answers hold 2 and 0 vectors, and so
  // the result is 2 after two calls. A negative batch size yields no slice at all and no error.
  const Case cases[] = {
      {"default: the two without vectors", false, 32, 0, 2, 1},
      {"force: the vector holders too", true, 32, 0, 4, 1},
      {"a short answer leaves the last of the slice", true, 3, 1, 2, 2},
      {"negative batch size embeds nothing", false, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _provider->batch_calls.clear();
    _provider->batch_shortfall = c.shortfall;
    auto s = service();
    std::vector<NodePtr> nodes = {
        make_node("crit", "x", std::nullopt, "critical"), make_node("sealed", "[ENCRYPTED]"),
        make_node("new1", "one"),                         make_node("held1", "h1", at_angle(5)),
        make_node("new2", "two"),                         make_node("held2", "h2", at_angle(7)),
    };
    EXPECT_EQ(s->embed_nodes(nodes, c.force, c.batch_size), c.expected);
    EXPECT_EQ(_provider->batch_calls.size(), c.batch_calls);
    // Only vectors that embed_nodes obtained itself reach the matrix. Unlike embed_node, it does
    // not register a vector that a skipped node already carries.
    EXPECT_EQ(s->embedding_matrix().count(), static_cast<std::size_t>(c.expected));
    EXPECT_FALSE(nodes[0]->content_embedding.has_value());
    EXPECT_FALSE(nodes[1]->content_embedding.has_value());
    if (!c.force) {
      EXPECT_FALSE(s->embedding_matrix().has("held1"));  // not registered either
    }
  }
  // Each slice answered one short: the third of the first slice and the
  // lone node of the second get nothing; the result counts the rest.
  _provider->batch_shortfall = 1;
  auto s = service();
  std::vector<NodePtr> nodes = {make_node("a", "a"), make_node("b", "b"), make_node("c", "c"), make_node("d", "d")};
  EXPECT_EQ(s->embed_nodes(nodes, false, 3), 2);
  EXPECT_FALSE(nodes[2]->content_embedding.has_value());
  EXPECT_FALSE(nodes[3]->content_embedding.has_value());  // alone in its slice, answered with nothing
}

// Nodes are filtered before the batch size is looked at, so zero is refused only when something is
// left to embed. The refusal comes before any provider call. A size of -1, by contrast, passes and
// embeds nothing.
TEST_F(EmbeddingServiceTest, EmbedNodesRefusesABatchSizeOfZeroOnlyWhenThereIsWork) {
  auto s = service();
  EXPECT_EQ(s->embed_nodes({}, false, 0), 0);
  std::vector<NodePtr> blocked = {make_node("c", "x", std::nullopt, "critical"), make_node("e", "")};
  EXPECT_EQ(s->embed_nodes(blocked, true, 0), 0);
  std::vector<NodePtr> nodes = {make_node("a", "a")};
  EXPECT_THROW(s->embed_nodes(nodes, false, 0), InvalidValueError);
  EXPECT_TRUE(_provider->batch_calls.empty());
}

TEST_F(EmbeddingServiceTest, EmbedNodesKeepsEarlierSlicesWhenALaterOneFails) {
  std::vector<NodePtr> nodes = {make_node("a", "a"), make_node("b", "b"), make_node("c", "c")};
  // Forwards to the recording provider but throws on the second batch. It holds a plain pointer to
  // the fixture's provider, which outlives the service made here.
  struct FailSecond {
    RecordingProvider* inner;
    int calls = 0;
    int dimension() { return inner->dim; }
    std::string model_name() { return "x"; }
    Embedding embed(const std::string& t) { return inner->embed(t); }
    std::vector<Embedding> embed_batch(const std::vector<std::string>& texts) {
      if (++calls == 2) throw vorna::Error("second slice failed");
      return inner->embed_batch(texts);
    }
  };
  auto failing = EmbeddingServicePeer::make(EmbeddingProvider(std::make_shared<FailSecond>(FailSecond{_provider.get()})), {});
  // The slices are {a, b} and {c}. The first is complete, on the nodes and in the matrix, before
  // the second is requested, and nothing is rolled back. A repeated call without `force` would
  // therefore ask for c alone.
  EXPECT_THROW(failing->embed_nodes(nodes, false, 2), vorna::Error);
  EXPECT_TRUE(nodes[0]->content_embedding.has_value());
  EXPECT_TRUE(nodes[1]->content_embedding.has_value());
  EXPECT_FALSE(nodes[2]->content_embedding.has_value());
  EXPECT_EQ(failing->embedding_matrix().count(), 2u);
}

// The result counts nodes that carry a vector, not new rows: both calls return 3, while the matrix
// stays at 2 seeds + 3 = 5. The critical and the sealed node are registered here although
// embed_node would skip them. The index keeps its 2 entries, because this method does not notify
// it.
TEST_F(EmbeddingServiceTest, BuildMatrixFromNodesRegistersCarriedVectorsWithoutTheIndex) {
  auto s = service_with_built_index();
  std::vector<NodePtr> nodes = {
      make_node("plain", "p", at_angle(20)),
      make_node("crit", "c", at_angle(30), "critical"),
      make_node("sealed", "[ENCRYPTED]", at_angle(40)),
      make_node("none", "no vector"),
  };
  EXPECT_EQ(s->build_matrix_from_nodes(nodes), 3);
  EXPECT_EQ(s->build_matrix_from_nodes(nodes), 3);
  EXPECT_EQ(s->embedding_matrix().count(), 5u);
  EXPECT_TRUE(s->embedding_matrix().has("crit"));
  EXPECT_EQ(s->ann_index().built_count(), 2);
  EXPECT_TRUE(_provider->single_calls.empty());
}

// ---- similarity and similarity_to_text ---------------------------------------------------

TEST_F(EmbeddingServiceTest, SimilarityMapsTheCosineOntoZeroToOne) {
  auto s = service();
  struct Case {
    double angle_b;
    double expected;
  };
  // Similarity is (cosine + 1) / 2, so 0, 90 and 180 degrees give 1, 0.5 and 0. The nodes have no
  // rows, so their own vectors are compared. A tolerance is needed because a float vector at 90
  // degrees is not exactly orthogonal.
  for (const Case c : {Case{0, 1.0}, Case{90, 0.5}, Case{180, 0.0}}) {
    SCOPED_TRACE(c.angle_b);
    auto a = make_node("a", "a", at_angle(0));
    auto b = make_node("b", "b", at_angle(c.angle_b));
    EXPECT_NEAR(s->similarity(*a, *b), c.expected, 1e-7);
  }
}

// While both nodes have rows, the rows decide and a vector changed only on the node goes
// unnoticed. Once b's row is gone its own vector at 180 degrees counts, and the score drops from 1
// to 0.
TEST_F(EmbeddingServiceTest, SimilarityPrefersStoredRowsAndNeedsBothVectors) {
  auto s = service();
  auto a = make_node("a", "a", at_angle(0));
  auto b = make_node("b", "b", at_angle(0));
  s->build_matrix_from_nodes(std::vector<NodePtr>{a, b});
  b->content_embedding = at_angle(180);  // replaced without telling the matrix
  EXPECT_NEAR(s->similarity(*a, *b), 1.0, 1e-7);
  s->notify_node_removed("b");
  EXPECT_NEAR(s->similarity(*a, *b), 0.0, 1e-7);

  // Shares the id "a" with a stored row but has no vector itself. The row does not stand in for
  // it: both nodes must carry a vector before any row is looked up.
  auto bare_a = make_node("a", "a");
  auto bare_b = make_node("b2", "b");
  s->build_matrix_from_nodes(std::vector<NodePtr>{make_node("a", "a", at_angle(0))});
  try {
    s->similarity(*bare_a, *bare_b);
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Node a has no embedding");  // node_a first, even with a row
  }
  try {
    s->similarity(*a, *bare_b);
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Node b2 has no embedding");
  }
  auto long_vec = make_node("l", "l", std::vector<float>{1, 0, 0});
  // Without a row for either node the comparison falls to the nodes' own vectors, whose lengths of
  // 2 and 3 cannot be compared.
  s->notify_node_removed("a");
  EXPECT_THROW(s->similarity(*a, *long_vec), InvalidValueError);
}

TEST_F(EmbeddingServiceTest, SimilarityToTextEmbedsTheTextOnce) {
  auto s = service();
  _provider->table["north"] = {0.0, 1.0};
  auto node = make_node("n", "n", at_angle(90));
  EXPECT_NEAR(s->similarity_to_text(*node, "north"), 1.0, 1e-7);
  EXPECT_THAT(_provider->single_calls, ElementsAre("north"));
  auto bare = make_node("b", "b");
  EXPECT_THROW(s->similarity_to_text(*bare, "north"), InvalidValueError);
  EXPECT_EQ(_provider->single_calls.size(), 1u);  // refused before embedding
}


// ---- search_by_text -------------------------------------------------------------------------

class TextSearchTest : public EmbeddingServiceTest {
 protected:
  // Scores to remember for the tests below: against "east" a has 1.0, d (0.6 + 1) / 2 = 0.8, b 0.5
  // and c 0.0; against "north" b has 1.0, d 0.9, and a and c 0.5 each.
  NodePtr a = make_node("a", "a", std::vector<float>{1, 0});
  NodePtr b = make_node("b", "b", std::vector<float>{0, 1});
  NodePtr c = make_node("c", "c", std::vector<float>{-1, 0});
  NodePtr d = make_node("d", "d", std::vector<float>{0.6f, 0.8f});
  NodePtr e = make_node("e", "e");  // no vector
  std::vector<NodePtr> all{a, b, c, d, e};

  void SetUp() override {
    _provider->table["east"] = {1.0, 0.0};
    _provider->table["north"] = {0.0, 1.0};
    // A vector without a direction, for which a cosine would mean dividing by zero.
    _provider->table["zero"] = {0.0, 0.0};
  }
  core::NodeMap lookup_of(const std::vector<NodePtr>& nodes) {
    core::NodeMap map;
    for (const auto& n : nodes) map.set(n->id, n);
    return map;
  }
};

TEST_F(TextSearchTest, WithoutMatrixCandidatesTheCandidatesOwnVectorsAreScanned) {
  // A second record under the id "a". The direct scan works on the list of candidates, not on ids,
  // so both records come back; the matrix path would return one.
  const NodePtr a_again = make_node("a", "a again", std::vector<float>{1, 0});
  const std::vector<NodePtr> candidates = {b, a, e, c, a_again};
  const NodeIdSet no_ids;
  // A view does not own its ids, so the set has to stay alive as long as the view is used.
  const IdSetView empty_view(no_ids);
  const core::NodeMap map = lookup_of(all);
  struct Case {
    const char* name;
    std::vector<std::string> matrix_ids;
    bool given;
  };
  const Case cases[] = {
      {"empty matrix", {}, false},
      {"matrix without the candidates", {"other"}, false},
      {"given form with no ids", {"a", "b"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = service();
    // The rows point at 45 degrees and would score about 0.85 against "east". The expected 1.0 for
    // a and 0.5 for b can therefore only come from the candidates' own vectors.
    for (const auto& id : k.matrix_ids) s->embedding_matrix().add(id, std::vector<float>{1, 1});
    LogCapture capture;
    const ScoredNodes found =
        s->search_by_text("east", candidates, 10, 0.0, k.given ? &empty_view : nullptr, k.given ? &map : nullptr);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].first, a);  // equal scores keep the candidates' order
    EXPECT_EQ(found[1].first, a_again);
    EXPECT_EQ(found[2].first, b);
    EXPECT_EQ(found[3].first, c);
    EXPECT_DOUBLE_EQ(found[0].second, 1.0);
    EXPECT_DOUBLE_EQ(found[2].second, 0.5);
    EXPECT_DOUBLE_EQ(found[3].second, 0.0);
    // A direct scan is counted neither as exact nor as approximate, so the mode stays "none".
    EXPECT_EQ(s->seed_path_state()["mode"], "none");
    EXPECT_FALSE(capture.contains("Brute-force"));
    EXPECT_EQ(s->search_by_text("east", candidates, 2).size(), 2u);
  }
}

TEST_F(TextSearchTest, TheExactPathRanksTheCandidateSetAndResolvesHeldRecords) {
  auto s = service();
  s->build_matrix_from_nodes(all);
  const core::NodeMap map_abd = lookup_of({a, b, d});
  const NodeIdSet ids_abd = {"a", "b", "d"};
  core::IdSet compact_ab(std::make_shared<core::IdInterner>());
  compact_ab.insert("a");
  compact_ab.insert("b");
  const core::NodeMap map_ab = lookup_of({a, b});
  const NodeIdSet ids_adb = {"a", "d", "b"};
  const IdSetView view_abd(ids_abd);
  const IdSetView view_compact(compact_ab);
  const IdSetView view_adb(ids_adb);
  // Carries no vector of its own. It can still be returned with a score, because the score comes
  // from the row of its id while the record comes from the candidates.
  const NodePtr a_later = make_node("a", "later a");
  struct Case {
    const char* name;
    std::string query;
    std::vector<NodePtr> candidates;
    std::int64_t top_k;
    double threshold;
    const IdSetView* ids;
    const core::NodeMap* map;
    std::vector<std::string> expected;
  };
  // The given form needs both ids and map. With the ids alone, d is in the view and would score
  // 0.9 against "north", yet only the candidates a and b come back. In the last row the best two
  // ids are a and d; d is missing from the map and is dropped after the cut to two, so b does not
  // move up. A score equal to the threshold passes, as b does at 0.5.
  const Case cases[] = {
      {"built form", "east", all, 2, 0.0, nullptr, nullptr, {"a", "d"}},
      {"threshold equality passes", "east", all, 10, 0.5, nullptr, nullptr, {"a", "d", "b"}},
      {"ids alone: built form", "north", {a, b}, 10, 0.0, &view_abd, nullptr, {"b", "a"}},
      {"map alone: built form", "north", {a, b}, 10, 0.0, nullptr, &map_abd, {"b", "a"}},
      {"given form over a compact set, no candidates", "north", {}, 10, 0.0, &view_compact, &map_ab, {"b", "a"}},
      {"an id the map lacks is passed over, not replaced", "east", {}, 2, 0.0, &view_adb, &map_ab, {"a"}},
  };
  std::int64_t exact = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const ScoredNodes found = s->search_by_text(k.query, k.candidates, k.top_k, k.threshold, k.ids, k.map);
    EXPECT_EQ(ids_of(found), k.expected);
    EXPECT_EQ(s->seed_path_state()["exact_queries"], ++exact);
  }
  // A zero query scores 0.5 everywhere.
  const ScoredNodes zero = s->search_by_text("zero", all);
  // A zero query has cosine 0 with every row, which maps to 0.5. All four stored nodes pass the
  // default threshold, including c, which points away from a.
  EXPECT_EQ(zero.size(), 4u);
  for (const auto& [node, sim] : zero) EXPECT_DOUBLE_EQ(sim, 0.5);
  // Duplicate ids in the built form: one result, the later record.
  const ScoredNodes dup = s->search_by_text("east", std::vector<NodePtr>{a, a_later}, 10);
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].first, a_later);
  // Eight exact queries: the six cases, the zero query and the one with duplicate ids.
  EXPECT_EQ(json_dump(s->seed_path_state()), R"({"mode": "exact", "exact_queries": 8, "approximate_queries": 0})");
  EXPECT_EQ(s->retrieval_path(), "exact");
  EXPECT_TRUE(s->search_by_text("east", all, 0).empty());
}

// Lets the service's debug lines through while it lives.
struct ServiceDebugLog {
  std::shared_ptr<spdlog::logger> logger = get_logger("vorna.embeddings.service");
  // Initialised after `logger`, which it reads, so the two members must stay in this order. The
  // destructor puts this level back; a copy would do so a second time, hence the deleted copy
  // operations.
  spdlog::level::level_enum before = logger->level();
  ServiceDebugLog() { logger->set_level(spdlog::level::debug); }
  ~ServiceDebugLog() { logger->set_level(before); }
  ServiceDebugLog(const ServiceDebugLog&) = delete;
  ServiceDebugLog& operator=(const ServiceDebugLog&) = delete;
};

// The levels of the service's lines other than those of an index build.
std::vector<std::string> query_line_levels(const LogCapture& capture) {
  std::vector<std::string> levels;
  for (const LogRecord& record : capture.records()) {
    // Lines about the build are left out because they are not per-query detail. "ANN not usable"
    // does not contain "ANN build" and is kept.
    if (record.logger != "vorna.embeddings.service" || record.message.find("ANN build") != std::string::npos) continue;
    levels.push_back(record.level);
  }
  return levels;
}

// Each query's lines are detail for a debug log: at DEBUG, so that a daemon
// logging at INFO writes none of them per recall.
TEST_F(TextSearchTest, EachPathLogsItsLines) {
  const std::string embedding = "[search_by_text] embedding query...";
  const std::string embedded = "[search_by_text] embed() took #.###s";
  const ServiceDebugLog debug_log;

  auto s = service({.min_pool_seeds = 4, .min_size = 4, .probe = scripted_probe()});
  s->build_matrix_from_nodes(all);
  // The hold keeps the index unusable for both queries that follow, so each must take the exact
  // path, and no completion line can slip in among theirs.
  hold_builds();
  {
    LogCapture capture;
    // Candidate e has no vector, which is why the first query logs "2/3".
    EXPECT_EQ(s->search_by_text("east", std::vector<NodePtr>{a, b, e}, 1).size(), 1u);
    const NodeIdSet ids = {"a", "b"};
    const IdSetView view(ids);
    const core::NodeMap map = lookup_of(all);
    EXPECT_EQ(s->search_by_text("east", {}, 1, 0.0, &view, &map).size(), 1u);
    // Four vectors reach the pool size: the first such query starts a build
    // and is answered exactly, as is every query while the build runs.
    EXPECT_EQ(service_lines(capture), (std::vector<std::string>{
                                          embedding,
                                          embedded,
                                          "[S865] candidate_set: 2/3 in #.###s",
                                          "[S865] Starting background ANN build (4 embeddings)...",
                                          "[S865] ANN not usable, falling through to brute force",
                                          "[S865] Brute-force similarity took #.###s",
                                          embedding,
                                          embedded,
                                          "[S869] candidate_set (fast): 2 in #.######s",
                                          "[S865] ANN not usable, falling through to brute force",
                                          "[S865] Brute-force similarity took #.###s",
                                      }));
    // Eleven lines are expected above; without the one that announces the build, ten remain.
    EXPECT_EQ(query_line_levels(capture), std::vector<std::string>(10, "DEBUG"));
    capture.clear();
    release_builds();
    // The build thread writes the completion line itself, so the log can be read for it only after
    // the join.
    EmbeddingServicePeer::join_build(*s);
    EXPECT_THAT(service_lines(capture), ElementsAre("[S865] Background ANN build complete: #.#s, 0 clusters"));
  }
  ASSERT_TRUE(s->ann_index().is_usable());
  LogCapture capture;
  const ScoredNodes found = s->search_by_text("east", all, 2);
  EXPECT_EQ(ids_of(found), (std::vector<std::string>{"a", "d"}));
  EXPECT_THAT(service_lines(capture),
              ElementsAre(embedding, embedded, "[S865] candidate_set: 4/5 in #.###s", "[S865] ANN search took #.###s",
                          "[S917] ANN=#.###s resolve=#.###s total=#.###s (path=ANN, results=2)"));
  EXPECT_EQ(query_line_levels(capture), std::vector<std::string>(5, "DEBUG"));
  // The two queries during the build were exact and the one after it went through the index, which
  // makes the mode "mixed".
  EXPECT_EQ(json_dump(s->seed_path_state()), R"({"mode": "mixed", "exact_queries": 2, "approximate_queries": 1})");
  EXPECT_EQ(s->retrieval_path(), "mixed");
}

// A text search that scans the whole matrix marks its scan for the build
// to give way to (ahead of the search, as the recall prescans, and in it),
// and the build's insertions give way through the index's marks where the
// build runs at a nice value (in the idle class they need not). Once the
// index serves the searches nothing is marked.
TEST_F(TextSearchTest, ABuildGivesWayToTheExactScansOfTextSearches) {
  auto s = service({.min_pool_seeds = 4, .min_size = 4, .probe = scripted_probe()});
  s->build_matrix_from_nodes(all);
  const BuildYield& yield = s->ann_index().build_yield();
  hold_builds();
  struct Step {
    const char* name;
    std::function<void()> search;
  };
  // Each step must take exactly one mark, the prescan as much as a full search. The hold keeps the
  // build from finishing, so the index cannot take over between the steps.
  const Step exact_steps[] = {
      {"the search that starts the build", [&] { EXPECT_EQ(s->search_by_text("east", all, 1).size(), 1u); }},
      {"a prescan beside the build", [&] { s->prepare_text_search("north", 2); }},
      {"a search beside the build", [&] { EXPECT_EQ(s->search_by_text("north", all, 2).size(), 2u); }},
  };
  for (const Step& step : exact_steps) {
    SCOPED_TRACE(step.name);
    // marks_taken() only counts up, while marked() tells how many marks are open now. The pair
    // shows that the scan did mark itself and also took the mark away again.
    const std::uint64_t before = yield.marks_taken();
    step.search();
    EXPECT_EQ(yield.marks_taken(), before + 1);
    EXPECT_EQ(yield.marked(), 0u);
  }
  wait_until_build_holds();
  release_builds();
  EmbeddingServicePeer::join_build(*s);
  ASSERT_TRUE(s->ann_index().is_usable());
  {
    std::lock_guard guard(_library_state.mutex);
    EXPECT_THAT(_library_state.build_yields,
                ElementsAre(EmbeddingServicePeer::build_idle(*s) ? nullptr : &yield));
  }
  const std::uint64_t before = yield.marks_taken();
  s->prepare_text_search("north", 2);
  EXPECT_EQ(ids_of(s->search_by_text("east", all, 2)), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(yield.marks_taken(), before);
}

// A store that text searches scan whole until its index is built (from
// min_pool_seeds vectors) keeps a narrow copy of its rows while the build
// runs and drops it when the build ends; a smaller store, which text
// searches scan whole anyway, never gets one.
TEST_F(TextSearchTest, ABuildKeepsANarrowCopyOfTheRowsOnlyForAStoreSearchedWholeUntilItEnds) {
  struct Case {
    const char* name;
    std::int64_t min_pool_seeds;
    bool copied;
  };
  // Both services hold four vectors and reach min_size, so both build an index. Only a
  // min_pool_seeds of 4 lets text searches use it; with 100 they go on scanning, and a copy meant
  // to bridge the build would have no use.
  for (const Case& c : {Case{"the index will serve text searches", 4, true},
                        Case{"text searches scan the store whatever the index", 100, false}}) {
    SCOPED_TRACE(c.name);
    auto s = service({.min_pool_seeds = c.min_pool_seeds, .min_size = 4, .probe = scripted_probe()});
    s->build_matrix_from_nodes(all);
    hold_builds();
    s->build_ann_index_background();
    // The copy must be looked for while the build is inside its insertion. Without this wait the
    // check could run before the build thread has made it.
    wait_until_build_holds();
    EXPECT_EQ(s->embedding_matrix().has_narrow_rows(), c.copied);
    release_builds();
    EmbeddingServicePeer::join_build(*s);
    ASSERT_TRUE(s->ann_index().is_usable());
    EXPECT_FALSE(s->embedding_matrix().has_narrow_rows());
  }
}

// A text search looks for the library before it starts a thread. A direct call of
// build_ann_index_background does not: there the thread starts and the build declines.
TEST_F(TextSearchTest, WithoutTheIndexLibraryNoBuildStarts) {
  auto s = service({.min_pool_seeds = 4, .min_size = 4, .probe = [] { return static_cast<const AnnLibrary*>(nullptr); }});
  s->build_matrix_from_nodes(all);
  const ServiceDebugLog debug_log;
  LogCapture capture;
  EXPECT_EQ(ids_of(s->search_by_text("east", all, 1)), std::vector<std::string>{"a"});
  EXPECT_TRUE(capture.contains("[S865] ANN not usable, falling through to brute force"));
  EXPECT_FALSE(capture.contains("Starting background ANN build"));
  EXPECT_FALSE(EmbeddingServicePeer::has_build_thread(*s));
}

TEST_F(TextSearchTest, ASealedNodeComesBackAsTheMapHoldsIt) {
  auto sealer = std::make_shared<core::testing::FakeSealer>();
  sealer->levels = {"sensitive"};
  core::MemoryGraph graph(nullptr, sealer);
  graph.add_node(make_node("s", "a private note", std::vector<float>{0, 1}, "sensitive"));
  auto s = service();
  s->build_matrix_from_nodes(std::vector<NodePtr>{graph.node_map().get_raw("s")});
  const NodeIdSet ids = {"s"};
  const IdSetView view(ids);
  // The search returns the record exactly as the map holds it and opens nothing, so text stays
  // sealed until a caller asks the graph for the node. Scoring needs only the stored vector.
  const ScoredNodes found = s->search_by_text("north", {}, 5, 0.0, &view, &graph.node_map());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(core::is_unreadable(std::string_view(found[0].first->content)));
  EXPECT_THAT(sealer->openings, IsEmpty());
}

// ---- find_similar --------------------------------------------------------------------------

class FindSimilarTest : public EmbeddingServiceTest {
 protected:
  // The angles give the order norow, near, mid, far as seen from q. Since norow would rank first
  // but has no row, its presence in a result tells the direct scan from the matrix path.
  NodePtr q = make_node("q", "q", at_angle(0));
  NodePtr near = make_node("near", "near", at_angle(10));
  NodePtr mid = make_node("mid", "mid", at_angle(50));
  NodePtr far = make_node("far", "far", at_angle(170));
  NodePtr norow = make_node("norow", "norow", at_angle(1));  // a vector the matrix never got
  NodePtr bare = make_node("bare", "bare");
};

TEST_F(FindSimilarTest, AQueryOutsideTheMatrixScansTheCandidatesOwnVectors) {
  auto s = service();
  s->build_matrix_from_nodes(std::vector<NodePtr>{near, mid});
  const NodeIdSet ids = {"near"};
  const IdSetView view(ids);
  const core::NodeMap map;
  const std::vector<NodePtr> candidates = {q, mid, norow, bare, near, mid};
  // The query has no row, so the given ids and the empty map are not used: norow and mid appear
  // though the view names only near. The direct scan also keeps duplicates, so mid comes twice.
  // The fifth argument leaves out the query node itself.
  EXPECT_EQ(ids_of(s->find_similar(*q, candidates, 10, 0.0, true, &view, &map)),
            (std::vector<std::string>{"norow", "near", "mid", "mid"}));
  const ScoredNodes with_self = s->find_similar(*q, candidates, 2, 0.0, false);
  EXPECT_EQ(ids_of(with_self), (std::vector<std::string>{"q", "norow"}));
  EXPECT_NEAR(with_self[0].second, 1.0, 1e-12);
}

TEST_F(FindSimilarTest, TheMatrixPathsAnswerOverTheEligibleIds) {
  auto s = service();
  s->build_matrix_from_nodes(std::vector<NodePtr>{q, near, mid, far});
  const std::vector<NodePtr> candidates = {far, norow, q, mid, near, bare, near};
  // Here the ids decide: near is listed twice but returned once, and norow and bare drop out
  // because the matrix has no row for them.
  EXPECT_EQ(ids_of(s->find_similar(*q, candidates)), (std::vector<std::string>{"near", "mid", "far"}));
  const ScoredNodes with_self = s->find_similar(*q, candidates, 2, 0.0, false);
  EXPECT_EQ(ids_of(with_self), (std::vector<std::string>{"q", "near"}));
  EXPECT_NEAR(with_self[0].second, 1.0, 1e-6);
  // The score of mid is (0.643 + 1) / 2, about 0.821. Rounding it to float and taking off 1e-9
  // puts the threshold just below the stored score, so mid passes by a hair and far, at about
  // 0.008, does not.
  const double mid_sim = (std::cos(50 * std::numbers::pi / 180) + 1) / 2;
  EXPECT_EQ(ids_of(s->find_similar(*q, candidates, 10, static_cast<double>(static_cast<float>(mid_sim)) - 1e-9)),
            (std::vector<std::string>{"near", "mid"}));
  EXPECT_TRUE(s->find_similar(*q, std::vector<NodePtr>{bare, q}).empty());
  EXPECT_TRUE(s->find_similar(*q, candidates, 0).empty());
  try {
    s->find_similar(*bare, candidates);
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Query node bare has no embedding");
  }
}

// Both paths find the row of "mb" at 20 degrees. The exact path then also asks whether the mapped
// record still has a vector and drops it; the index path does not ask. This pins the difference,
// so a change to either path shows here.
TEST_F(FindSimilarTest, TheGivenFormSkipsAMappedNodeWithoutVectorOnlyOnTheExactPath) {
  const NodePtr mapped_bare = make_node("mb", "mb");  // its row stays, its record lost the vector
  const NodeIdSet ids = {"q", "near", "mb", "far"};
  const IdSetView view(ids);
  core::NodeMap map;
  for (const auto& n : {q, near, mapped_bare, far}) map.set(n->id, n);
  for (bool approximate : {false, true}) {
    SCOPED_TRACE(approximate ? "approximate" : "exact");
    // Four rows are stored below, so a limit of 3 allows the index to be built, while the real
    // constant keeps the other round on the exact path.
    auto s = service({.min_size = approximate ? 3 : MIN_SIZE_FOR_ANN});
    s->build_matrix_from_nodes(std::vector<NodePtr>{q, near, far});
    s->embedding_matrix().add("mb", at_angle(20));
    if (approximate) {
      ASSERT_TRUE(s->ann_index().build(s->embedding_matrix()));
    }
    const ScoredNodes found = s->find_similar(*q, {}, 10, 0.0, true, &view, &map);
    EXPECT_EQ(ids_of(found), approximate ? (std::vector<std::string>{"near", "mb", "far"})
                                         : (std::vector<std::string>{"near", "far"}));
  }
}

TEST_F(FindSimilarTest, FifteenCandidatesGiveTheBestTen) {
  std::vector<NodePtr> candidates;
  // Added from the farthest to the nearest, so returning the candidates in input order would fail.
  // They lie at 0, 10 and so on up to 140 degrees, and c0 to c9 are the nearest ten.
  for (int i = 14; i >= 0; --i) candidates.push_back(make_node("c" + std::to_string(i), "", at_angle(i * 10)));
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "matrix" : "direct scan");
    auto s = service();
    if (registered) s->build_matrix_from_nodes(candidates);
    s->build_matrix_from_nodes(std::vector<NodePtr>{q});
    // Taking out q's row forces the direct scan, since the matrix paths need a row for the query.
    if (!registered) s->notify_node_removed("q");
    const ScoredNodes found = s->find_similar(*q, candidates, 10);
    ASSERT_EQ(found.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(found[i].first->id, "c" + std::to_string(i));
  }
}

TEST_F(FindSimilarTest, TheIndexServesFromItsMinimumSizeAtTheRealConstants) {
  auto s = service({.probe = scripted_probe()});
  const std::vector<NodePtr> candidates = {near, mid};
  // With q, near and mid this makes 9999 rows, one short of the minimum. The filler ids are not
  // among the candidates, so they add size without showing up in a result.
  for (int i = 0; i < 9996; ++i) s->embedding_matrix().add("v" + std::to_string(i), at_angle(i % 360 + 0.5));
  s->build_matrix_from_nodes(std::vector<NodePtr>{q, near, mid});
  ASSERT_EQ(s->embedding_matrix().count(), 9999u);
  LogCapture capture;
  EXPECT_EQ(ids_of(s->find_similar(*q, candidates)), (std::vector<std::string>{"near", "mid"}));
  EXPECT_FALSE(EmbeddingServicePeer::has_build_thread(*s));
  EXPECT_FALSE(capture.contains("Starting background ANN build"));

  // The ten-thousandth row. The next query starts the build but does not wait for it.
  s->embedding_matrix().add("v-last", at_angle(3));
  hold_builds();
  EXPECT_EQ(ids_of(s->find_similar(*q, candidates)), (std::vector<std::string>{"near", "mid"}));  // exact still
  wait_until_build_holds();
  EXPECT_TRUE(capture.contains("[S865] Starting background ANN build (10000 embeddings)..."));
  EXPECT_TRUE(EmbeddingServicePeer::build_flag(*s));
  release_builds();
  // The flag is checked after the join because the build thread clears it; reading it right after
  // the release would be a race.
  EmbeddingServicePeer::join_build(*s);
  EXPECT_FALSE(EmbeddingServicePeer::build_flag(*s));
  EXPECT_TRUE(s->ann_index().is_usable());
  std::lock_guard guard(_library_state.mutex);
  EXPECT_THAT(_library_state.build_threads, ElementsAre("ann-build"));
  // Below the priority of the thread that asked, so recalls come first.
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  // Linux caps the nice value at 19, so a test process that is already niced may see less than the
  // full step.
  EXPECT_THAT(_library_state.build_nice,
              ElementsAre(std::min(19, own + EmbeddingService::ANN_BUILD_THREAD_NICE)));
  // In the idle class, with a share of the cores lent to it while it runs
  // and given back once it has ended.
  EXPECT_THAT(_library_state.build_policy, ElementsAre(SCHED_IDLE));
  // Integer division means that a machine with fewer cores than the share lends none, and the
  // maximum below keeps at least one core for the foreground.
  const std::size_t all = vorna::usable_cores();
  EXPECT_THAT(_library_state.build_foreground_cores,
              ElementsAre(std::max<std::size_t>(1, all - all / EmbeddingService::ANN_BUILD_CORES_SHARE)));
  EXPECT_EQ(vorna::foreground_cores(), all);
}

// ---- Background build ---------------------------------------------------------------------

TEST_F(EmbeddingServiceTest, ABuildStartsOnlyWhenNeededAndNotTwice) {
  // Each row has exactly one reason not to build: the flag says that a build is running, two
  // vectors are below the limit of three, or the index already works. A refused call must also
  // leave the flag as it found it, because in the first row it belongs to the other build.
  struct Case {
    const char* name;
    int vectors;
    bool flag_set;
    bool usable;
  };
  const Case cases[] = {
      {"flag already set", 3, true, false},
      {"below the minimum size", 2, false, false},
      {"index usable", 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = service({.min_size = 3});
    for (int i = 0; i < c.vectors; ++i) s->embedding_matrix().add("v" + std::to_string(i), at_angle(i * 20));
    if (c.usable) {
      ASSERT_TRUE(s->ann_index().build(s->embedding_matrix()));
    }
    EmbeddingServicePeer::set_build_flag(*s, c.flag_set);
    LogCapture capture;
    s->build_ann_index_background();
    EXPECT_THAT(service_lines(capture), IsEmpty());
    EXPECT_FALSE(EmbeddingServicePeer::has_build_thread(*s));
    EXPECT_EQ(EmbeddingServicePeer::build_flag(*s), c.flag_set);
  }
}

TEST_F(EmbeddingServiceTest, AFailedBuildIsLoggedAndTheNextCallBuildsAgain) {
  auto s = service({.min_size = 3, .probe = scripted_probe()});
  for (int i = 0; i < 3; ++i) s->embedding_matrix().add("v" + std::to_string(i), at_angle(i * 20));
  // Needs no lock: no build thread exists yet, and the switch is turned back further down only
  // after the join.
  _library_state.fail_create = true;
  {
    LogCapture capture;
    s->build_ann_index_background();
    EmbeddingServicePeer::join_build(*s);
    const auto records = capture.records();
    // A failed build logs its start and one warning, and no completion line. The exception ends on
    // the build thread and never reaches the caller.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "[S865] Starting background ANN build (3 embeddings)...");
    EXPECT_EQ(records[1].level, "WARNING");
    EXPECT_EQ(records[1].message, "[S865] Background ANN build failed: injected build failure");
  }
  EXPECT_FALSE(EmbeddingServicePeer::build_flag(*s));
  EXPECT_FALSE(s->ann_index().is_usable());
  _library_state.fail_create = false;
  s->build_ann_index_background();
  EmbeddingServicePeer::join_build(*s);
  // Only graphs that were really created are counted, so the failed first attempt does not show.
  EXPECT_EQ(graphs_created(), 1);
  EXPECT_TRUE(s->ann_index().is_usable());
}

// Without a library the build gives up without throwing. The thread still logs a completion with 0
// clusters and clears the flag, so whether there is an index to use has to be asked of
// is_usable().
TEST_F(EmbeddingServiceTest, ADeclinedBuildStillLogsItsCompletion) {
  auto s = service({.min_size = 3, .probe = [] { return static_cast<const AnnLibrary*>(nullptr); }});
  for (int i = 0; i < 3; ++i) s->embedding_matrix().add("v" + std::to_string(i), at_angle(i * 20));
  LogCapture capture;
  s->build_ann_index_background();
  EmbeddingServicePeer::join_build(*s);
  const auto lines = service_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[S865] Background ANN build complete: #.#s, 0 clusters");
  EXPECT_FALSE(EmbeddingServicePeer::build_flag(*s));
  EXPECT_FALSE(s->ann_index().is_usable());
}

TEST_F(EmbeddingServiceTest, EightSearchingThreadsStartOneBuild) {
  auto s = service({.min_size = 40, .probe = scripted_probe()});
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 40; ++i) nodes.push_back(make_node("n" + std::to_string(i), "", at_angle(i * 9)));
  s->build_matrix_from_nodes(nodes);
  // With the build held, the index stays unusable, so each of the 8 x 20 = 160 searches finds a
  // reason to start one. Only the first may do so, and the others must be answered exactly in the
  // meantime.
  hold_builds();
  LogCapture capture;
  {
    // These threads join at the end of the enclosing block, so all searches are over before the
    // build is released.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          const ScoredNodes found = s->find_similar(*nodes[static_cast<std::size_t>(t)], nodes, 3);
          EXPECT_EQ(found.size(), 3u);
        }
      });
    }
  }
  wait_until_build_holds();
  release_builds();
  EmbeddingServicePeer::join_build(*s);
  EXPECT_EQ(graphs_created(), 1);
  int starts = 0;
  for (const auto& line : service_lines(capture)) starts += line.starts_with("[S865] Starting background ANN build");
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(s->ann_index().is_usable());
}

TEST_F(EmbeddingServiceTest, DestroyingTheServiceStopsARunningBuild) {
  auto s = service({.min_size = 3, .probe = scripted_probe()});
  for (int i = 0; i < 3; ++i) s->embedding_matrix().add("v" + std::to_string(i), at_angle(i * 20));
  hold_builds();
  LogCapture capture;
  s->build_ann_index_background();
  // Makes sure that the stop arrives in the middle of the insertion and not before the build has
  // begun.
  wait_until_build_holds();
  // The held insertion lets go once the destructor asks the thread to stop;
  // the build must then give up before touching the index again.
  std::stop_callback release(EmbeddingServicePeer::build_stop_token(*s), [this] { release_builds(); });
  // The destructor's stop request runs the callback registered above on the requesting thread,
  // which lifts the hold so that the build thread can be joined. If the callback were registered
  // later, this call would wait forever.
  s.reset();
  // A build cut short says so: the line of a build that ended is what a
  // reader of the log waits for before it takes the index as built.
  const auto lines = service_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[S865] Background ANN build stopped: #.#s, no index built");
  EXPECT_FALSE(capture.contains("Background ANN build complete"));
}

// ---- find_clusters -------------------------------------------------------------------------

TEST_F(EmbeddingServiceTest, FindClustersJoinsChainsOfAlikeNodes) {
  // A, B and C lie 60 degrees apart. A and B score 0.75, as do B and C, but A and C only 0.25, so
  // at 0.7 the three are one group through B alone.
  auto node_at = [](const std::string& id, double degrees) { return make_node(id, id, at_angle(degrees)); };
  const NodePtr A = node_at("A", 0), B = node_at("B", 60), C = node_at("C", 120);
  const NodePtr P = node_at("P", 0), Q = node_at("Q", 90), R = node_at("R", 10), S = node_at("S", 100);
  // Y is written out as {0, 1} because a float vector at 90 degrees leaves a tiny cosine, and the
  // rows at 0.5 and 0.51 need a score of exactly 0.5.
  const NodePtr X = node_at("X", 0), Y = make_node("Y", "Y", std::vector<float>{0, 1});
  const NodePtr none = make_node("none", "none");
  using Groups = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<NodePtr> nodes;
    double threshold;
    Groups expected;
  };
  // Groups follow the input order of their first members, and members keep the input order too.
  // Nodes without a vector are left out altogether, not returned as groups of one. At 1.01 no
  // score can pass, yet the two entries of A stay together because they are the same node.
  const Case cases[] = {
      {"chain", {A, B, C}, 0.7, {{"A", "B", "C"}}},
      {"two pairs", {P, Q, R, S}, 0.7, {{"P", "R"}, {"Q", "S"}}},
      {"orthogonal at 0.5", {X, Y}, 0.5, {{"X", "Y"}}},
      {"orthogonal at 0.51", {X, Y}, 0.51, {{"X"}, {"Y"}}},
      {"orthogonal at the default", {X, Y}, 0.7, {{"X"}, {"Y"}}},
      {"threshold 0 joins all", {C, none, A, Q}, 0.0, {{"C", "A", "Q"}}},
      {"threshold above 1 joins none", {A, B, A}, 1.01, {{"A", "A"}, {"B"}}},
      {"no vectors", {none}, 0.7, {}},
      {"empty", {}, 0.7, {}},
  };
  for (const Case& c : cases) {
    // With rows the scores come from the matrix, without them from the nodes' own vectors; both
    // ways must give the same groups.
    for (bool registered : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (registered ? ", matrix pass" : ", cosine pass"));
      auto s = service();
      if (registered) s->build_matrix_from_nodes(c.nodes);
      Groups groups;
      for (const auto& group : s->find_clusters(c.nodes, c.threshold)) {
        groups.emplace_back();
        for (const auto& node : group) groups.back().push_back(node->id);
      }
      EXPECT_EQ(groups, c.expected);
    }
  }
}

TEST_F(EmbeddingServiceTest, OneNodeWithoutARowSendsEveryPairToTheNodesOwnVectors) {
  auto s = service();
  const NodePtr a = make_node("a", "a", at_angle(0));
  const NodePtr b = make_node("b", "b", at_angle(0));
  s->build_matrix_from_nodes(std::vector<NodePtr>{a, b});
  b->content_embedding = at_angle(90);  // the stored rows still agree
  EXPECT_EQ(s->find_clusters(std::vector<NodePtr>{a, b}).size(), 1u);
  const NodePtr c = make_node("c", "c", at_angle(180));
  // c has no row, and that switches the whole call, not just c's pairs, to the nodes' own vectors.
  // Now a and b are 90 degrees apart, score 0.5 against the default of 0.7 and separate, which
  // gives three groups.
  EXPECT_EQ(s->find_clusters(std::vector<NodePtr>{a, b, c}).size(), 3u);
  const NodePtr longer = make_node("l", "l", std::vector<float>{1, 0, 0});
  EXPECT_THROW(s->find_clusters(std::vector<NodePtr>{a, b, longer}), InvalidValueError);
}

TEST_F(EmbeddingServiceTest, TwoThousandAlikeNodesFormOneGroupInInputOrder) {
  auto s = service();
  std::vector<NodePtr> nodes;
  // All nodes point the same way, so each of the 2000 x 1999 / 2 = 1,999,000 possible pairs passes
  // the threshold. Comparing the group with the input list checks the order and that the very same
  // node objects come back.
  for (int i = 0; i < 2000; ++i) nodes.push_back(make_node("n" + std::to_string(i), "", at_angle(0)));
  s->build_matrix_from_nodes(nodes);
  const auto groups = s->find_clusters(nodes);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], nodes);
}

}  // namespace
}  // namespace vorna::embeddings
