// The provider against a stand-in worker program (testdata/fake_embed_worker.cc)
// that speaks the real protocol and fails on purpose; and the worker's
// request loop on its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_tree.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/process.h"
#include "vorna/base/thread.h"
#include "vorna/embeddings/embed_worker.h"
#include "vorna/embeddings/encoder_test_support.h"
#include "vorna/embeddings/providers.h"
#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {
namespace {

namespace fs = std::filesystem;
using vorna::testing::read_file;
using vorna::testing::TempDir;
using vorna::testing::write_file;

constexpr const char* kLogger = "vorna.embeddings.providers.subprocess";

// The vector the stand-in worker gives for `text`: the mock's, through float32.
Embedding fake_vector(const std::string& text, int dim = 4, bool normalize = true) {
  Embedding out;
  for (double x : MockEmbeddingProvider(dim).embed(text)) out.push_back(static_cast<float>(normalize ? x : 2 * x));
  return out;
}

class FakeWorkerTest : public ::testing::Test {
 protected:
  TempDir _state;
  TempDir _cache;
  ScopedEnv _env;
  LogCapture _log;

  void SetUp() override {
    _env.set("VORNA_EMBED_WORKER", vorna::testing::built(VORNA_FAKE_EMBED_WORKER))
        .set("VORNA_FAKE_WORKER_STATE", _state.path().string())
        .set("HUGGINGFACE_HUB_CACHE", _cache.path().string())
        .unset("HF_HUB_OFFLINE")
        .unset("VORNA_EMBED_DEVICE")
        .unset("VORNA_EMBED_WORKER_RSS_MAX_MB")
        .unset("VORNA_EMBED_MAX_BATCH")
        .unset("VORNA_EMBED_MAX_TEXT_CHARS")
        .unset("VORNA_EMBED_WORKERS");
  }

  std::vector<std::string> state_lines(const std::string& file) const {
    std::ifstream in(_state / file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Texts of every request that reached a worker, one list per request.
  std::vector<std::vector<std::string>> requests() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : state_lines("requests")) out.push_back(json_parse(line).get<std::vector<std::string>>());
    return out;
  }
  std::vector<int> worker_pids() const {
    std::vector<int> out;
    for (const auto& line : state_lines("starts")) out.push_back(std::stoi(line));
    return out;
  }
  std::vector<std::string> log_lines() const { return _log.messages(kLogger); }
  std::size_t log_count(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& line : log_lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }

};

TEST_F(FakeWorkerTest, EmbedsThroughTheWorkerAndTextsArriveUnchanged) {
  SentenceTransformersProvider provider("ok:6", "cpu");
  EXPECT_EQ(provider.model_name(), "ok:6");
  EXPECT_TRUE(worker_pids().empty());  // reading the name starts nothing

  const std::vector<std::string> texts{"line one\nline two\r\n\ttabbed", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                       "", "quote \" and backslash \\", "{\"cmd\": \"shutdown\"}"};
  const auto vectors = provider.embed_batch(texts);
  ASSERT_EQ(vectors.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vectors[i], fake_vector(texts[i], 6)) << i;
  EXPECT_EQ(provider.embed(texts[1]), fake_vector(texts[1], 6));
  EXPECT_EQ(provider.dimension(), 6);

  EXPECT_EQ(requests(), (std::vector<std::vector<std::string>>{texts, {texts[1]}}));
  EXPECT_EQ(worker_pids().size(), 1u);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Starting embedding subprocess: ok:6 (device=cpu)...");
  EXPECT_EQ(lines[1], "Embedding subprocess ready: ok:6 (device=cpu, dim=6)");
  EXPECT_TRUE(lines[2].starts_with("Embedding worker memory ceiling ACTIVE: ")) << lines[2];
}

TEST_F(FakeWorkerTest, ReadingTheDimensionStartsTheWorkerOnce) {
  SentenceTransformersProvider provider("ok:5", "cuda:1");
  EXPECT_EQ(provider.dimension(), 5);
  EXPECT_EQ(provider.dimension(), 5);
  EXPECT_EQ(state_lines("starts").size(), 1u);
  EXPECT_NE(state_lines("starts")[0].find(" cuda:1 "), std::string::npos);  // the device is the second argument
}

TEST_F(FakeWorkerTest, NormalizeFlagTravelsWithEveryRequest) {
  SentenceTransformersProvider provider("ok", "cpu", /*normalize=*/false);
  EXPECT_EQ(provider.embed("x"), fake_vector("x", 4, false));
  EXPECT_EQ(provider.embed_batch({"y"}), std::vector<Embedding>{fake_vector("y", 4, false)});
}

TEST_F(FakeWorkerTest, WorkerRunsOfflineOnlyWhenBothModelsAreCached) {
  // A complete snapshot: the configuration, the vocabulary and the weights.
  auto cache = [&](const std::string& folder) {
    fs::create_directories(_cache / folder / "snapshots" / "r");
    for (const char* file : {"config.json", "vocab.txt", "model.safetensors"}) {
      write_file(_cache / folder / "snapshots" / "r" / file, "x");
    }
  };
  {
    SentenceTransformersProvider provider("ok", "cpu");
    provider.dimension();
  }
  cache("models--ok");
  {
    SentenceTransformersProvider provider("ok", "cpu");
    provider.dimension();
  }
  cache("models--cross-encoder--ms-marco-MiniLM-L-6-v2");
  {
    SentenceTransformersProvider provider("ok", "cpu");
    provider.dimension();
  }
  const auto starts = state_lines("starts");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_NE(starts[0].find("HF_HUB_OFFLINE=-"), std::string::npos);
  EXPECT_NE(starts[1].find("HF_HUB_OFFLINE=-"), std::string::npos);
  EXPECT_NE(starts[2].find("HF_HUB_OFFLINE=1"), std::string::npos);
  EXPECT_FALSE(env_get("HF_HUB_OFFLINE").has_value());  // the parent's own environment is untouched
}

// The daemon's environment may hold the typed passphrase or the recovery
// key; the worker, which needs neither, starts without them.
TEST_F(FakeWorkerTest, TheWorkerStartsWithoutTheStorageSecrets) {
  for (const char* name : {"VORNA_STORAGE_PASSWORD", "VORNA_RECOVERY_KEY", "KELO_RECOVERY_KEY",
                           "KELO_STORAGE_PASSWORD", "VORNA_STORAGE_KEY_COMMAND"}) {
    _env.set(name, "secret value");
  }
  SentenceTransformersProvider provider("ok", "cpu");
  EXPECT_EQ(provider.dimension(), 4);
  ASSERT_EQ(state_lines("starts").size(), 1u);
  EXPECT_TRUE(state_lines("starts")[0].ends_with(" secrets=-")) << state_lines("starts")[0];
  EXPECT_EQ(env_get("VORNA_STORAGE_PASSWORD"), "secret value");  // the daemon's own stays
}

TEST_F(FakeWorkerTest, CacheServesRepeatsAndEvictsTheLeastRecentlyUsed) {
  _env.set("VORNA_EMBED_MAX_TEXT_CHARS", "10");
  SentenceTransformersProvider provider("ok", "cpu");
  for (int i = 1; i <= 128; ++i) provider.embed(fmt::format("A{}", i));
  EXPECT_EQ(requests().size(), 128u);
  EXPECT_EQ(provider.embed("A1"), fake_vector("A1"));  // a hit refreshes A1
  EXPECT_EQ(requests().size(), 128u);
  provider.embed("new text");  // evicts A2, the least recently used
  EXPECT_EQ(requests().size(), 129u);
  provider.embed("A1");
  EXPECT_EQ(requests().size(), 129u);
  provider.embed("A2");
  EXPECT_EQ(requests().size(), 130u);

  // The key is the clipped text: two texts alike in their first 10 characters share it.
  const auto first = provider.embed("0123456789-first");
  const auto second = provider.embed("0123456789-second");
  EXPECT_EQ(first, second);
  EXPECT_EQ(requests().back(), std::vector<std::string>{"0123456789"});
  EXPECT_EQ(requests().size(), 131u);
}

TEST_F(FakeWorkerTest, BatchesAreSentInChunksAndKeepTheirOrder) {
  struct Case {
    std::optional<std::string> max_batch;
    std::size_t texts;
    std::vector<std::size_t> request_sizes;
  };
  const Case cases[] = {
      {std::nullopt, 256, {256}},
      {std::nullopt, 257, {256, 1}},
      {std::nullopt, 513, {256, 256, 1}},
      {"2", 5, {2, 2, 1}},
      {"0", 3, {1, 1, 1}},
      {"-4", 2, {1, 1}},
      {"1", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("max_batch={} texts={}", c.max_batch.value_or("default"), c.texts));
    fs::remove(_state / "requests");
    ScopedEnv env;
    c.max_batch ? env.set("VORNA_EMBED_MAX_BATCH", *c.max_batch) : env.unset("VORNA_EMBED_MAX_BATCH");
    SentenceTransformersProvider provider("ok", "cpu");
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < c.texts; ++i) texts.push_back(fmt::format("text {}", i));
    const auto vectors = provider.embed_batch(texts);
    ASSERT_EQ(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(vectors[i], fake_vector(texts[i])) << i;
    std::vector<std::size_t> sizes;
    std::vector<std::string> sent;
    for (const auto& r : requests()) {
      sizes.push_back(r.size());
      sent.insert(sent.end(), r.begin(), r.end());
    }
    EXPECT_EQ(sizes, c.request_sizes);
    EXPECT_EQ(sent, texts);
  }
}

TEST_F(FakeWorkerTest, ClipsByCharactersAndNotesTheFirstClipOnce) {
  _env.set("VORNA_EMBED_MAX_TEXT_CHARS", "5");
  SentenceTransformersProvider provider("ok", "cpu");
  provider.embed("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");  // five 2-byte characters: sent whole
  EXPECT_EQ(log_count("Embed input clipped"), 0u);
  // One character more is cut, and then found in the cache under the cut text.
  provider.embed("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  provider.embed_batch({"abcdefgh", "ab", "abcdefghij"});
  EXPECT_EQ(requests(), (std::vector<std::vector<std::string>>{{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
                                                               {"abcde", "ab", "abcde"}}));
  ASSERT_EQ(log_count("Embed input clipped"), 1u);
  EXPECT_NE(std::find(log_lines().begin(), log_lines().end(),
                      "Embed input clipped to 5 chars/text: 1 text(s), 0.0 MB -> 0.0 MB (1x less). Output vectors "
                      "are UNCHANGED -- the model reads only its first ~256 tokens; the remainder was tokenised and "
                      "discarded. This is the S1480 memory fix."),
            log_lines().end());

  ScopedEnv no_clip;
  no_clip.set("VORNA_EMBED_MAX_TEXT_CHARS", "0");
  SentenceTransformersProvider unclipped("ok", "cpu");
  const std::string long_text(20000, 'z');
  unclipped.embed(long_text);
  EXPECT_EQ(requests().back(), std::vector<std::string>{long_text});
  EXPECT_EQ(log_count("Embed input clipped"), 1u);
}

TEST_F(FakeWorkerTest, WarnsOnceAboutOversizedCalls) {
  _env.set("VORNA_EMBED_MAX_TEXT_CHARS", "0");
  SentenceTransformersProvider provider("ok", "cpu");
  provider.embed_batch(std::vector<std::string>(1000, "t"));
  provider.embed(std::string(5000000, 'c'));
  EXPECT_EQ(log_count("OVERSIZED"), 0u);

  provider.embed(std::string(5000001, 'c'));
  ASSERT_EQ(log_count("OVERSIZED"), 1u);
  const auto lines = log_lines();
  const auto warning = *std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.starts_with("OVERSIZED"); });
  EXPECT_TRUE(warning.starts_with(
      "OVERSIZED EMBED REQUEST via embed: 1 texts, 5.0 MB of text (thresholds 1000 / 5.0 MB). This is the shape "
      "that drove the S1480 memory blow-up. Caller stack:\n"))
      << warning;
  provider.embed_batch(std::vector<std::string>(1001, "t"));
  EXPECT_EQ(log_count("OVERSIZED"), 1u);

  SentenceTransformersProvider second("ok", "cpu");
  second.embed_batch(std::vector<std::string>(1001, "t"));
  EXPECT_EQ(log_count("OVERSIZED EMBED REQUEST via embed_batch: 1001 texts, 0.0 MB of text"), 1u);
}

TEST_F(FakeWorkerTest, RestartsAWorkerThatDiedBetweenRequests) {
  SentenceTransformersProvider provider("ok", "cpu");
  provider.embed("first");
  const int pid = worker_pids().at(0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // dead, status left to the provider

  EXPECT_EQ(provider.embed("second"), fake_vector("second"));
  EXPECT_EQ(log_count("Embedding subprocess died (rc=-9) -- restarting"), 1u);
  EXPECT_EQ(log_count("broken"), 0u);
  EXPECT_EQ(worker_pids().size(), 2u);
}

TEST_F(FakeWorkerTest, RetriesARequestWhoseWorkerDiedOnIt) {
  SentenceTransformersProvider provider("die-at:2", "cpu");
  provider.embed("first");
  EXPECT_EQ(provider.embed_batch({"second", "third"}), (std::vector<Embedding>{fake_vector("second"),
                                                                              fake_vector("third")}));
  EXPECT_EQ(log_count("Embedding subprocess broken -- restarting"), 1u);
  EXPECT_EQ(worker_pids().size(), 2u);
  EXPECT_EQ(requests(), (std::vector<std::vector<std::string>>{{"first"}, {"second", "third"}}));
}

TEST_F(FakeWorkerTest, ReportsTheSecondAttemptsFailure) {
  SentenceTransformersProvider provider("die-every", "cpu");
  try {
    provider.embed("x");
    ADD_FAILURE() << "no error";
  } catch (const EmbeddingWorkerError& e) {
    EXPECT_EQ(std::string(e.what()), "Embedding subprocess EOF");
  }
  EXPECT_EQ(worker_pids().size(), 2u);
  EXPECT_EQ(log_count("Embedding subprocess broken -- restarting"), 1u);
  EXPECT_EQ(log_count("Embedding subprocess died"), 0u);
  // The provider is still usable: the next call starts afresh (found dead,
  // or found broken when the killed worker was not yet collected).
  EXPECT_THROW(provider.embed("x"), EmbeddingWorkerError);
  EXPECT_GE(worker_pids().size(), 3u);
}

TEST_F(FakeWorkerTest, AFailedStartReportsTheTailOfTheWorkersStderr) {
  struct Case {
    std::string mode;
    std::string message;
  };
  const std::string no_stderr = "Embedding subprocess failed to start and wrote no stderr";
  const Case cases[] = {
      {"fail-start:12",
       "Embedding subprocess failed to start; its stderr ends:\nstderr line 5\nstderr line 6\nstderr line 7\n"
       "stderr line 8\nstderr line 9\nstderr line 10\nstderr line 11\nstderr line 12"},
      {"fail-start:2", "Embedding subprocess failed to start; its stderr ends:\nstderr line 1\nstderr line 2"},
      {"fail-start:0", no_stderr},
      {"fail-start-blank", no_stderr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    _log.clear();
    SentenceTransformersProvider provider(c.mode, "cpu");
    for (int call = 0; call < 2; ++call) {
      try {
        call == 0 ? (void)provider.dimension() : (void)provider.embed("x");
        ADD_FAILURE() << "no error";
      } catch (const EmbeddingWorkerError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    // The second call found the failed worker exited and started afresh, once.
    EXPECT_EQ(log_count("Embedding subprocess died (rc=3) -- restarting"), 1u);
    EXPECT_EQ(log_count("Starting embedding subprocess"), 2u);
  }
}

// Without a log folder, the workers' logs leave nothing in the temporary
// folder: not after a worker that served, nor after one that failed, nor
// while a worker runs.
TEST_F(FakeWorkerTest, WorkersWithoutALogFolderLeaveNothingInTheTemporaryFolder) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  {
    SentenceTransformersProvider served("ok:4", "cpu");
    EXPECT_EQ(served.embed("x"), fake_vector("x", 4));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    SentenceTransformersProvider failed("fail-start:3", "cpu");
    EXPECT_THROW(failed.dimension(), EmbeddingWorkerError);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A daemon keeps its workers' logs in its runtime folder, one per worker
// slot without the process id; the temporary folder gets none of them.
TEST_F(FakeWorkerTest, AWorkerLogFolderTakesTheLogsInPlaceOfTheTemporaryFolder) {
  TempDir dir;
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path runtime = dir / "data" / "runtime";
  set_worker_log_dir(runtime);
  {
    SentenceTransformersProvider provider("fail-start:3", "cpu");
    EXPECT_THROW(provider.dimension(), EmbeddingWorkerError);
  }
  set_worker_log_dir({});
  EXPECT_EQ(read_file(runtime / "vorna_embed_worker.stderr.log"), "stderr line 1\nstderr line 2\nstderr line 3\n");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(FakeWorkerTest, BrokenFramesAreRetriedOnceThenReported) {
  struct Case {
    std::string mode;
    std::string message;
  };
  const Case cases[] = {
      {"short:6", "Embedding subprocess short read: 6 of 16 bytes"},
      {"short:0", "Embedding subprocess short read: 0 of 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    _log.clear();
    fs::remove(_state / "starts");
    SentenceTransformersProvider provider(c.mode, "cpu");
    try {
      provider.embed("x");
      ADD_FAILURE() << "no error";
    } catch (const EmbeddingWorkerError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(log_count("Embedding subprocess broken -- restarting"), 1u);
    EXPECT_EQ(worker_pids().size(), 2u);
  }
}

// A reply header is checked against the request and the model before the
// parent computes or allocates anything from it; one that fails is a
// protocol error and the worker is discarded, not asked again.
TEST_F(FakeWorkerTest, AHeaderThatDisagreesWithTheRequestIsAProtocolError) {
  struct Case {
    std::string header;
    std::string message;
  };
  const Case cases[] = {
      {R"({"rows": 2, "dim": 384, "bytes": 3000})", "Embedding subprocess returned rows=2 for a request of 1"},
      {R"({"rows": 1, "dim": 8, "bytes": 32})", "Embedding subprocess returned dim=8, expected 4"},
      {R"({"rows": 1, "dim": 4, "bytes": 3000000000})",
       "Embedding subprocess frame is inconsistent: rows=1 dim=4 bytes=3000000000 (expected 16)"},
      // Consistent in itself, but 2^60 bytes: nothing may be reserved for it.
      {R"({"rows": 72057594037927936, "dim": 4, "bytes": 1152921504606846976})",
       "Embedding subprocess returned rows=72057594037927936 for a request of 1"},
      // rows*dim*4 would overflow even a 128-bit product.
      {R"({"rows": 1, "dim": 9223372036854775807, "bytes": 4})",
       "Embedding subprocess returned dim=9223372036854775807, expected 4"},
      {R"({"rows": 1, "dim": 4, "bytes": -16})",
       "Embedding subprocess frame is inconsistent: rows=1 dim=4 bytes=-16 (expected 16)"},
      // No payload to a request for rows: a stuck worker, not an answer.
      {R"({"rows": 0, "dim": 4, "bytes": 0})", "Embedding subprocess returned no rows for a request of 1"},
      {R"({"ready": true})", "Embedding subprocess returned no rows for a request of 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    _log.clear();
    fs::remove(_state / "starts");
    SentenceTransformersProvider provider("header:" + c.header, "cpu");
    try {
      provider.embed("x");
      ADD_FAILURE() << "no error";
    } catch (const EmbeddingProtocolError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(log_count("broken"), 0u);
    EXPECT_EQ(worker_pids().size(), 1u);
    EXPECT_THROW(provider.embed("y"), EmbeddingProtocolError);
    EXPECT_EQ(worker_pids().size(), 2u);
  }
}

// A worker whose ready line cannot be read is not kept: kept, it would answer
// each request with the frame of the one before.
TEST_F(FakeWorkerTest, AnUnreadableReadyLineDiscardsTheWorker) {
  SentenceTransformersProvider provider("noisy-ready", "cpu");
  EXPECT_THROW(provider.embed("x"), EmbeddingProtocolError);
  EXPECT_EQ(worker_pids().size(), 1u);
  EXPECT_THROW(provider.embed("y"), EmbeddingProtocolError);
  EXPECT_EQ(worker_pids().size(), 2u);
  EXPECT_EQ(log_count("broken"), 0u);
}

TEST_F(FakeWorkerTest, AnUnreadableHeaderIsNotRetriedAndTheWorkerIsReplaced) {
  SentenceTransformersProvider provider("garbage-header", "cpu");
  EXPECT_THROW(provider.embed("x"), EmbeddingProtocolError);
  EXPECT_EQ(worker_pids().size(), 1u);
  EXPECT_EQ(log_count("broken"), 0u);
  // Its output can no longer be followed: the next request gets a new worker.
  EXPECT_THROW(provider.embed("y"), EmbeddingProtocolError);
  EXPECT_EQ(worker_pids().size(), 2u);
}

TEST_F(FakeWorkerTest, MissingWorkerProgramFailsEachCallAndStartsNothing) {
  _env.set("VORNA_EMBED_WORKER", (_state / "no-such-program").string());
  SentenceTransformersProvider provider("ok", "cpu");
  EXPECT_THROW(provider.embed("x"), vorna::ProcessError);
  EXPECT_THROW(provider.dimension(), vorna::ProcessError);
  EXPECT_EQ(log_count("died"), 0u);  // nothing was started, so nothing died
}

TEST_F(FakeWorkerTest, ConcurrentCallersEachGetTheirOwnVectors) {
  _env.set("VORNA_EMBED_MAX_BATCH", "3");
  for (const std::size_t workers : {1u, 3u}) {
    SCOPED_TRACE(fmt::format("workers={}", workers));
    fs::remove(_state / "starts");
    ScopedEnv env;
    env.set("VORNA_EMBED_WORKERS", std::to_string(workers));
    SentenceTransformersProvider provider("ok", "cpu");
    std::vector<std::string> failures;
    std::mutex failures_lock;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < 25; ++i) {
            // Shared texts race on the cache; own texts and batches do not.
            const std::string shared = fmt::format("shared {}", i % 5);
            const std::string own = fmt::format("thread {} text {}", t, i);
            const bool ok = provider.embed(shared) == fake_vector(shared) && provider.embed(own) == fake_vector(own) &&
                            provider.embed_batch({own, shared, own, shared, own}) ==
                                std::vector<Embedding>{fake_vector(own), fake_vector(shared), fake_vector(own),
                                                       fake_vector(shared), fake_vector(own)} &&
                            provider.dimension() == 4;
            if (!ok) {
              std::lock_guard guard(failures_lock);
              failures.push_back(own);
            }
          }
        });
      }
    }
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_GE(worker_pids().size(), 1u);
    EXPECT_LE(worker_pids().size(), workers);
  }
}

// Holds the worker that takes {"hold" + suffix} at the FIFO "gate" + suffix
// until release(); the FIFO is made on first use.
class HeldWorker {
 public:
  // `more`: texts sent after the held one in the same request.
  HeldWorker(SentenceTransformersProvider& provider, const fs::path& state, const std::string& suffix = "",
             std::vector<std::string> more = {})
      : _gate(state / ("gate" + suffix)) {
    if (!fs::exists(_gate)) {
      EXPECT_EQ(::mkfifo(_gate.c_str(), 0600), 0);
    }
    more.insert(more.begin(), "hold" + suffix);
    _holder = std::jthread([&provider, this, texts = std::move(more)] { _vectors = provider.embed_batch(texts); });
    _writer = ::open(_gate.c_str(), O_WRONLY);  // returns once the worker waits at the gate
    EXPECT_GE(_writer, 0);
  }
  ~HeldWorker() { release(); }
  // Lets the worker answer; returns the held caller's vectors.
  std::vector<Embedding> release() {
    if (_writer >= 0) ::close(_writer);
    _writer = -1;
    if (_holder.joinable()) _holder.join();
    return _vectors;
  }

 private:
  fs::path _gate;
  int _writer = -1;
  std::vector<Embedding> _vectors;
  std::jthread _holder;
};

// `call`'s result, which must come while `held` still holds its worker: a
// call that waits for that worker fails the test after 20 s, once the worker
// was let go.
template <class F>
auto without_waiting_for(HeldWorker& held, F call) -> decltype(call()) {
  auto future = std::async(std::launch::async, std::move(call));
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited for the held worker";
    held.release();
  }
  return future.get();
}

// Callers that come while every worker is busy are carried to a worker in
// one request once one is free, each getting its own vectors. A shared
// request that fails is served one caller at a time, so only the caller
// whose text breaks the worker sees a failure, the one it sees alone.
TEST_F(FakeWorkerTest, CallersThatWaitTogetherShareOneRequest) {
  for (const std::size_t workers : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("workers={}", workers));
    fs::remove(_state / "requests");
    ScopedEnv env;
    env.set("VORNA_EMBED_WORKERS", std::to_string(workers));
    SentenceTransformersProvider provider("ok", "cpu");
    ASSERT_EQ(provider.dimension(), 4);

    struct Outcome {
      std::vector<Embedding> vectors;
      std::string error;
    };
    // Holds every worker on a request, lets every caller queue behind them,
    // then lets them go; one outcome per caller.
    auto round = [&](const std::vector<std::vector<std::string>>& callers) {
      std::vector<Outcome> outcomes(callers.size());
      std::vector<std::unique_ptr<HeldWorker>> held;
      for (std::size_t w = 0; w < workers; ++w) {
        held.push_back(std::make_unique<HeldWorker>(provider, _state.path(), w == 0 ? "" : fmt::format("-{}", w)));
      }
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < callers.size(); ++i) {
        threads.emplace_back([&, i] {
          try {
            // One text goes as a single embed, except "f", a batch of one.
            outcomes[i].vectors = callers[i].size() == 1 && callers[i][0] != "f"
                                      ? std::vector<Embedding>{provider.embed(callers[i][0])}
                                      : provider.embed_batch(callers[i]);
          } catch (const EmbeddingWorkerError& e) {
            outcomes[i].error = e.what();
          }
        });
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (provider.waiting_callers() < callers.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(provider.waiting_callers(), callers.size());
      held.clear();  // the first worker let go carries them all
      threads.clear();
      return outcomes;
    };

    const std::vector<std::vector<std::string>> callers{{"a"}, {"b", "c"}, {"d"}};
    const auto outcomes = round(callers);
    for (std::size_t i = 0; i < callers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(outcomes[i].error, "");
      ASSERT_EQ(outcomes[i].vectors.size(), callers[i].size());
      for (std::size_t k = 0; k < callers[i].size(); ++k) {
        EXPECT_EQ(outcomes[i].vectors[k], fake_vector(callers[i][k]));
      }
    }
    auto sent = requests();
    ASSERT_EQ(sent.size(), workers + 1);
    EXPECT_EQ(sent[0], std::vector<std::string>{"hold"});
    auto together = sent[workers];
    std::sort(together.begin(), together.end());
    EXPECT_EQ(together, (std::vector<std::string>{"a", "b", "c", "d"}));
    const auto b = std::find(sent[workers].begin(), sent[workers].end(), "b");
    ASSERT_NE(b + 1, sent[workers].end());
    EXPECT_EQ(*(b + 1), "c");  // a caller's texts stay together and in order

    fs::remove(_state / "requests");
    const std::vector<std::vector<std::string>> with_poison{{"e"}, {"poison"}, {"f"}, {"g", "h"}};
    const auto mixed = round(with_poison);
    std::string alone;
    try {
      provider.embed("poison");
    } catch (const EmbeddingWorkerError& e) {
      alone = e.what();
    }
    EXPECT_NE(alone, "");
    for (std::size_t i = 0; i < with_poison.size(); ++i) {
      SCOPED_TRACE(i);
      if (with_poison[i][0] == "poison") {
        EXPECT_EQ(mixed[i].error, alone);
        EXPECT_TRUE(mixed[i].vectors.empty());
        continue;
      }
      EXPECT_EQ(mixed[i].error, "");
      ASSERT_EQ(mixed[i].vectors.size(), with_poison[i].size());
      for (std::size_t k = 0; k < with_poison[i].size(); ++k) {
        EXPECT_EQ(mixed[i].vectors[k], fake_vector(with_poison[i][k]));
      }
    }
    sent = requests();
    ASSERT_GE(sent.size(), workers + 1);
    EXPECT_EQ(sent[workers].size(), 5u);  // the shared request came first
  }
}

// A caller whose texts another caller carries waits for that exchange and
// sends nothing of its own, even when a worker falls idle meanwhile.
TEST_F(FakeWorkerTest, ACallerCarriedByAnotherSendsNothingWhileItWaits) {
  _env.set("VORNA_EMBED_WORKERS", "2");
  SentenceTransformersProvider provider("ok", "cpu");
  ASSERT_EQ(provider.dimension(), 4);
  const fs::path shared_gate = _state / "gate-2";
  ASSERT_EQ(::mkfifo(shared_gate.c_str(), 0600), 0);
  auto first = std::make_unique<HeldWorker>(provider, _state.path());
  auto second = std::make_unique<HeldWorker>(provider, _state.path(), "-1");
  std::vector<Embedding> held_texts;
  std::vector<Embedding> plain_texts;
  {
    std::jthread held_caller([&] { held_texts = provider.embed_batch({"hold-2"}); });
    std::jthread plain_caller([&] { plain_texts = provider.embed_batch({"x"}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (provider.waiting_callers() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(provider.waiting_callers(), 2u);
    first.reset();  // one caller carries both texts to the first worker
    const int gate = ::open(shared_gate.c_str(), O_WRONLY);  // returns once that request waits at the gate
    EXPECT_GE(gate, 0);
    second.reset();  // the second worker falls idle and the carried caller wakes
    // A carried caller that sent something would do so at once; give it time.
    const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (state_lines("requests").size() == 3 && std::chrono::steady_clock::now() < grace) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (gate >= 0) ::close(gate);
  }
  EXPECT_EQ(held_texts, std::vector<Embedding>{fake_vector("hold-2")});
  EXPECT_EQ(plain_texts, std::vector<Embedding>{fake_vector("x")});
  auto sent = requests();
  ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(sent);
  std::sort(sent[2].begin(), sent[2].end());
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"hold"}, {"hold-1"}, {"hold-2", "x"}}));
}

TEST_F(FakeWorkerTest, ACallerFindingAWorkerBusyIsServedByAnotherStartedOnlyThen) {
  _env.set("VORNA_EMBED_WORKERS", "3");
  SentenceTransformersProvider provider("ok", "cpu");
  EXPECT_EQ(provider.embed("a"), fake_vector("a"));
  EXPECT_EQ(provider.embed_batch({"b", "c"}), (std::vector<Embedding>{fake_vector("b"), fake_vector("c")}));
  EXPECT_EQ(worker_pids().size(), 1u);  // callers one after another need one worker

  {
    HeldWorker held(provider, _state.path());
    EXPECT_EQ(without_waiting_for(held, [&] { return provider.embed("d"); }), fake_vector("d"));
    EXPECT_EQ(worker_pids().size(), 2u);
    // The second worker, now running and idle, serves the next caller too.
    EXPECT_EQ(without_waiting_for(held, [&] { return provider.embed_batch({"e"}); }),
              std::vector<Embedding>{fake_vector("e")});
    EXPECT_EQ(worker_pids().size(), 2u);
    EXPECT_EQ(held.release(), std::vector<Embedding>{fake_vector("hold")});
  }
  EXPECT_EQ(requests(), (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}, {"hold"}, {"d"}, {"e"}}));

  const auto pids = worker_pids();
  provider.shutdown();
  for (const int pid : pids) EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid))) << pid;  // ended and collected
  EXPECT_EQ(provider.embed("f"), fake_vector("f"));
  EXPECT_EQ(worker_pids().size(), 3u);
}

// Workers that encode at once share the cores: a request sent while other
// workers are busy carries its share ("threads": the cores over the busy
// workers, at least 1), and one sent while no other worker is busy carries
// none, so that its worker encodes on every core.
TEST_F(FakeWorkerTest, ARequestBesideBusyWorkersCarriesItsShareOfTheCores) {
  _env.set("VORNA_EMBED_WORKERS", "3");
  const auto cores = static_cast<int>(usable_cores());
  SentenceTransformersProvider provider("ok", "cpu");
  EXPECT_EQ(provider.embed("a"), fake_vector("a"));
  {
    HeldWorker first(provider, _state.path());
    HeldWorker second(provider, _state.path(), "-1");
    EXPECT_EQ(without_waiting_for(first, [&] { return provider.embed_batch({"b", "c"}); }),
              (std::vector<Embedding>{fake_vector("b"), fake_vector("c")}));
  }
  EXPECT_EQ(provider.embed("d"), fake_vector("d"));
  EXPECT_EQ(requests(), (std::vector<std::vector<std::string>>{{"a"}, {"hold"}, {"hold-1"}, {"b", "c"}, {"d"}}));
  EXPECT_EQ(state_lines("threads"), (std::vector<std::string>{"0", "0", std::to_string(std::max(1, cores / 2)),
                                                              std::to_string(std::max(1, cores / 3)), "0"}));
}

// Beside enough exchanges of a few texts, callers whose texts do not fill
// a pass wait for one of those exchanges to end, and its worker then
// carries them, on a thread for each pass's worth of texts; texts that
// fill a pass start at once, as one exchange also when they come from
// callers that waited together, and so does any caller beside fewer short
// exchanges or beside long ones (a bulk embedding is never waited for).
TEST_F(FakeWorkerTest, CallersBesideShortExchangesWaitToBeEncodedTogether) {
  const std::size_t beside =
      std::max(SentenceTransformersProvider::SHORT_EXCHANGES_BESIDE,
               std::max<std::size_t>(1, usable_cores()) / SentenceTransformersProvider::SHORT_EXCHANGE_CORES);
  const std::vector<std::string> long_tail(SentenceTransformersProvider::SHORT_EXCHANGE_TEXTS, "tail");
  struct Case {
    const char* name;
    std::size_t short_held;
    std::size_t long_held;
    std::vector<std::vector<std::string>> callers;
    bool wait;
  };
  const std::size_t pass = SentenceTransformersProvider::QUERY_PASS_TEXTS;
  ASSERT_GE(pass, 2u);
  std::vector<std::string> fewer_than_a_pass;
  std::vector<std::vector<std::string>> one_text_each;
  for (std::size_t i = 0; i < pass; ++i) {
    if (i + 1 < pass) fewer_than_a_pass.push_back(fmt::format("few-{}", i));
    one_text_each.push_back({fmt::format("one-{}", i)});
  }
  const std::vector<Case> cases = {
      {"fewer texts than a pass beside enough short exchanges", beside, 0, {fewer_than_a_pass}, true},
      {"callers whose texts together fill a pass, beside enough short exchanges", beside, 0, one_text_each, false},
      {"a pass's texts beside enough short exchanges", beside, 0, {{"p", "q", "r", "s"}}, false},
      {"a few texts beside one short exchange fewer", beside - 1, 0, {{"a"}}, false},
      {"a few texts beside long exchanges", 0, beside, {{"a"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(_state / "requests");
    fs::remove(_state / "threads");
    ScopedEnv env;
    env.set("VORNA_EMBED_WORKERS", std::to_string(c.short_held + c.long_held + 2));
    SentenceTransformersProvider provider("ok", "cpu");
    ASSERT_EQ(provider.dimension(), 4);
    std::vector<std::unique_ptr<HeldWorker>> held;
    for (std::size_t i = 0; i < c.short_held + c.long_held; ++i) {
      held.push_back(std::make_unique<HeldWorker>(provider, _state.path(), fmt::format("-{}", i),
                                                  i < c.short_held ? std::vector<std::string>{} : long_tail));
    }
    std::vector<std::vector<Embedding>> got(c.callers.size());
    auto call_all = [&] {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < c.callers.size(); ++i) {
        threads.emplace_back([&, i] { got[i] = provider.embed_batch(c.callers[i]); });
      }
      if (c.wait) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (provider.waiting_callers() < c.callers.size() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(provider.waiting_callers(), c.callers.size());
        held.front()->release();  // the next worker free carries every waiting caller
      }
      threads.clear();
      return true;
    };
    if (c.wait) {
      call_all();
    } else {
      without_waiting_for(*held.front(), call_all);
    }
    for (std::size_t i = 0; i < c.callers.size(); ++i) {
      std::vector<Embedding> want;
      for (const std::string& text : c.callers[i]) want.push_back(fake_vector(text));
      EXPECT_EQ(got[i], want) << i;
    }
    held.clear();
    const auto sent = requests();
    const auto threads = state_lines("threads");
    ASSERT_EQ(sent.size(), threads.size());
    std::vector<std::string> texts;
    for (const auto& caller : c.callers) texts.insert(texts.end(), caller.begin(), caller.end());
    std::sort(texts.begin(), texts.end());
    bool found = false;
    for (std::size_t r = 0; r < sent.size(); ++r) {
      std::vector<std::string> request = sent[r];
      std::sort(request.begin(), request.end());
      if (request != texts) continue;
      found = true;
      // Callers that waited together go as one pass on one thread, not a
      // thread each.
      if (c.callers.size() > 1 && texts.size() <= pass) {
        EXPECT_EQ(threads[r], "1");
      }
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(sent);
  }
}

TEST_F(FakeWorkerTest, AWorkerThatDiedIsRestartedWhileTheOtherKeepsServing) {
  _env.set("VORNA_EMBED_WORKERS", "2");
  SentenceTransformersProvider provider("ok", "cpu");
  provider.embed("first");
  HeldWorker held(provider, _state.path());
  without_waiting_for(held, [&] { return provider.embed("second"); });
  ASSERT_EQ(worker_pids().size(), 2u);
  const int busy = worker_pids()[0];
  const int idle = worker_pids()[1];
  ASSERT_EQ(::kill(idle, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(idle), &info, WEXITED | WNOWAIT), 0);

  EXPECT_EQ(without_waiting_for(held, [&] { return provider.embed("third"); }), fake_vector("third"));
  EXPECT_EQ(log_count("Embedding subprocess died (rc=-9) -- restarting"), 1u);
  EXPECT_EQ(worker_pids().size(), 3u);
  EXPECT_EQ(held.release(), std::vector<Embedding>{fake_vector("hold")});
  EXPECT_EQ(::kill(busy, 0), 0);  // the held worker was not touched
  EXPECT_EQ(provider.embed("fourth"), fake_vector("fourth"));
  EXPECT_EQ(worker_pids().size(), 3u);
  EXPECT_EQ(log_count("broken"), 0u);
}

TEST_F(FakeWorkerTest, ShutdownStopsTheWorkerAndTheNextRequestStartsAnother) {
  SentenceTransformersProvider provider("ok", "cpu");
  provider.shutdown();  // no worker yet: nothing to do
  provider.embed("a");
  const int first = worker_pids().at(0);
  provider.shutdown();
  provider.shutdown();
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", first)));  // ended and collected
  EXPECT_EQ(provider.embed_batch({"b"}), std::vector<Embedding>{fake_vector("b")});
  EXPECT_EQ(worker_pids().size(), 2u);
  EXPECT_EQ(provider.dimension(), 4);
}

TEST_F(FakeWorkerTest, AWorkerThatIgnoresShutdownIsTerminated) {
  SentenceTransformersProvider provider("ignore-shutdown", "cpu");
  provider.embed("a");
  const int first = worker_pids().at(0);
  provider.shutdown();  // waits the 5 s grace period
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", first)));
  EXPECT_EQ(provider.embed("b"), fake_vector("b"));
  EXPECT_EQ(worker_pids().size(), 2u);
}

// ---- Memory ceiling ------------------------------------------------------------------------

// A probe that reports made-up sizes: `sizes[i]` for the i-th member of the tree.
class FakeProbe : public ProcessMemoryProbe {
 public:
  std::vector<std::int64_t> sizes;
  int failing_member = -1;  // this member's size cannot be read (once)
  mutable int listings = 0;

  ProcessHandle handle(int pid) const override { return ProcessHandle{pid, 1}; }
  bool is_running(const ProcessHandle&) const override { return true; }
  std::int64_t rss_bytes(const ProcessHandle& process) const override {
    const int member = process.pid < 0 ? -process.pid : 0;
    if (member == failing_member) {
      const_cast<FakeProbe*>(this)->failing_member = -1;
      throw ProcessProbeError("ended");
    }
    return sizes.at(static_cast<std::size_t>(member));
  }
  std::vector<ProcessHandle> descendants(const ProcessHandle&) const override {
    ++listings;
    std::vector<ProcessHandle> out;
    for (std::size_t i = 1; i < sizes.size(); ++i) out.push_back(ProcessHandle{-static_cast<int>(i), 1});
    return out;
  }
};

constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

TEST_F(FakeWorkerTest, RecyclesAtTheCeilingAndHandsTheReplyOver) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
    bool recycles;
    std::string warning;
  };
  const Case cases[] = {
      {"below", {2 * kGiB, kGiB - 1}, false, ""},
      {"equal", {2 * kGiB, kGiB}, true,
       "Embedding subprocess RSS 3.00GB exceeded the 3.00GB ceiling -- recycling (recycle #1). Set "
       "VORNA_EMBED_WORKER_RSS_MAX_MB to change the ceiling; 0 disables. The worker is stateless between "
       "requests, so this costs a model reload and nothing else."},
      {"above", {3 * kGiB + kGiB / 2}, true,
       "Embedding subprocess RSS 3.50GB exceeded the 3.00GB ceiling -- recycling (recycle #1). Set "
       "VORNA_EMBED_WORKER_RSS_MAX_MB to change the ceiling; 0 disables. The worker is stateless between "
       "requests, so this costs a model reload and nothing else."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _log.clear();
    fs::remove(_state / "starts");
    auto probe = std::make_shared<FakeProbe>();
    probe->sizes = c.sizes;
    SentenceTransformersProvider provider("ok", "cpu");
    provider.use_memory_probe(probe);
    EXPECT_EQ(provider.embed("a"), fake_vector("a"));
    EXPECT_EQ(provider.recycle_count(), c.recycles ? 1 : 0);
    EXPECT_EQ(provider.rss_last_source(), "process_rss");
    EXPECT_EQ(log_count("Embedding worker memory ceiling ACTIVE: "), 1u);
    if (c.recycles) {
      EXPECT_EQ(log_count(c.warning), 1u);
    }
    provider.embed("b");
    EXPECT_EQ(worker_pids().size(), c.recycles ? 2u : 1u);
    EXPECT_EQ(log_count("Embedding worker memory ceiling ACTIVE: "), 1u);  // once per provider
  }
}

// A probe that gives each worker process the size its test set for it: the
// i-th process it is asked about has sizes[i] (or the last size), and no
// descendants. Sizes may change between calls.
class PerWorkerProbe : public ProcessMemoryProbe {
 public:
  void set_sizes(std::vector<std::int64_t> sizes) {
    std::lock_guard guard(_lock);
    _sizes = std::move(sizes);
  }
  ProcessHandle handle(int pid) const override { return ProcessHandle{pid, 1}; }
  bool is_running(const ProcessHandle&) const override { return true; }
  std::int64_t rss_bytes(const ProcessHandle& process) const override {
    std::lock_guard guard(_lock);
    auto it = std::find(_seen.begin(), _seen.end(), process.pid);
    if (it == _seen.end()) it = _seen.insert(_seen.end(), process.pid);
    const auto index = static_cast<std::size_t>(it - _seen.begin());
    return _sizes.at(std::min(index, _sizes.size() - 1));
  }
  std::vector<ProcessHandle> descendants(const ProcessHandle&) const override { return {}; }

 private:
  mutable std::mutex _lock;
  std::vector<std::int64_t> _sizes;
  mutable std::vector<int> _seen;
};

TEST_F(FakeWorkerTest, EachWorkerIsHeldToTheCeilingOnItsOwn) {
  _env.set("VORNA_EMBED_WORKERS", "2");
  auto probe = std::make_shared<PerWorkerProbe>();
  // Two workers of 2 GiB: together above the 3 GiB ceiling, each below it.
  probe->set_sizes({2 * kGiB, 2 * kGiB});
  SentenceTransformersProvider provider("ok", "cpu");
  provider.use_memory_probe(probe);
  auto use_both = [&](const std::string& tag) {
    HeldWorker held(provider, _state.path());
    EXPECT_EQ(without_waiting_for(held, [&] { return provider.embed(tag); }), fake_vector(tag));
    held.release();
  };
  provider.embed("a");
  use_both("b");
  ASSERT_EQ(worker_pids().size(), 2u);
  EXPECT_EQ(provider.recycle_count(), 0);

  // Both grow to the ceiling: each is recycled after its own next exchange.
  probe->set_sizes({3 * kGiB});
  use_both("c");
  EXPECT_EQ(provider.recycle_count(), 2);
  EXPECT_EQ(log_count("exceeded the 3.00GB ceiling -- recycling (recycle #1)"), 1u);
  EXPECT_EQ(log_count("exceeded the 3.00GB ceiling -- recycling (recycle #2)"), 1u);
  for (const int pid : worker_pids()) EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid))) << pid;
  probe->set_sizes({kGiB});
  provider.embed("d");
  EXPECT_EQ(worker_pids().size(), 3u);
  EXPECT_EQ(log_count("Embedding worker memory ceiling ACTIVE: "), 1u);  // once per provider
}

TEST_F(FakeWorkerTest, AMemberThatCannotBeReadIsLeftOutAndTheTreeListedAgain) {
  auto probe = std::make_shared<FakeProbe>();
  probe->sizes = {kGiB, 2 * kGiB, kGiB};
  probe->failing_member = 1;
  SentenceTransformersProvider provider("ok", "cpu");
  provider.use_memory_probe(probe);
  provider.embed("a");  // 1 + 1 GiB counted: below the ceiling
  EXPECT_EQ(provider.recycle_count(), 0);
  EXPECT_EQ(probe->listings, 1);
  provider.embed("b");  // listed afresh; 4 GiB now
  EXPECT_EQ(probe->listings, 2);
  EXPECT_EQ(provider.recycle_count(), 1);
  provider.embed("c");  // a new worker: listed again
  EXPECT_EQ(probe->listings, 3);
}

TEST_F(FakeWorkerTest, WithoutAProbeTheCeilingIsInactiveAndSaysSo) {
  SentenceTransformersProvider provider("ok", "cpu");
  provider.use_memory_probe(nullptr);
  for (const char* text : {"a", "b", "c"}) provider.embed(text);
  EXPECT_EQ(log_count("Embedding worker RSS is UNMEASURABLE (no process memory probe) -- the S1480 memory ceiling "
                      "is INACTIVE for this process. The worker can grow without bound. Check 1 in this state."),
            1u);
  EXPECT_EQ(log_count("UNMEASURABLE"), 1u);
  EXPECT_EQ(provider.rss_last_source(), "unmeasured");
  EXPECT_EQ(provider.recycle_count(), 0);
}

TEST_F(FakeWorkerTest, ACeilingOfZeroOrBelowMeasuresNothing) {
  for (const char* value : {"0", "-5"}) {
    SCOPED_TRACE(value);
    _log.clear();
    ScopedEnv env;
    env.set("VORNA_EMBED_WORKER_RSS_MAX_MB", value);
    auto probe = std::make_shared<FakeProbe>();
    probe->sizes = {100 * kGiB};
    SentenceTransformersProvider provider("ok", "cpu");
    provider.use_memory_probe(probe);
    provider.embed("a");
    EXPECT_EQ(probe->listings, 0);
    EXPECT_EQ(provider.rss_last_source(), std::nullopt);
    EXPECT_EQ(provider.recycle_count(), 0);
    EXPECT_EQ(log_count("ceiling"), 0u);
  }
}

TEST_F(FakeWorkerTest, TheRealProbeCountsTheWorkersDescendants) {
  // The stand-in worker alone stays below 400 MiB, even in an address-
  // sanitizer build, whose instrumented executable is itself near 300 MiB
  // resident; with a child holding 512 MiB its tree is above.
  _env.set("VORNA_EMBED_WORKER_RSS_MAX_MB", "400");
  {
    SentenceTransformersProvider lean("ok", "cpu");
    lean.embed("a");
    EXPECT_EQ(lean.rss_last_source(), "process_rss");
    EXPECT_EQ(lean.recycle_count(), 0);
  }
  SentenceTransformersProvider heavy("child:512", "cpu");
  EXPECT_EQ(heavy.embed("a"), fake_vector("a"));
  EXPECT_EQ(heavy.recycle_count(), 1);
}

// What the real probe reads of a process, set against the kernel's own
// lines read here another way: a process whose name holds blanks and
// parentheses, a handle of the same pid but another start (a reused pid),
// and the process once it ended.
TEST(ProcMemoryProbeTest, ReadsAProcessAsTheKernelListsItAndSeesItEnd) {
  const auto fields_after_name = [](int pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    std::string field;
    for (char c : line.substr(line.rfind(')') + 2) + " ") {
      if (c != ' ') {
        field += c;
      } else if (!field.empty()) {
        fields.push_back(std::move(field));
        field.clear();
      }
    }
    return fields;  // fields[0] is the state, [1] the parent, [19] the start
  };
  const auto pages_resident = [](int pid) {
    std::ifstream in(fmt::format("/proc/{}/statm", pid));
    std::int64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
  };
  const auto probe = proc_memory_probe();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "a) b (c)", 0, 0, 0);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  const ProcessHandle handle = probe->handle(child);
  const auto fields = fields_after_name(child);
  ASSERT_GE(fields.size(), 20u);
  EXPECT_EQ(handle.pid, child);
  EXPECT_EQ(handle.start_ticks, std::stoull(fields[19]));
  EXPECT_TRUE(probe->is_running(handle));
  EXPECT_FALSE(probe->is_running(ProcessHandle{child, handle.start_ticks + 1}));
  EXPECT_EQ(probe->rss_bytes(handle), pages_resident(child));  // it sleeps: its memory stays
  EXPECT_GT(probe->rss_bytes(handle), 0);
  const ProcessHandle self = probe->handle(::getpid());
  EXPECT_EQ(self.start_ticks, std::stoull(fields_after_name(::getpid())[19]));
  const auto children = probe->descendants(self);
  EXPECT_EQ(std::count_if(children.begin(), children.end(),
                          [&](const ProcessHandle& c) { return c.pid == child && c.start_ticks == handle.start_ticks; }),
            1);

  ::kill(child, SIGKILL);
  // Ended but not yet reaped, it is listed as a zombie: not running.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(fields_after_name(child).at(0), "Z");
  EXPECT_FALSE(probe->is_running(handle));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(probe->is_running(handle));
  EXPECT_THROW(probe->rss_bytes(handle), ProcessProbeError);
  EXPECT_THROW(probe->handle(child), ProcessProbeError);
  EXPECT_THROW(probe->descendants(handle), ProcessProbeError);
}

// ---- The real worker program ----------------------------------------------------------

TEST(RealEmbedWorkerTest, AModelMissingOfflineFailsTheStartWithTheWorkersOwnError) {
  TempDir cache;
  ScopedEnv env;
  env.set("VORNA_EMBED_WORKER", vorna::testing::built(VORNA_EMBED_WORKER_PROGRAM))
      .set("HUGGINGFACE_HUB_CACHE", cache.path().string())
      .set("HF_HUB_OFFLINE", "1");
  SentenceTransformersProvider provider("org/not-cached-model", "cpu");
  try {
    provider.dimension();
    ADD_FAILURE() << "no error";
  } catch (const EmbeddingWorkerError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with("Embedding subprocess failed to start; its stderr ends:\n")) << message;
    EXPECT_NE(message.find("vorna-embed-worker: error: "), std::string::npos) << message;
  }
}

TEST(RealEmbedWorkerTest, EmbedsWithAFixtureModelAsTheRuntimeDoesInProcess) {
  const std::vector<std::string> texts{"hello world", "the quick brown fox\njumps", "caf\xc3\xa9 na\xc3\xafve",
                                       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", ""};
  const testing::Fixture fixture("sentence", Json::array({"hello world"}), "test-org/tiny-sentence");
  ScopedEnv env;
  env.set("VORNA_EMBED_WORKER", vorna::testing::built(VORNA_EMBED_WORKER_PROGRAM))
      .set("HUGGINGFACE_HUB_CACHE", fixture.hub.string())
      .unset("HF_HUB_OFFLINE")
      .unset("VORNA_EMBED_MAX_BATCH")
      .unset("VORNA_EMBED_MAX_TEXT_CHARS");
  const auto model = SentenceModel::load_dir(fixture.snapshot);
  const auto expected = model->encode(texts, true);
  const auto raw = model->encode({texts[0]}, false);

  SentenceTransformersProvider provider("test-org/tiny-sentence", "cpu");
  EXPECT_EQ(provider.dimension(), model->dimension());
  const auto batch = provider.embed_batch(texts);
  ASSERT_EQ(batch.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(batch[i].size(), expected[i].size());
    // A text alone and in a padded batch differ only by rounding.
    const auto single = provider.embed(texts[i]);
    ASSERT_EQ(single.size(), expected[i].size());
    for (std::size_t j = 0; j < batch[i].size(); ++j) {
      EXPECT_NEAR(batch[i][j], expected[i][j], 1e-5);
      EXPECT_NEAR(single[j], expected[i][j], 1e-5);
    }
  }
  SentenceTransformersProvider unnormalized("test-org/tiny-sentence", "cpu", /*normalize=*/false);
  const auto plain = unnormalized.embed(texts[0]);
  for (std::size_t j = 0; j < plain.size(); ++j) EXPECT_NEAR(plain[j], raw[0][j], 1e-4 * (1 + std::fabs(raw[0][j])));
}

// ---- The worker's request loop ----------------------------------------------------------

struct Frame {
  Json header;
  std::vector<float> payload;
};

// Runs the loop over `input` with an encoder that records its calls, and
// reads back every frame written.
std::vector<Frame> serve(const std::string& input, std::vector<std::pair<std::vector<std::string>, bool>>* calls,
                         std::vector<int>* threads = nullptr) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::tmpfile(), &std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
  std::fwrite(input.data(), 1, input.size(), in.get());
  std::rewind(in.get());
  serve_embed_requests(in.get(), out.get(), [calls, threads](const std::vector<std::string>& texts, bool normalize,
                                                             int given) {
    calls->emplace_back(texts, normalize);
    if (threads != nullptr) threads->push_back(given);
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < texts.size(); ++i) rows.push_back({static_cast<float>(i), 0.5f, -1.0f});
    return rows;
  });
  std::rewind(out.get());
  std::vector<Frame> frames;
  char line[4096];
  while (std::fgets(line, sizeof line, out.get()) != nullptr) {
    Frame f{json_parse(line), {}};
    f.payload.resize(f.header["bytes"].get<std::size_t>() / sizeof(float));
    EXPECT_EQ(std::fread(f.payload.data(), sizeof(float), f.payload.size(), out.get()), f.payload.size());
    frames.push_back(std::move(f));
  }
  return frames;
}

TEST(EmbedWorkerLoopTest, AnswersEmbedRequestsWithFramesAndSkipsTheRest) {
  std::vector<std::pair<std::vector<std::string>, bool>> calls;
  const auto frames = serve(
      "\n   \n"
      "{\"cmd\": \"embed\", \"text\": \"a\\nb\\u00e9\\ud83d\\ude00\"}\n"
      "{\"cmd\": \"unknown\", \"text\": \"x\"}\n"
      "{\"text\": \"no command\"}\n"
      "  {\"cmd\": \"embed_batch\", \"texts\": [\"one\"], \"normalize\": false}  \r\n"
      "{\"cmd\": \"embed_batch\", \"texts\": [\"p\", \"q\", \"r\"], \"normalize\": true}\n"
      "{\"cmd\": \"shutdown\"}\n"
      "{\"cmd\": \"embed\", \"text\": \"after shutdown\"}\n",
      &calls);
  using Calls = std::vector<std::pair<std::vector<std::string>, bool>>;
  EXPECT_EQ(calls, (Calls{{{"a\nb\xc3\xa9\xf0\x9f\x98\x80"}, true}, {{"one"}, false}, {{"p", "q", "r"}, true}}));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(json_dump(frames[0].header), "{\"rows\": 1, \"dim\": 3, \"bytes\": 12}");
  EXPECT_EQ(frames[0].payload, (std::vector<float>{0.0f, 0.5f, -1.0f}));
  EXPECT_EQ(json_dump(frames[1].header), "{\"rows\": 1, \"dim\": 3, \"bytes\": 12}");
  EXPECT_EQ(json_dump(frames[2].header), "{\"rows\": 3, \"dim\": 3, \"bytes\": 36}");
  EXPECT_EQ(frames[2].payload, (std::vector<float>{0, 0.5f, -1, 1, 0.5f, -1, 2, 0.5f, -1}));
}

// A request's "threads" reaches the encoder when it is a positive integer;
// any other value, or none, leaves the runtime's own count (0).
TEST(EmbedWorkerLoopTest, PassesARequestsThreadCountToTheEncoder) {
  const struct {
    const char* member;
    int threads;
  } cases[] = {
      {"", 0},
      {", \"threads\": 1", 1},
      {", \"threads\": 3", 3},
      {", \"threads\": 0", 0},
      {", \"threads\": -2", 0},
      {", \"threads\": 2.5", 0},
      {", \"threads\": \"4\"", 0},
      {", \"threads\": null", 0},
      {", \"threads\": 18446744073709551615", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    for (const char* request : {"{\"cmd\": \"embed\", \"text\": \"a\"", "{\"cmd\": \"embed_batch\", \"texts\": [\"a\", \"b\"]"}) {
      std::vector<std::pair<std::vector<std::string>, bool>> calls;
      std::vector<int> threads;
      const auto frames = serve(std::string(request) + c.member + "}\n", &calls, &threads);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(threads, std::vector<int>{c.threads});
    }
  }
}

TEST(EmbedWorkerLoopTest, StopsAtTheFirstUnreadableRequestWithoutAReply) {
  const char* bad[] = {
      "not json\n",
      "[1, 2]\n",
      "{\"cmd\": \"embed\"}\n",
      "{\"cmd\": \"embed\", \"text\": 5}\n",
      "{\"cmd\": \"embed_batch\"}\n",
      "{\"cmd\": \"embed_batch\", \"texts\": \"abc\"}\n",
      "{\"cmd\": \"embed\", \"text\": \"\xff\"}\n",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    std::vector<std::pair<std::vector<std::string>, bool>> calls;
    EXPECT_THROW(serve(std::string(line) + "{\"cmd\": \"embed\", \"text\": \"later\"}\n", &calls), vorna::Error);
    EXPECT_TRUE(calls.empty());
  }
}

}  // namespace
}  // namespace vorna::embeddings
