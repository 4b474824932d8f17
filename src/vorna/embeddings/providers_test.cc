/*
 * Pins down how embedding providers behave from outside: what the type-erased wrapper accepts, the
 * exact vectors the mock derives from a SHA-256 digest, which providers the factory builds, and
 * how the sentence-transformers provider reads its environment settings. The shape rules are
 * checked at compile time, the rest by running the code. No test here needs a real worker program:
 * those that construct the real provider directly stop at construction, an empty batch or a
 * shutdown. Tests of settings change the environment before they construct or resolve, because
 * that is the moment the values are read.
 */
#include "vorna/embeddings/providers.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/base/thread.h"

namespace vorna::embeddings {
namespace {

static_assert(ProvidesEmbeddings<MockEmbeddingProvider>);
static_assert(ProvidesEmbeddings<SentenceTransformersProvider>);

// A host's own provider: the four members, no base class.
struct HostProvider {
  int dimension() const { return 2; }
  std::string model_name() const { return "host-model"; }
  // The text's length is the first component, so "abc" gives {3, 1} and a batch returned in the
  // wrong order would show.
  Embedding embed(const std::string& text) const { return {static_cast<double>(text.size()), 1.0}; }
  std::vector<Embedding> embed_batch(const std::vector<std::string>& texts) const {
    std::vector<Embedding> out;
    for (const auto& t : texts) out.push_back(embed(t));
    return out;
  }
};
// Lacks embed_batch and nothing else, so the negative assertion below can fail for that one member
// alone.
struct NoBatch {
  int dimension() const { return 2; }
  std::string model_name() const { return "x"; }
  Embedding embed(const std::string&) const { return {}; }
};
// The same idea with model_name left out.
struct NoModelName {
  int dimension() const { return 2; }
  Embedding embed(const std::string&) const { return {}; }
  std::vector<Embedding> embed_batch(const std::vector<std::string>&) const { return {}; }
};
static_assert(ProvidesEmbeddings<HostProvider>);
static_assert(!ProvidesEmbeddings<NoBatch>);
static_assert(!ProvidesEmbeddings<NoModelName>);

TEST(EmbeddingProviderTest, HoldsAnyObjectOfTheRightShape) {
  auto host = std::make_shared<HostProvider>();
  const EmbeddingProvider provider(host);
  EXPECT_EQ(provider.dimension(), 2);
  EXPECT_EQ(provider.model_name(), "host-model");
  EXPECT_EQ(provider.embed("abc"), (Embedding{3.0, 1.0}));
  EXPECT_EQ(provider.embed_batch({"a", "bb"}), (std::vector<Embedding>{{1.0, 1.0}, {2.0, 1.0}}));
  // The wrapper shares the object it was given instead of copying it, so asking for the right type
  // yields the very same pointer. Asking for another type yields null and does not throw.
  EXPECT_EQ(provider.target<HostProvider>(), host);
  EXPECT_EQ(provider.target<MockEmbeddingProvider>(), nullptr);
}

// Euclidean length; an empty vector gives 0, which is why zero-dimension cases must skip the
// unit-length check.
double norm(const Embedding& v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum);
}

TEST(MockEmbeddingProviderTest, MatchesTheDigestDerivedReference) {
  const MockEmbeddingProvider mock;
  EXPECT_EQ(mock.dimension(), 384);
  EXPECT_EQ(mock.model_name(), "mock-384d");
  const Embedding v = mock.embed("abc");
  ASSERT_EQ(v.size(), 384u);
  // SHA-256("abc") begins ba 78 16 bf 8f 01; the raw values have length 12.194139.
  const double expected[] = {0.037627, -0.004824, -0.067856, 0.040843, 0.009969, -0.081363};
  // The references are rounded to six decimals, hence a tolerance of half a unit in the sixth.
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(v[i], expected[i], 5e-7);
  }
  // Multiplying by the raw length undoes the normalisation. The first byte, 0xba = 186, maps from
  // 0..255 onto -1..1 as 186 / 255 * 2 - 1 = 0.458824, and 0.458824 / 12.194139 = 0.037627, the
  // first reference value.
  EXPECT_NEAR(v[0] * 12.194139, (186 / 255.0) * 2 - 1, 1e-6);
  // The 32 digest bytes repeat: twelve copies of one block.
  for (std::size_t i = 32; i < v.size(); ++i) ASSERT_EQ(v[i], v[i % 32]) << i;
  EXPECT_NEAR(norm(v), 1.0, 1e-12);
}

TEST(MockEmbeddingProviderTest, DimensionsTakeDigestBytesInOrder) {
  const Embedding full = MockEmbeddingProvider(32).embed("some text");
  struct Case {
    int dimension;
    std::string model_name;
    std::size_t size;
  };
  // 33 is one past the digest's 32 bytes, so it needs the wrap-around. A negative dimension gives
  // an empty vector like 0 does, but the name keeps its sign: "mock--3d".
  const Case cases[] = {{0, "mock-0d", 0}, {1, "mock-1d", 1}, {8, "mock-8d", 8}, {32, "mock-32d", 32},
                        {33, "mock-33d", 33}, {-3, "mock--3d", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dimension);
    const MockEmbeddingProvider mock(c.dimension);
    EXPECT_EQ(mock.model_name(), c.model_name);
    const Embedding v = mock.embed("some text");
    ASSERT_EQ(v.size(), c.size);
    // An empty vector has no direction, and v[0] below would read past its end.
    if (v.empty()) continue;
    EXPECT_NEAR(norm(v), 1.0, 1e-12);
    // Same direction as the 32-byte vector's leading components.
    const std::size_t k = std::min<std::size_t>(v.size(), 32);
    // Each vector is normalised over its own number of components, so equal digest bytes give
    // values that differ by one common factor. The first component supplies that factor, and the
    // others must follow it.
    const double scale = v[0] / full[0];
    for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(v[i], full[i] * scale, 1e-12) << i;
  }
}

TEST(MockEmbeddingProviderTest, SameTextSameVectorAnyOtherTextUnrelated) {
  const MockEmbeddingProvider mock(64);
  // Compared below with the same text one character shorter: a provider that hashed just a prefix
  // would give both the same vector.
  const std::string long_text(100000, 'x');
  EXPECT_EQ(mock.embed("Hello"), MockEmbeddingProvider(64).embed("Hello"));
  const std::pair<std::string, std::string> differing[] = {
      {"Hello", "Hello "}, {"Hello", "hello"}, {"", " "}, {long_text, long_text.substr(0, 99999)},
      {"caf\xc3\xa9", "cafe\xcc\x81"},  // NFC and NFD forms are hashed as they come
  };
  for (const auto& [a, b] : differing) {
    SCOPED_TRACE(b.substr(0, 20));
    EXPECT_LT(std::fabs(cosine_similarity(mock.embed(a), mock.embed(b))), 0.9);
  }
  EXPECT_NEAR(norm(mock.embed("")), 1.0, 1e-12);

  // The repeated "a" and the empty text must each keep their own place in the result; dropping or
  // merging either would shift the later entries.
  const std::vector<std::string> texts{"a", "", "a", "\xe2\x82\xac"};
  const auto batch = mock.embed_batch(texts);
  ASSERT_EQ(batch.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(batch[i], mock.embed(texts[i]));
  EXPECT_TRUE(mock.embed_batch({}).empty());
}

TEST(ProviderFactoryTest, BuildsByExactTypeWord) {
  const auto mock = create_embedding_provider("mock");
  ASSERT_NE(mock.target<MockEmbeddingProvider>(), nullptr);
  EXPECT_EQ(mock.dimension(), 384);
  EXPECT_EQ(mock.model_name(), "mock-384d");

  // The mock takes its dimension from the options and ignores the model name and device, so the
  // name is still derived from the dimension.
  const auto small = create_embedding_provider("mock", "ignored/model", {.device = "cuda", .dimension = 8});
  EXPECT_EQ(small.dimension(), 8);
  EXPECT_EQ(small.model_name(), "mock-8d");

  const auto sentence = create_embedding_provider();
  ASSERT_NE(sentence.target<SentenceTransformersProvider>(), nullptr);
  EXPECT_EQ(sentence.model_name(), "all-MiniLM-L6-v2");

  // A device passed as an argument keeps its case, whereas one from VORNA_EMBED_DEVICE is
  // lowercased.
  const auto named = create_embedding_provider("sentence-transformers", "org/other", {.device = "CUDA:2"});
  EXPECT_EQ(named.model_name(), "org/other");
  EXPECT_EQ(named.target<SentenceTransformersProvider>()->device(), "CUDA:2");

  // Every call builds a new provider.
  EXPECT_NE(create_embedding_provider("mock").target<MockEmbeddingProvider>(),
            create_embedding_provider("mock").target<MockEmbeddingProvider>());
}

TEST(ProviderFactoryTest, RefusesUnknownWordsAndForeignArguments) {
  // The word is matched exactly: case, blanks and underscore against hyphen all count.
  for (const char* word : {"Mock", "MOCK", "mock_embedding", "", "sentence_transformers", " mock"}) {
    SCOPED_TRACE(word);
    try {
      create_embedding_provider(word);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown provider type: ") + word);
    }
  }
  // A dimension is refused here, not silently dropped, although the mock ignores arguments it has
  // no use for.
  EXPECT_THROW(create_embedding_provider("sentence-transformers", std::nullopt, {.dimension = 8}),
               InvalidValueError);
}

TEST(ResolveEmbedDeviceTest, ReadsTheDeviceSetting) {
  struct Case {
    std::optional<std::string> value;
    std::string device;
    std::string warning;  // empty: none
  };
  // Blanks are trimmed and case is folded before matching. Whatever follows "cuda:" is passed on
  // unchecked, but without the colon "cudax" is unknown and falls back to cpu with a warning that
  // quotes the value.
  const Case cases[] = {
      {std::nullopt, "cpu", ""},
      {"", "cpu", ""},
      {"   ", "cpu", ""},
      {"cpu", "cpu", ""},
      {" CUDA:1 ", "cuda:1", ""},
      {"Cuda", "cuda", ""},
      {"cuda:anything", "cuda:anything", ""},
      {"gpu", "cpu",
       "VORNA_EMBED_DEVICE='gpu' is not a recognised device (cpu / cuda / cuda:N); using cpu"},
      {"cudax", "cpu",
       "VORNA_EMBED_DEVICE='cudax' is not a recognised device (cpu / cuda / cuda:N); using cpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env;
    // Unset and set to an empty string are separate cases, though both must give cpu without a
    // warning.
    c.value ? env.set("VORNA_EMBED_DEVICE", *c.value) : env.unset("VORNA_EMBED_DEVICE");
    LogCapture log;
    EXPECT_EQ(_resolve_embed_device(), c.device);
    const auto lines = log.messages("vorna.embeddings.providers.subprocess");
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.warning});
    }
  }
}

TEST(SentenceTransformersProviderTest, ConstructionReadsSettingsAndStartsNothing) {
  ScopedEnv env;
  env.set("VORNA_EMBED_DEVICE", "gpu").set("VORNA_EMBED_WORKER", "/nonexistent/worker");
  {
    LogCapture log;
    // The environment holds "gpu", which would log a warning if it were resolved; the empty log
    // shows that an explicit device bypasses the setting.
    SentenceTransformersProvider given(std::nullopt, "Weird-Device");
    EXPECT_EQ(given.device(), "Weird-Device");  // used unchanged, not checked
    EXPECT_TRUE(log.messages().empty());
  }
  SentenceTransformersProvider provider("");
  EXPECT_EQ(provider.model_name(), "all-MiniLM-L6-v2");
  EXPECT_EQ(provider.device(), "cpu");
  // Nothing was started: embedding nothing does not reach the missing program.
  EXPECT_TRUE(provider.embed_batch({}).empty());
}

TEST(SentenceTransformersProviderTest, RefusesNumericSettingsThatAreNotDecimalIntegers) {
  for (const char* name : {"VORNA_EMBED_WORKER_RSS_MAX_MB", "VORNA_EMBED_MAX_BATCH", "VORNA_EMBED_MAX_TEXT_CHARS",
                           "VORNA_EMBED_WORKERS"}) {
    // Empty and blank values are errors for these numeric settings, unlike the device setting,
    // where they mean the default.
    for (const char* bad : {"", "  ", "abc", "1.5", "12MB", "0x10", "- 3", "+"}) {
      SCOPED_TRACE(std::string(name) + "=" + bad);
      ScopedEnv env;
      env.set(name, bad);
      EXPECT_THROW(SentenceTransformersProvider(), InvalidValueError);
    }
    // A number too large for 64 bits is still a decimal integer, so construction must accept it.
    for (const char* good : {"12", " 12 ", "+3", "-5", "0", "99999999999999999999999"}) {
      SCOPED_TRACE(std::string(name) + "=" + good);
      ScopedEnv env;
      env.set(name, good);
      EXPECT_NO_THROW(SentenceTransformersProvider());
    }
  }
}

// The calling thread kept to the first `count` processors it may run on
// (all of them when it may run on fewer), as taskset would keep a daemon,
// and given its own set back when let go.
class ScopedAffinity {
 public:
  explicit ScopedAffinity(std::size_t count) {
    CPU_ZERO(&_saved);
    // Pid 0 means the calling thread. If its set cannot be read, _narrowed stays false and the
    // destructor restores nothing.
    if (::sched_getaffinity(0, sizeof _saved, &_saved) != 0) return;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    std::size_t kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
      // Picks among processors already allowed, not simply the lowest numbers: with {2, 5, 7}
      // allowed and a count of 2, the thread keeps {2, 5}.
      if (!CPU_ISSET(cpu, &_saved)) continue;
      CPU_SET(cpu, &narrowed);
      ++kept;
    }
    _narrowed = ::sched_setaffinity(0, sizeof narrowed, &narrowed) == 0;
  }
  ~ScopedAffinity() {
    if (_narrowed) ::sched_setaffinity(0, sizeof _saved, &_saved);
  }
  // A copy would put the saved set back a second time, possibly over a later change.
  ScopedAffinity(const ScopedAffinity&) = delete;
  ScopedAffinity& operator=(const ScopedAffinity&) = delete;

 private:
  cpu_set_t _saved;
  bool _narrowed = false;
};

TEST(SentenceTransformersProviderTest, TheWorkerSettingIsBoundedAndStartsNothing) {
  struct Case {
    std::optional<std::string> value;
    std::size_t cores;  // the processors the constructing thread may run on; 0: as the test runs
    std::size_t workers;
  };
  // Read before any case narrows the thread, so the expected values also hold on a machine with
  // fewer than three cores.
  const std::size_t all = usable_cores();
  // Unset: a worker per usable core, at most the most. Below one worker is
  // one; above the most, the most; a value set holds whatever the cores.
  const Case cases[] = {{std::nullopt, 1, 1},
                        {std::nullopt, 3, std::min<std::size_t>(all, 3)},
                        {std::nullopt, 0, std::min<std::size_t>(all, 64)},
                        {"1", 0, 1},
                        {" 3 ", 1, 3},
                        {"+4", 0, 4},
                        {"2", 3, 2},
                        {"0", 0, 1},
                        {"-2", 0, 1},
                        {"64", 1, 64},
                        {"65", 0, 64},
                        {"99999999999999999999999", 0, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>") + " on " + std::to_string(c.cores) + " cores");
    ScopedEnv env;
    env.set("VORNA_EMBED_WORKER", "/nonexistent/worker");
    c.value ? env.set("VORNA_EMBED_WORKERS", *c.value) : env.unset("VORNA_EMBED_WORKERS");
    std::optional<ScopedAffinity> pinned;
    // Must come before the provider, whose constructor determines the worker limit. The old set
    // returns at the end of each pass, so no case inherits the narrowing of the one before.
    if (c.cores > 0) pinned.emplace(c.cores);
    SentenceTransformersProvider provider;
    // The limit stays within 1..64: "0" and "-2" give 1, "65" gives 64, and the oversized number
    // also ends at 64 instead of wrapping or throwing.
    EXPECT_EQ(provider.worker_limit(), c.workers);
    provider.shutdown();  // nothing started: nothing to stop
  }
}

}  // namespace
}  // namespace vorna::embeddings
