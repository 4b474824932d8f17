/*
 * Checks the BERT runtime from the weights reader up to sentence vectors and pair scores, mostly
 * on small models that a fixture supplies together with float64 reference results. Texts run
 * through the tokenizer and the encoder to vectors or logits, which are held to the reference
 * within a tolerance, or exactly to a second run that differs in threads, batching or file state.
 * The sentence tests share one fixture directory, so a test that alters its model files works on a
 * copy. Tests that change the compute thread count save it first and put it back at the end,
 * because the setting outlives the call.
 */
#include "vorna/embeddings/bert_encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "vorna/base/env.h"
#include "vorna/embeddings/encoder_test_support.h"
#include "vorna/embeddings/safetensors.h"
#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {

// Reaches the encoder's private row count through its friend declaration. It has to stay outside
// the anonymous namespace below: there it would be a different type from the one the encoder
// befriends, and the call would not compile.
struct BertEncoderPeer {
  static std::size_t token_rows_read(const BertEncoder& encoder) { return encoder.token_rows_read(); }
};

namespace {

namespace fs = std::filesystem;
using vorna::testing::read_file;
using vorna::testing::TempDir;
using vorna::testing::write_file;

// Largest allowed absolute error of one float32 component against the float64 reference; the
// comparisons are strict, so a difference of exactly this size fails.
constexpr double kTolerance = 1e-5;

// The order of these texts matters: the fixture computes its reference items from this list, and
// the tests look up item i for text i.
std::vector<std::string> sentence_texts() {
  // The text with a NUL inside is built with its length, 8, because a string made from the bare
  // literal would end after "nul".
  return {
      "Hello, world!",
      "",
      "Caf\u00e9 na\u00efve \u00bfva?",
      "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 \u300c\u4e2d\u6587\u300d\u3002",
      std::string(101, 'a') + " dog",
      "the quick brown fox jumps over the lazy dog the quick brown fox jumps over the lazy dog again",
      "a\u00a0b zero\u200bwidth",
      std::string("nul\0byte", 8),
      "UNwanted running on a rainy day",
      "\u0130stanbul r\u00e9sum\u00e9 \u2014 it is",
  };
}

// Returns the largest absolute difference over the components both sides have: {1.0, 2.5} against
// [1.0, 2.0] gives 0.5. Unequal lengths fail the test through the check on the sizes, not through
// the returned value, which then covers the shorter length so that neither side is read past its
// end.
double max_abs_diff(const std::vector<float>& got, const Json& want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i].get<double>()));
  }
  return worst;
}

// Sums the squares in double, so that float32 rounding in the sum does not use up the 1e-6
// tolerance of the callers. {3, 4} gives 5, and an empty vector gives 0.
double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// Replaces a snapshot file (a link into blobs/) with a plain file.
void replace_file(const fs::path& path, const std::string& text) {
  // Removing takes away the link itself and leaves its target alone. Writing through the link
  // instead would change the blob behind it, and with it the snapshot that other tests load.
  fs::remove(path);
  write_file(path, text);
}

// Holds one fixture for the whole suite, so the model and its reference are set up once and not
// per test. The tests get a new object of this class each, which is why the fixture is static.
class SentenceModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Json texts = Json::array();
    for (const auto& t : sentence_texts()) texts.push_back(t);
    // The texts go in as one JSON array, and the reference items come back under the same indices.
    _fixture = new testing::Fixture("sentence", texts);
  }
  static void TearDownTestSuite() { delete _fixture; }
  static testing::Fixture* _fixture;
};

// A static data member that is not inline needs this one definition outside the class; it stays
// null until the suite's set-up runs.
testing::Fixture* SentenceModelTest::_fixture = nullptr;

TEST_F(SentenceModelTest, EmbeddingsMatchTheFloat64Reference) {
  const auto model = SentenceModel::load_dir(_fixture->snapshot);
  // 32 and 24 are the sizes of the fixture's model, so they must change together with it.
  EXPECT_EQ(model->dimension(), 32);
  EXPECT_EQ(model->max_seq_length(), 24);
  const auto texts = sentence_texts();
  const auto& items = _fixture->reference["items"];

  // All texts in one call: they are padded against each other.
  const auto batch = model->encode(texts, false);
  // A fatal check, because the loop below indexes the result by the texts' positions.
  ASSERT_EQ(batch.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The trace shows the text as JSON, so that the empty text and the one holding a NUL can still
    // be told apart in a failure message.
    SCOPED_TRACE(json_dump(Json(texts[i])));
    EXPECT_LT(max_abs_diff(batch[i], items[i]["embedding"]), kTolerance);
    // Alone, without padding, the text gives the same vector.
    const auto single = model->encode({texts[i]}, false);
    EXPECT_LT(max_abs_diff(single.at(0), items[i]["embedding"]), kTolerance);
  }
}

// Encodes the same texts raw and normalized, then derives the expected unit row from the raw one
// instead of trusting the length alone: a row of length 1 could still point elsewhere.
TEST_F(SentenceModelTest, NormalizeGivesUnitRowsInTheSameDirection) {
  const auto model = SentenceModel::load_dir(_fixture->snapshot);
  const auto texts = sentence_texts();
  const auto raw = model->encode(texts, false);
  const auto unit = model->encode(texts, true);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(norm(unit[i]), 1.0, 1e-6);
    const double n = norm(raw[i]);
    // Dividing by the raw length keeps the direction: a raw row (3, 4) has length 5 and must come
    // back as (0.6, 0.8).
    for (std::size_t k = 0; k < raw[i].size(); ++k) EXPECT_NEAR(unit[i][k], raw[i][k] / n, 1e-6);
  }
  // No texts give no rows, not an error.
  EXPECT_TRUE(model->encode({}, true).empty());
}

TEST_F(SentenceModelTest, ALoadedNormalizeModuleAlwaysNormalizes) {
  TempDir copy;
  // The copy must be recursive, since the pooling settings sit in a subdirectory of the snapshot
  // and a plain copy would leave it out.
  fs::copy(_fixture->snapshot, copy.path(), fs::copy_options::recursive);
  replace_file(copy / "modules.json",
               R"([{"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},)"
               R"( {"idx": 1, "name": "1", "path": "1_Pooling", "type": "sentence_transformers.models.Pooling"},)"
               R"( {"idx": 2, "name": "2", "path": "2_Normalize", "type": "sentence_transformers.models.Normalize"}])");
  const auto model = SentenceModel::load_dir(copy.path());
  // The call asks for no normalization, so a unit length here can come only from the Normalize
  // module listed in modules.json.
  EXPECT_NEAR(norm(model->encode({"hello world"}, false).at(0)), 1.0, 1e-6);
}

TEST_F(SentenceModelTest, ConcurrentEncodesAgree) {
  const auto model = SentenceModel::load_dir(_fixture->snapshot);
  const auto texts = sentence_texts();
  const auto expected = model->encode(texts, true);
  // Sized before the threads start and not resized after, so the elements stay where they are
  // while the threads write to them.
  std::vector<std::vector<std::vector<float>>> results(4);
  std::vector<std::thread> threads;
  // Capturing r by reference binds to the vector's element and not to the loop variable, so the
  // reference stays valid after the iteration ends, and each thread writes to an element of its
  // own.
  for (auto& r : results) threads.emplace_back([&] { r = model->encode(texts, true); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// Batches spread over threads give what one thread gives, in input order,
// the last batch partial.
TEST_F(SentenceModelTest, ParallelBatchesGiveTheSameRowsInOrder) {
  const auto model = SentenceModel::load_dir(_fixture->snapshot);
  std::vector<std::string> texts;
  // The size is tested between rounds of ten texts, so eleven rounds run and leave 110 texts,
  // which the resize below cuts to 101. The round number added to each text keeps the rounds
  // distinct.
  for (int round = 0; texts.size() < 101; ++round) {
    for (const auto& t : sentence_texts()) texts.push_back(t + " " + std::to_string(round));
  }
  texts.resize(101);
  const int before = compute_threads();
  set_compute_threads(1);
  const auto one = model->encode(texts, true);
  set_compute_threads(4);
  const auto four = model->encode(texts, true);
  set_compute_threads(before);
  // Compared without a tolerance: the thread count must not change a single value, and a row in
  // the wrong place would show up here too.
  EXPECT_EQ(four, one);
  // The first, a middle and the last of the 101 rows, the last one coming from the partial batch.
  for (std::size_t i : {0u, 50u, 100u}) {
    SCOPED_TRACE(i);
    const auto alone = model->encode({texts[i]}, true).at(0);
    for (std::size_t k = 0; k < alone.size(); ++k) EXPECT_NEAR(four[i][k], alone[k], 1e-5);
  }
}

// A text's vector is the same bits alone, in any batch beside any other
// texts, and whichever number of threads computes it: embeddings that
// arrive together may be encoded together. The calls' sizes cover one text,
// fewer texts than threads, a few per thread (one batch each) and more than
// full batches on every thread; each call runs on every compute thread (where
// no more texts than threads go as one pass the threads share) and again on
// the one or two threads a caller may give it.
TEST_F(SentenceModelTest, ATextsVectorDoesNotDependOnTheBatchItIsEncodedIn) {
  const auto model = SentenceModel::load_dir(_fixture->snapshot);
  std::vector<std::string> texts;
  // Fourteen rounds of ten texts give exactly 140. Round r adds r exclamation marks, so the texts
  // differ in content and in length, and round 0 leaves them as they are.
  for (int round = 0; texts.size() < 140; ++round) {
    for (const auto& t : sentence_texts()) texts.push_back(t + std::string(static_cast<std::size_t>(round), '!'));
  }
  const int before = compute_threads();
  // The expected vectors come from the simplest path, one text per call on one thread; the calls
  // below are compared with these.
  set_compute_threads(1);
  std::vector<std::vector<float>> alone, alone_raw;
  for (const auto& text : texts) {
    alone.push_back(model->encode({text}, true).at(0));
    alone_raw.push_back(model->encode({text}, false).at(0));
  }
  for (int threads : {1, 3, 8, 15}) {
    for (std::size_t n : {1u, 2u, 7u, 33u, 75u, 129u, 140u}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << n << " texts");
      set_compute_threads(threads);
      // Every text of the call moved along by n, so that each call mixes
      // texts of other lengths in another order.
      std::vector<std::string> call;
      // 11 and 140 share no factor, so the index does not repeat within a call of up to 140 texts.
      // With n = 2 the call holds texts 2 and 13; with n = 140 it holds all the texts once. A step
      // of 11 also moves on to the next kind of text, as a round has ten.
      for (std::size_t i = 0; i < n; ++i) call.push_back(texts[(i * 11 + n) % texts.size()]);
      for (int given : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << given << " threads given");
        const auto together = model->encode(call, true, given);
        const auto raw = model->encode(call, false, given);
        ASSERT_EQ(together.size(), n);
        ASSERT_EQ(raw.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
          SCOPED_TRACE(i);
          // The same index formula as when the call was built finds the text's own expected
          // vector. The comparison is exact, so a kernel that rounds differently with the batch
          // size fails here.
          EXPECT_EQ(together[i], alone[(i * 11 + n) % texts.size()]);
          EXPECT_EQ(raw[i], alone_raw[(i * 11 + n) % texts.size()]);
        }
      }
    }
  }
  set_compute_threads(before);
}

// Covers the calling thread working alone (1) and with helpers (3): a full run, a run in which one
// item throws, and a run without items.
TEST(RunBatchesTest, RunsEveryItemOnceAndHandsOnAFailure) {
  const int before = compute_threads();
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    set_compute_threads(threads);
    // The counters are atomic because items run on different threads. Atomics can be neither
    // copied nor moved, so the vector gets its final size here, with the counters at zero.
    std::vector<std::atomic<int>> seen(50);
    run_batches(seen.size(), [&](std::size_t i, EncoderWorkspace& ws) {
      ws.tmp.push_back(1.0f);  // each thread's own workspace: no race
      seen[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    std::vector<std::atomic<int>> runs(1000);
    EXPECT_THROW(run_batches(runs.size(),
                             [&](std::size_t i, EncoderWorkspace&) {
                               runs[i].fetch_add(1);
                               // Items are handed out in order, so the failure comes early and
                               // leaves many of the 1000 items not yet started.
                               if (i == 5) throw InvalidValueError("item 5");
                             }),
                 InvalidValueError);
    // After a failure an item may have run once or been skipped, so 0 and 1 are both right and 2
    // is not. Reading the counters here relies on run_batches returning only after its threads
    // have ended.
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_LE(runs[i].load(), 1) << i;
    // A call of the work function would itself be the failure, as there is no item to pass to it.
    run_batches(0, [](std::size_t, EncoderWorkspace&) { FAIL() << "no items, no calls"; });
  }
  set_compute_threads(before);
}

// The batch threads are kept from call to call and shared by calls that run
// at once: each call still runs each of its own items once, on no more
// threads than compute_threads() gave it, and a failure stays with its call.
TEST(RunBatchesTest, CallsAtOnceShareTheThreadsAndKeepTheirItemsAndFailures) {
  const int before = compute_threads();
  set_compute_threads(8);  // the pool grows to up to seven threads beside the caller
  // The sleep makes the items last long enough for helpers to take some of them, so that helper
  // threads exist before the limit drops to 3. The calls below then meet more threads than one
  // call may use, which is what makes the check on the thread counts worthwhile.
  run_batches(64, [](std::size_t, EncoderWorkspace&) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  set_compute_threads(3);
  constexpr int CALLERS = 6;
  std::vector<std::thread> callers;
  // The three result vectors have one slot per caller, written by that caller's thread and read
  // here after the join, so they need no lock.
  std::vector<std::string> outcome(CALLERS);
  std::vector<std::size_t> thread_counts(CALLERS);
  std::vector<std::vector<int>> counts(CALLERS, std::vector<int>(200));
  for (int c = 0; c < CALLERS; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        // Fresh counters and a fresh set of thread ids for each round, so that an item run twice
        // or a thread too many is seen in the round it happens.
        std::vector<std::atomic<int>> seen(200);
        std::mutex ids_mutex;
        std::set<std::thread::id> ids;
        try {
          run_batches(seen.size(), [&](std::size_t i, EncoderWorkspace& ws) {
            ws.tmp.push_back(1.0f);
            seen[i].fetch_add(1);
            {
              // A set cannot be changed by several threads at once. The inner block releases the
              // lock before the throw below, so it covers the insertion alone.
              std::lock_guard lock(ids_mutex);
              ids.insert(std::this_thread::get_id());
            }
            // Odd callers fail in their last round, at one item.
            if (c % 2 == 1 && round == 19 && i == 100) throw InvalidValueError("call " + std::to_string(c));
          });
          // Reached only when the last round did not throw; for an odd caller the exception skips
          // it and the handler stores the message instead.
          if (round == 19) outcome[c] = "ok";
        } catch (const InvalidValueError& e) {
          outcome[c] = e.what();
        }
        // Keeps the highest number of distinct threads in any one round. The set can be read
        // without the lock here, since the call has returned and its threads are done with it.
        thread_counts[c] = std::max(thread_counts[c], ids.size());
        // The failing round is left out of the totals, because the items skipped after the failure
        // differ from run to run.
        if (round < 19 || c % 2 == 0) {
          for (std::size_t i = 0; i < seen.size(); ++i) counts[c][i] += seen[i].load();
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  set_compute_threads(before);
  for (int c = 0; c < CALLERS; ++c) {
    SCOPED_TRACE(c);
    // The message holds the number of the caller that threw it, so an exception delivered to
    // another call would be noticed.
    EXPECT_EQ(outcome[c], c % 2 == 1 ? "call " + std::to_string(c) : "ok");
    // The limit of 3 counts the caller itself, which leaves at most two helper threads per call.
    EXPECT_LE(thread_counts[c], 3u);
    // An odd caller has 19 counted rounds and an even one 20, and an item runs once per counted
    // round. The fatal check below stops at the first wrong count instead of reporting up to 200
    // of them.
    const int rounds = c % 2 == 1 ? 19 : 20;
    for (std::size_t i = 0; i < counts[c].size(); ++i) ASSERT_EQ(counts[c][i], rounds) << i;
  }
}

TEST_F(SentenceModelTest, LoadFindsTheModelInTheHubCache) {
  ScopedEnv env;
  // Points the lookup at the fixture's hub and turns the network off, so the result does not
  // depend on the machine's own cache or connection.
  env.set("HUGGINGFACE_HUB_CACHE", _fixture->hub.string()).unset("HF_HOME").set("HF_HUB_OFFLINE", "1");
  // A bare name is found under the sentence-transformers organisation.
  const auto snapshot = find_cached_snapshot("tiny-fixture");
  ASSERT_TRUE(snapshot.has_value());
  // Both paths are made canonical first, since they may reach the same directory through different
  // links.
  EXPECT_EQ(fs::canonical(*snapshot), fs::canonical(_fixture->snapshot));
  EXPECT_EQ(find_cached_snapshot("sentence-transformers/tiny-fixture"), snapshot);
  // A name that already has an organisation is taken as it is and does not fall back to
  // sentence-transformers.
  EXPECT_FALSE(find_cached_snapshot("other/tiny-fixture").has_value());

  // Letter case and blanks around the device name do not matter.
  for (const char* device : {"cpu", "CPU", " cpu "}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(SentenceModel::load("tiny-fixture", device, true)->dimension(), 32);
  }
  EXPECT_EQ(SentenceModel::load("tiny-fixture", "cpu", false)->dimension(), 32);  // cached: no download
  // Other devices are refused even though the model is in the cache, instead of quietly computing
  // on the CPU.
  for (const char* device : {"cuda", "cuda:0", "mps"}) {
    SCOPED_TRACE(device);
    EXPECT_THROW(SentenceModel::load("tiny-fixture", device, true), ModelLoadError);
  }
  try {
    SentenceModel::load("absent-model", "cpu", true);
    ADD_FAILURE() << "an absent model loaded";
  } catch (const ModelLoadError& e) {
    // The message must name the model that was asked for.
    EXPECT_NE(std::string(e.what()).find("absent-model"), std::string::npos) << e.what();
  }
  // Offline, an absent model fails at once instead of reaching for the hub.
  EXPECT_THROW(SentenceModel::load("absent-model", "cpu", false), ModelLoadError);
}

TEST_F(SentenceModelTest, SnapshotLookupFollowsRefsMain) {
  TempDir hub;
  // The cache directory for "org/m" is "models--org--m", with the slash written as two hyphens.
  const fs::path repo = hub / "models--org--m";
  fs::create_directories(repo / "snapshots" / "aaa");
  fs::create_directories(repo / "snapshots" / "bbb");
  fs::create_directories(repo / "refs");
  // At first only aaa holds a file, so bbb counts as empty. The checks below depend on the order
  // of these writes.
  write_file(repo / "snapshots" / "aaa" / "config.json", "{}");
  ScopedEnv env;
  env.set("HUGGINGFACE_HUB_CACHE", hub.path().string());

  EXPECT_EQ(find_cached_snapshot("org/m"), repo / "snapshots" / "aaa");  // no refs/main: the non-empty one
  write_file(repo / "snapshots" / "bbb" / "config.json", "{}");
  // The ref file ends in a newline, which must not become part of the snapshot's name. Both
  // snapshots hold a file by now, so the ref decides.
  write_file(repo / "refs" / "main", "bbb\n");
  EXPECT_EQ(find_cached_snapshot("org/m"), repo / "snapshots" / "bbb");
  write_file(repo / "refs" / "main", "../../../etc");  // never leaves the snapshots
  // A ref that is not the name of a snapshot is ignored, and the lookup falls back as if there
  // were no ref.
  EXPECT_EQ(find_cached_snapshot("org/m"), repo / "snapshots" / "aaa");
  EXPECT_FALSE(find_cached_snapshot("").has_value());
}

// Expected order: the hub cache variable as it stands, then HF_HOME with "/hub" added, then the
// home directory with "/.cache/huggingface/hub" added. In the cases a null pointer means that the
// variable is unset, which is not the same input as an empty string.
TEST(HubCacheDirTest, FollowsTheEnvironmentInOrder) {
  struct Case {
    const char* hub_cache;
    const char* hf_home;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/c/hub", "/h", "/home/u", "/c/hub"},
      {"", "/h", "/home/u", "/h/hub"},  // empty counts as unset
      {nullptr, "/h", "/home/u", "/h/hub"},
      {nullptr, "", "/home/u", "/home/u/.cache/huggingface/hub"},
      {"rel/cache", nullptr, "/home/u", "rel/cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv env;
    // Null cases unset the variable explicitly, because the environment the tests run in may
    // already define it.
    c.hub_cache ? env.set("HUGGINGFACE_HUB_CACHE", c.hub_cache) : env.unset("HUGGINGFACE_HUB_CACHE");
    c.hf_home ? env.set("HF_HOME", c.hf_home) : env.unset("HF_HOME");
    env.set("HOME", c.home);
    EXPECT_EQ(hub_cache_dir(), fs::path(c.expected));
  }
}

// Damages one file of a copied snapshot per case and expects a ModelLoadError whose message
// contains the case's fragment, so that a user can tell which file or setting is at fault.
TEST_F(SentenceModelTest, BadModelFilesAreLoadErrors) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;  // empty: remove the file
    const char* fragment;
  };
  const std::string config = read_file(_fixture->snapshot / "config.json");
  // Swaps the first occurrence of a piece of the fixture's config. The piece must be there
  // exactly, spacing included: otherwise find returns npos and replace throws std::out_of_range,
  // which ends the test before any case runs.
  auto edited_config = [&](const std::string& from, const std::string& to) {
    std::string c = config;
    c.replace(c.find(from), from.size(), to);
    return c;
  };
  // The edits leave the rest of the snapshot valid, so the error comes from the one change. For
  // example, an intermediate size of 65 is a legal setting by itself and fails only when the
  // weights, made for 64, are checked against it.
  const Case cases[] = {
      {"missing weights", "model.safetensors", "", "model.safetensors"},
      {"missing vocabulary", "vocab.txt", "", "vocab.txt"},
      {"other model family", "config.json", edited_config("\"bert\"", "\"roberta\""), "roberta"},
      {"other activation", "config.json", edited_config("\"gelu\"", "\"relu\""), "relu"},
      {"heads do not divide", "config.json", edited_config("\"num_attention_heads\": 4", "\"num_attention_heads\": 5"),
       "num_attention_heads"},
      {"shape disagrees", "config.json", edited_config("\"intermediate_size\": 64", "\"intermediate_size\": 65"),
       "intermediate.dense.weight"},
      {"config not JSON", "config.json", "{", "config.json"},
      {"unknown module", "modules.json", R"([{"path": "", "type": "sentence_transformers.models.Transformer"},)"
                                          R"( {"path": "2_Dense", "type": "sentence_transformers.models.Dense"}])",
       "Dense"},
      {"module path escapes", "modules.json", R"([{"path": "../x", "type": "sentence_transformers.models.Transformer"}])",
       "../x"},
      {"max pooling", "1_Pooling/config.json", R"({"pooling_mode_max_tokens": true})", "pooling_mode_max_tokens"},
      // A member of the wrong type is the loader's error naming the file,
      // never an exception of the JSON library ending the process.
      {"module not an object", "modules.json", "[1]", "modules.json: entry 0 is not a JSON object"},
      {"module type a number", "modules.json", R"([{"type": 5}])", "modules.json: entry 0: \"type\" is not a string"},
      {"module path a list", "modules.json",
       R"([{"path": [], "type": "sentence_transformers.models.Transformer"}])", "\"path\" is not a string"},
      {"config a list", "config.json", "[]", "config.json: not a JSON object"},
      {"model type a number", "config.json", edited_config("\"bert\"", "7"), "\"model_type\" is not a string"},
      {"size a text", "config.json", edited_config("\"intermediate_size\": 64", "\"intermediate_size\": \"64\""),
       "\"intermediate_size\" is not an integer"},
      {"size too large", "config.json",
       edited_config("\"intermediate_size\": 64", "\"intermediate_size\": 99999999999999999999999"),
       "\"intermediate_size\" is too large"},
      {"eps a text", "config.json", edited_config("\"layer_norm_eps\": 1e-12", "\"layer_norm_eps\": \"x\""),
       "\"layer_norm_eps\" is not a number"},
      {"pooling flag a text", "1_Pooling/config.json", R"({"pooling_mode_mean_tokens": "yes"})",
       "1_Pooling/config.json: \"pooling_mode_mean_tokens\" is not true or false"},
      {"pooling dimension a float", "1_Pooling/config.json", R"({"word_embedding_dimension": 1.5})",
       "\"word_embedding_dimension\" is not an integer"},
      {"sentence config a list", "sentence_bert_config.json", "[1]", "sentence_bert_config.json: not a JSON object"},
      {"tokenizer flag a number", "tokenizer_config.json", R"({"do_lower_case": 1})",
       "tokenizer_config.json: \"do_lower_case\" is not true or false"},
      {"token content a number", "tokenizer_config.json", R"({"unk_token": {"content": 3}})",
       "\"unk_token\": \"content\" is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the damage of one case from causing the error expected of
    // the next.
    TempDir copy;
    fs::copy(_fixture->snapshot, copy.path(), fs::copy_options::recursive);
    if (c.content.empty()) {
      fs::remove(copy / c.file);
    } else {
      replace_file(copy / c.file, c.content);
    }
    // A try block instead of EXPECT_THROW, because the message is checked as well. An exception of
    // another type is not caught here and fails the test.
    try {
      SentenceModel::load_dir(copy.path());
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

TEST_F(SentenceModelTest, SequenceLengthIsBoundedByThePositionTable) {
  TempDir copy;
  fs::copy(_fixture->snapshot, copy.path(), fs::copy_options::recursive);
  // Asks for far more tokens than the position table has rows; the limit that counts is the
  // smaller one, 40.
  replace_file(copy / "sentence_bert_config.json", R"({"max_seq_length": 4096})");
  const auto model = SentenceModel::load_dir(copy.path());
  EXPECT_EQ(model->max_seq_length(), 40);
  const std::string long_text(2000, 'a');
  std::string words;
  for (int i = 0; i < 200; ++i) words += "dog ";
  // One unbroken word of 2000 letters and one text of 200 words. The second has more tokens than
  // the 40 positions, so without the cut the forward pass would throw std::invalid_argument.
  EXPECT_EQ(model->encode({long_text, words}, true).size(), 2u);
}

// Scores pairs that include two empty texts, where just the special tokens remain, and pairs too
// uneven in length to fill a batch evenly.
TEST(CrossEncoderTest, LogitsMatchTheFloat64Reference) {
  const Json pairs = Json::array({
      Json::array({"query about cats", "a document about cats"}),
      Json::array({"", ""}),
      Json::array({"the quick brown fox jumps over the lazy dog", "the lazy dog is it"}),
      Json::array({"hello", "the quick brown fox jumps over the lazy dog the quick brown fox"}),
      Json::array({"Caf\u00e9 \u65e5\u672c", "na\u00efve \u00bfva?"}),
  });
  testing::Fixture fixture("cross", pairs);
  const auto model = CrossEncoderModel::load_dir(fixture.snapshot);
  EXPECT_EQ(model->num_labels(), 1);
  EXPECT_EQ(model->max_length(), 20);
  std::vector<std::pair<std::string, std::string>> input;
  // Keeps the order of the JSON array, as the reference logits are looked up by the same index.
  for (const auto& p : pairs) input.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
  const auto logits = model->predict(input);
  ASSERT_EQ(logits.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(input[i].first + " | " + input[i].second);
    EXPECT_LT(max_abs_diff(logits[i], fixture.reference["items"][i]["logits"]), kTolerance);
  }
  // A sentence model has no classifier head.
  testing::Fixture sentence("sentence", Json::array());
  // Loading must fail at once, since a later call to predict would have no classifier to run.
  EXPECT_THROW(CrossEncoderModel::load_dir(sentence.snapshot), ModelLoadError);
}

// The token table is read a row at a time as tokens first need it: after
// each batch the rows read are those of the distinct tokens seen so far,
// and the hidden states are those of an encoder that had the whole table.
TEST_F(SentenceModelTest, TheEncoderReadsTheTokenRowsItsInputsUseAndNoOthers) {
  // An encoder that has read every row, a position table's length at a time.
  const auto whole = BertEncoder::load_dir(_fixture->snapshot);
  const int vocab = whole->config().vocab_size;
  // A sequence may not be longer than the position table, so the vocabulary is fed in pieces of
  // that length. With 40 positions the pieces are ids 0 to 39, 40 to 79 and so on, the last one
  // ending at the vocabulary's size.
  for (int at = 0; at < vocab; at += whole->config().max_position_embeddings) {
    std::vector<TokenSequence> piece(1);
    for (int id = at; id < std::min(vocab, at + whole->config().max_position_embeddings); ++id) {
      piece[0].ids.push_back(id);
    }
    whole->forward(piece);
  }
  // Fatal, because the comparisons below are meaningful only if this encoder really holds the
  // whole table.
  ASSERT_EQ(BertEncoderPeer::token_rows_read(*whole), static_cast<std::size_t>(whole->config().vocab_size));

  const auto encoder = BertEncoder::load_dir(_fixture->snapshot);
  // Loading by itself reads no token row.
  EXPECT_EQ(BertEncoderPeer::token_rows_read(*encoder), 0u);
  struct Case {
    const char* name;
    std::vector<TokenSequence> batch;
    std::size_t rows_after;
  };
  // The cases run in order on one encoder, so the expected counts add up: 2, 7 and 3 make three
  // rows, the second case brings nothing new, and 9 and 11 in the third make five.
  const Case cases[] = {
      {"one sequence with a repeated token", {{{2, 7, 7, 3}, {}}}, 3},
      {"tokens seen before", {{{7, 2}, {}}}, 3},
      {"two sequences, one new token each", {{{2, 9}, {0, 1}}, {{3, 11, 7}, {}}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncoderOutput got = encoder->forward(c.batch);
    EXPECT_EQ(BertEncoderPeer::token_rows_read(*encoder), c.rows_after);
    EXPECT_EQ(got.states, whole->forward(c.batch).states);
  }
}

// The token rows not yet read come from the file as it was at the load,
// through the load's own descriptor: a model file renamed over since
// changes no answer, and one cut short since is an error of the batch that
// needs a row it lost, never a crash, while the rows read before still
// serve.
TEST_F(SentenceModelTest, TokenRowsReadAfterTheLoadComeFromTheLoadedFile) {
  // The second batch shares token 2 with the first but needs rows 5 and 6, which have to be read
  // after the file has changed.
  const std::vector<TokenSequence> first = {{{2, 3}, {}}};
  const std::vector<TokenSequence> later = {{{2, 5, 6}, {}}};
  const auto reference = BertEncoder::load_dir(_fixture->snapshot);
  // The expected states come from the untouched snapshot.
  const auto want = reference->forward(later).states;
  struct Case {
    const char* name;
    bool cut_short;  // else renamed over
  };
  for (const Case c : {Case{"renamed over", false}, Case{"cut short", true}}) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    fs::copy(_fixture->snapshot, copy.path(), fs::copy_options::recursive);
    const fs::path weights = copy / "model.safetensors";
    const auto encoder = BertEncoder::load_dir(copy.path());
    // This pass must come before the file is changed: it brings rows 2 and 3 into memory, and its
    // result is checked again at the end.
    const auto first_states = encoder->forward(first).states;
    if (c.cut_short) {
      std::size_t table_at = 0;
      {
        // The inner block closes this second view of the file before the file is resized.
        const SafetensorsFile file(weights);
        table_at = file.info("embeddings.word_embeddings.weight").file_offset;
      }
      // Cutting at the table's first byte removes all its rows, so whichever new row is read first
      // is missing.
      fs::resize_file(weights, table_at);
      try {
        encoder->forward(later);
        ADD_FAILURE() << "a row cut from the file was read";
      } catch (const ModelLoadError& e) {
        EXPECT_NE(std::string(e.what()).find("model.safetensors"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
      }
    } else {
      const fs::path other = copy / "other.safetensors";
      // The new file has the same size but holds zeros, so rows read from it would change the
      // states instead of failing on the length.
      write_file(other, std::string(fs::file_size(weights), '\0'));
      // The rename gives the path to the new file, while the descriptor opened at the load still
      // refers to the old one.
      fs::rename(other, weights);
      EXPECT_EQ(encoder->forward(later).states, want);
    }
    // Holds in both cases: the rows already in memory still serve, and a batch that failed has not
    // damaged the encoder.
    EXPECT_EQ(encoder->forward(first).states, first_states);
  }
}

// One recall's pairs spread over the compute threads in small batches give
// the bits of the serial pass and of each pair scored alone, whatever the
// thread count, also while other calls predict at once.
TEST(CrossEncoderTest, PairsSpreadOverThreadsScoreAsTheSerialPass) {
  // No pairs are given, as this test needs the model files but not the reference logits.
  testing::Fixture fixture("cross", Json::array());
  const auto model = CrossEncoderModel::load_dir(fixture.snapshot);
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::vector<std::string> words = {"cats", "the lazy dog", "quick brown fox jumps", "hello", "is it"};
  for (int i = 0; i < 40; ++i) {
    std::string text;
    // Pair i gets i % 7 + 1 pieces, starting at piece i % 5, so lengths and contents vary between
    // neighbours. For i = 8 that is two pieces, "hello is it ".
    for (int w = 0; w <= i % 7; ++w) text += words[static_cast<std::size_t>(i + w) % words.size()] + " ";
    pairs.emplace_back("query about cats " + std::to_string(i % 3), text);
  }
  const int before = compute_threads();
  set_compute_threads(1);
  const auto serial = model->predict(pairs);
  ASSERT_EQ(serial.size(), pairs.size());
  for (std::size_t i : {0u, 13u, 39u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(model->predict({pairs[i]}).at(0), serial[i]);
  }
  // The last count, 64, is above the number of pairs, so there are more threads than items to hand
  // out.
  for (int threads : {2, 5, 15, 64}) {
    SCOPED_TRACE(threads);
    set_compute_threads(threads);
    EXPECT_EQ(model->predict(pairs), serial);
    std::vector<std::vector<std::vector<float>>> together(4);
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < together.size(); ++c) {
      // The index is captured by value because the loop goes on changing it while the threads run;
      // the rest is captured by reference and outlives the join.
      callers.emplace_back([&, c] { together[c] = model->predict(pairs); });
    }
    for (auto& t : callers) t.join();
    for (const auto& scores : together) EXPECT_EQ(scores, serial);
  }
  set_compute_threads(before);
}

// ---- safetensors -------------------------------------------------------

std::string safetensors(const std::string& header, const std::string& data) {
  // Builds the bytes of a safetensors file: eight bytes with the header's length, the JSON header,
  // then the data. The length is computed from the header given, so a caller who wants a wrong one
  // has to make it by hand.
  std::string out(8, '\0');
  std::uint64_t n = header.size();
  // Writes the length with its lowest byte first, whatever the host's byte order: 300 is 0x012C
  // and becomes 2C 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + header + data;
}

// Packs four tensors one after another and reads them back by name. The offsets count from the
// start of the data, not of the file: two F32 take bytes 0 to 8, four F16 go up to 16, two BF16 up
// to 20 and one I64 up to 28. A change to one array moves the offsets of those after it.
TEST(SafetensorsTest, ReadsFloatDtypes) {
  TempDir dir;
  std::string data;
  const float f32[] = {1.5f, -2.0f};
  data.append(reinterpret_cast<const char*>(f32), sizeof f32);
  const std::uint16_t f16[] = {0x3C00, 0xC000, 0x0001, 0x7BFF};  // 1, -2, smallest subnormal, 65504
  data.append(reinterpret_cast<const char*>(f16), sizeof f16);
  // A BF16 value is the upper half of a float32, so 0x3FC0 stands for 0x3FC00000, which is 1.5.
  const std::uint16_t bf16[] = {0x3FC0, 0xC040};  // 1.5, -3
  data.append(reinterpret_cast<const char*>(bf16), sizeof bf16);
  const std::int64_t i64[] = {7};
  data.append(reinterpret_cast<const char*>(i64), sizeof i64);
  write_file(dir / "m.safetensors",
             safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                         R"("b":{"dtype":"F16","shape":[2,2],"data_offsets":[8,16]},)"
                         R"("c":{"dtype":"BF16","shape":[2],"data_offsets":[16,20]},)"
                         R"("d":{"dtype":"I64","shape":[1],"data_offsets":[20,28]},"__metadata__":{"format":"pt"}})",
                         data));
  const SafetensorsFile file(dir / "m.safetensors");
  EXPECT_EQ(file.read_floats("a"), (std::vector<float>{1.5f, -2.0f}));
  // The smallest F16 subnormal is 2^-24, which float32 holds exactly, so even this value is
  // compared without a tolerance.
  EXPECT_EQ(file.read_floats("b", {2, 2}), (std::vector<float>{1.0f, -2.0f, std::ldexp(1.0f, -24), 65504.0f}));
  EXPECT_EQ(file.read_floats("c"), (std::vector<float>{1.5f, -3.0f}));
  EXPECT_THROW(file.read_floats("d"), ModelLoadError);        // integers are not weights
  EXPECT_THROW(file.read_floats("b", {4}), ModelLoadError);   // shape disagrees
  // A name that is not in the header is an error, not an empty result.
  EXPECT_THROW(file.read_floats("zzz"), ModelLoadError);
}

// A zero in the shape makes the element count zero, so equal start and end offsets are consistent.
// The empty tensors start at the same offset as the one with data, which must not count as an
// overlap.
TEST(SafetensorsTest, ATensorWithNoElementsReadsAsEmpty) {
  TempDir dir;
  const float f32[] = {1.5f};
  write_file(dir / "m.safetensors",
             safetensors(R"({"empty":{"dtype":"F32","shape":[0,4],"data_offsets":[0,0]},)"
                         R"("half":{"dtype":"F16","shape":[0],"data_offsets":[0,0]},)"
                         R"("one":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
                         std::string(reinterpret_cast<const char*>(f32), sizeof f32)));
  const SafetensorsFile file(dir / "m.safetensors");
  EXPECT_EQ(file.read_floats("empty", {0, 4}), std::vector<float>{});
  EXPECT_EQ(file.read_floats("half"), std::vector<float>{});
  EXPECT_EQ(file.read_floats("one"), std::vector<float>{1.5f});
}

// Inconsistent files must be refused when they are opened, before a tensor is read from them.
TEST(SafetensorsTest, RefusesInconsistentFiles) {
  // Data for two F32 values. The cases that use it have their fault in the header, not in a lack
  // of data bytes in general.
  const std::string eight(8, '\0');
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Most cases break one rule by a small amount. The header cut to nine bytes leaves one byte
  // where the length says two; shape [3] needs 12 bytes but its offsets span 8; and the
  // overflowing shape has 2^64 elements, one more than 64 bits can count. In the overlapping case
  // both tensors are valid alone, but they share bytes 4 to 8.
  const Case cases[] = {
      {"empty", ""},
      {"shorter than the length field", "\x02\0\0"},
      {"header past the end", safetensors("{}", "").substr(0, 9)},
      {"huge header length", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8) + "{}"},
      {"header not JSON", safetensors("{\"a\":", "")},
      {"header not an object", safetensors("[1]", "")},
      {"entry without offsets", safetensors(R"({"a":{"dtype":"F32","shape":[2]}})", eight)},
      {"unknown dtype", safetensors(R"({"a":{"dtype":"F7","shape":[2],"data_offsets":[0,8]}})", eight)},
      {"data past the end", safetensors(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight)},
      {"size disagrees with shape", safetensors(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight)},
      {"reversed offsets", safetensors(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight)},
      {"negative dimension", safetensors(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight)},
      {"overflowing shape",
       safetensors(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", eight)},
      {"overlapping tensors", safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                                          R"("b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                                          eight)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "m.safetensors", c.bytes);
    // The constructor alone must throw, as no read follows it.
    EXPECT_THROW(SafetensorsFile(dir / "m.safetensors"), ModelLoadError);
  }
  // A file that does not exist gives the same type of error as a damaged one, so callers need one
  // handler.
  EXPECT_THROW(SafetensorsFile(dir / "absent.safetensors"), ModelLoadError);
}

}  // namespace
}  // namespace vorna::embeddings
