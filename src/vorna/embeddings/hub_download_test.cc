#include "vorna/embeddings/hub_download.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "vorna/base/env.h"
#include "vorna/base/text.h"
#include "vorna/embeddings/encoder_test_support.h"
#include "vorna/embeddings/hf_egress.h"
#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {
namespace {

namespace fs = std::filesystem;
using vorna::testing::read_file;
using vorna::testing::TempDir;

// Serves as both the snapshot directory's name and the expected text of refs/main.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
// The owner part is the prefix hub_repo_id gives a bare name, so loading "tiny-fixture" reaches
// this same repository.
constexpr const char* kRepo = "sentence-transformers/tiny-fixture";

// The stand-in hub serving kRepo at kRevision.
class HubServer : public testing::HubServer {
 public:
  HubServer(const fs::path& snapshot, const fs::path& log, std::vector<std::string> extra_args = {})
      : testing::HubServer(snapshot, log, kRepo, kRevision, std::move(extra_args)) {}
};

// The logged request paths, one per line. A log that does not exist yet gives an empty list, the
// same as a hub that was never asked. With "a\nb\n" the cuts fall at 1 and 3 and start ends at 4,
// the text's size, so the last newline adds no empty entry.
std::vector<std::string> lines(const fs::path& log) {
  std::vector<std::string> out;
  std::string text = fs::exists(log) ? read_file(log) : std::string();
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The fixture model is built once for the suite and only read by the tests. The cache and work
// directories are ordinary members, so each test starts with an empty cache and no log.
class HubDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { _fixture = new testing::Fixture("sentence", Json::array({"Hello, world!"})); }
  static void TearDownTestSuite() { delete _fixture; }
  static testing::Fixture* _fixture;

  TempDir _cache;
  TempDir _work;
  fs::path log() const { return _work / "requests.log"; }
  // The hub layout's name for kRepo: "models--" and then the id with its "/" turned into "--".
  fs::path repo_dir() const { return _cache / "models--sentence-transformers--tiny-fixture"; }
};

testing::Fixture* HubDownloadTest::_fixture = nullptr;

TEST_F(HubDownloadTest, DownloadsTheRuntimeFilesIntoTheHubLayout) {
  // The extra names are weights in other formats and a path that climbs out of the snapshot; none
  // is in runtime_model_files(), so none may be requested.
  HubServer hub(_fixture->snapshot, log(),
                {"--extra", "pytorch_model.bin", "--extra", "onnx/model.onnx", "--extra", "../../escape.txt",
                 "--extra", "tf_model.h5"});
  const fs::path snapshot = download_snapshot(kRepo, _cache.path(), hub.endpoint());

  EXPECT_EQ(snapshot, repo_dir() / "snapshots" / kRevision);
  EXPECT_EQ(read_file(repo_dir() / "refs" / "main"), kRevision);
  for (const auto& file : runtime_model_files()) {
    SCOPED_TRACE(file);
    // A runtime file that the fixture lacks is optional here and is not expected in the snapshot.
    if (!fs::exists(_fixture->snapshot / file)) continue;
    const fs::path link = snapshot / file;
    // Must stop the test on failure, since read_symlink throws on anything that is not a link.
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::read_symlink(link).is_absolute());
    // Both sides are canonical, so a temporary directory that is itself reached through a link
    // does not spoil the comparison.
    EXPECT_EQ(fs::canonical(link).parent_path(), fs::canonical(repo_dir() / "blobs"));
    EXPECT_EQ(read_file(link), read_file(_fixture->snapshot / file));
  }
  const std::string weights = read_file(snapshot / "model.safetensors");
  EXPECT_EQ(fs::read_symlink(snapshot / "model.safetensors").filename(), sha256_hex(weights));

  // Only the runtime's files were asked for: nothing pickled, nothing unlisted.
  for (const auto& path : lines(log())) {
    SCOPED_TRACE(path);
    for (const char* never : {".bin", ".onnx", ".h5", "escape"}) EXPECT_EQ(path.find(never), std::string::npos);
  }

  // The downloaded model is the fixture's model.
  const auto model = SentenceModel::load_dir(snapshot);
  const auto& want = _fixture->reference["items"][0]["embedding"];
  const auto got = model->encode({"Hello, world!"}, false).at(0);
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k].get<double>(), 1e-5);

  // A second run finds every file in place and fetches none.
  fs::remove(log());
  // With the log removed first, the lines compared next belong to this run alone: one request to
  // learn the revision, and no file.
  download_snapshot(kRepo, _cache.path(), hub.endpoint());
  EXPECT_EQ(lines(log()), (std::vector<std::string>{"/api/models/sentence-transformers/tiny-fixture/revision/main"}));
}

TEST_F(HubDownloadTest, AWrongHashIsRefusedAndLeavesNothingInPlace) {
  for (const char* file : {"model.safetensors", "config.json"}) {
    SCOPED_TRACE(file);
    // A cache for each case, so blobs kept from the weights case cannot affect the config.json
    // case.
    TempDir cache;
    HubServer hub(_fixture->snapshot, log(), {"--bad-hash", file});
    try {
      download_snapshot(kRepo, cache.path(), hub.endpoint());
      ADD_FAILURE() << "a file with a wrong hash was accepted";
    } catch (const ModelLoadError& e) {
      // The message is checked so that a failure for some other reason, such as an unreachable
      // hub, does not pass as a refused hash.
      EXPECT_NE(std::string(e.what()).find("SHA-256"), std::string::npos) << e.what();
    }
    const fs::path repo = cache / "models--sentence-transformers--tiny-fixture";
    EXPECT_FALSE(fs::exists(repo / "snapshots" / kRevision / file));
    EXPECT_FALSE(fs::exists(repo / "refs" / "main"));
    // If blobs was never created, the error code makes the iterator an end iterator and the loop
    // runs zero times instead of throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(repo / "blobs", ec)) {
      EXPECT_FALSE(ends_with(entry.path().string(), ".incomplete")) << entry.path();
      // Blobs of other files may remain; what must be absent is the refused content, under
      // whatever name.
      EXPECT_NE(read_file(entry.path()), read_file(_fixture->snapshot / file)) << entry.path();
    }
    // Nothing half-done is found as a cached model either.
    ScopedEnv env;
    env.set("HUGGINGFACE_HUB_CACHE", cache.path().string());
    EXPECT_THROW(SentenceModel::load("tiny-fixture", "cpu", true), ModelLoadError);
  }
}

// A first download whose weights fail their check must not leave a model
// that reads as cached: later starts would run offline and fail for good.
// The next start with a sound hub downloads the model and loads it.
TEST_F(HubDownloadTest, AFailedFirstDownloadLeavesTheModelDownloadable) {
  ScopedEnv env;
  env.set("HUGGINGFACE_HUB_CACHE", _cache.path().string()).unset("HF_HUB_OFFLINE");
  {
    HubServer bad(_fixture->snapshot, log(), {"--bad-hash", "model.safetensors"});
    env.set("HF_ENDPOINT", bad.endpoint());
    EXPECT_THROW(SentenceModel::load("tiny-fixture", "cpu", false), ModelLoadError);
  }
  // None of the small files that were fetched is linked into the snapshot.
  const fs::path snapshot = repo_dir() / "snapshots" / kRevision;
  for (const auto& file : runtime_model_files()) {
    SCOPED_TRACE(file);
    // symlink_status does not follow the link, so even a dangling one would be caught; a plain
    // exists on the path would miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot / file)));
  }
  EXPECT_FALSE(models_are_cached({"tiny-fixture"}));
  EXPECT_EQ(offline_env_if_cached({"tiny-fixture"}), OfflineEnv{});

  HubServer good(_fixture->snapshot, log());
  env.set("HF_ENDPOINT", good.endpoint());
  EXPECT_EQ(SentenceModel::load("tiny-fixture", "cpu", false)->dimension(), 32);
  EXPECT_TRUE(models_are_cached({"tiny-fixture"}));
  env.set("HF_HUB_OFFLINE", "1");
  EXPECT_EQ(SentenceModel::load("tiny-fixture", "cpu", true)->dimension(), 32);
}

TEST_F(HubDownloadTest, LoadDownloadsOnlyWhenAllowed) {
  HubServer hub(_fixture->snapshot, log());
  ScopedEnv env;
  // The added "/" checks that an endpoint given with a trailing slash still works.
  env.set("HUGGINGFACE_HUB_CACHE", _cache.path().string()).set("HF_ENDPOINT", hub.endpoint() + "/");

  struct Case {
    const char* offline;  // nullptr: unset
    bool local_only;
  };
  // Each case has one reason not to download: the offline variable with local_only false, or
  // local_only with the variable unset.
  for (const Case c : {Case{"1", false}, Case{"yes", false}, Case{nullptr, true}}) {
    SCOPED_TRACE(c.offline ? c.offline : "local only");
    c.offline ? env.set("HF_HUB_OFFLINE", c.offline) : env.unset("HF_HUB_OFFLINE");
    EXPECT_THROW(SentenceModel::load("tiny-fixture", "cpu", c.local_only), ModelLoadError);
    EXPECT_TRUE(lines(log()).empty());
  }

  env.set("HF_HUB_OFFLINE", "0");
  const auto model = SentenceModel::load("tiny-fixture", "cpu", false);
  EXPECT_EQ(model->dimension(), 32);
  EXPECT_FALSE(lines(log()).empty());
  EXPECT_TRUE(find_cached_snapshot("tiny-fixture").has_value());
  // Now cached, it loads offline.
  env.set("HF_HUB_OFFLINE", "1");
  EXPECT_EQ(SentenceModel::load("tiny-fixture", "cpu", true)->dimension(), 32);
}

TEST_F(HubDownloadTest, ARepositoryWithoutSafetensorsIsRefusedBeforeAnyFileIsFetched) {
  TempDir snapshot;
  // Everything a load needs except the weights; the hub is given only a pickled file in their
  // place.
  for (const char* file : {"config.json", "vocab.txt", "tokenizer_config.json"}) {
    vorna::testing::write_file(snapshot / file, read_file(_fixture->snapshot / file));
  }
  HubServer hub(snapshot.path(), log(), {"--extra", "pytorch_model.bin"});
  try {
    download_snapshot(kRepo, _cache.path(), hub.endpoint());
    ADD_FAILURE() << "accepted";
  } catch (const ModelLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("model.safetensors"), std::string::npos) << e.what();
  }
  EXPECT_EQ(lines(log()).size(), 1u);  // the listing only
}

TEST(HubDownloadArgsTest, UnsafeRepositoryIdsAndEndpointsAreRefusedWithoutARequest) {
  TempDir cache;
  // Each breaks the ORG/NAME form in its own way: no slash, one too many, a ".." part, a query, a
  // leading dash or a space.
  for (const char* repo : {"", "plain", "../x", "a/..", "a/b/c", "a/b?x=1", "-a/b", "a/b c"}) {
    SCOPED_TRACE(repo);
    EXPECT_THROW(download_snapshot(repo, cache.path(), "http://127.0.0.1:9"), ModelLoadError);
  }
  for (const char* endpoint : {"file:///etc", "ftp://host", "127.0.0.1"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_THROW(download_snapshot(kRepo, cache.path(), endpoint), ModelLoadError);
  }
  // One cache serves all the cases above, so this shows that none of the refusals created anything
  // in it.
  EXPECT_TRUE(fs::is_empty(cache.path()));
}

TEST(HubSettingsTest, EndpointAndOfflineFollowTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool offline;
  };
  // Case and surrounding blanks do not count: "Off" and " no " both mean online.
  const Case cases[] = {{nullptr, false}, {"1", true},     {"TRUE", true}, {"yes", true}, {"0", false},
                        {"", false},      {"false", false}, {"Off", false}, {" no ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ScopedEnv env;
    c.value ? env.set("HF_HUB_OFFLINE", c.value) : env.unset("HF_HUB_OFFLINE");
    EXPECT_EQ(hub_offline(), c.offline);
  }
  ScopedEnv env;
  env.unset("HF_ENDPOINT");
  EXPECT_EQ(hub_endpoint(), "https://huggingface.co");
  // Both trailing slashes must go, not just one.
  env.set("HF_ENDPOINT", "https://mirror.example//");
  EXPECT_EQ(hub_endpoint(), "https://mirror.example");
  EXPECT_EQ(hub_repo_id("all-MiniLM-L6-v2"), "sentence-transformers/all-MiniLM-L6-v2");
  EXPECT_EQ(hub_repo_id("cross-encoder/ms-marco-MiniLM-L-6-v2"), "cross-encoder/ms-marco-MiniLM-L-6-v2");
}

}  // namespace
}  // namespace vorna::embeddings
