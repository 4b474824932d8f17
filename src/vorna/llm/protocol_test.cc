/*
 * Checks what callers of protocol.h may rely on: default values, value equality, the text form of
 * each model, error types, and what a provider gets from its base class when it overrides only
 * what it must. BareProvider supplies the required operations, and the classes derived from it
 * each change or add one behaviour, so everything else a test sees is the base's own.
 * RecordingProvider comes from the shared test header and keeps the calls it receives, which lets
 * tests check options and counts afterwards. Some checks are static assertions, so breaking them
 * stops the build instead of failing a test run.
 */
#include "vorna/llm/protocol.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/error.h"
#include "vorna/llm/fake_provider_for_tests.h"

namespace vorna::llm {
namespace {

using ::testing::ElementsAre;

TEST(LLMModelTest, MembersStandForTheirTexts) {
  EXPECT_EQ(LLMModel::CLAUDE_OPUS, LLMModel::CLAUDE_OPUS_4_5);
  EXPECT_TRUE(LLMModel::CLAUDE_OPUS == "claude-opus-4-5-20251101");
  EXPECT_TRUE(LLMModel::GPT_4O == "gpt-4o");
  EXPECT_FALSE(LLMModel::GPT_4O == "gpt-4o-mini");
  EXPECT_EQ(to_string(LLMModel::DEFAULT), "default");

  // The size and both ends are pinned, so adding a member or reordering the list must be matched
  // here. The round trip would also catch two listed members with the same text, since parsing can
  // return only one of them.
  const auto members = enum_members<LLMModel>();
  ASSERT_EQ(members.size(), 10u);
  EXPECT_EQ(members.front(), LLMModel::CLAUDE_OPUS_4_5);
  EXPECT_EQ(members.back(), LLMModel::DEFAULT);
  for (LLMModel m : members) {
    SCOPED_TRACE(std::string(to_string(m)));
    EXPECT_EQ(parse_model(to_string(m)), m);
  }
}

TEST(LLMModelTest, ParsingATextOfNoMemberFails) {
  EXPECT_EQ(parse_model("claude-opus-4-5-20251101"), LLMModel::CLAUDE_OPUS);
  // Matching is exact: letter case counts, a trailing blank is not trimmed, and the start of a
  // longer model text is not enough.
  for (std::string_view bad : {"", "GPT-4O", "gpt-4o ", "claude-opus"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_model(bad), InvalidValueError);
  }
}

TEST(LLMRecordsTest, DefaultsAndTotalTokens) {
  // Two clock readings around the construction bound the timestamp without a fixed clock. The
  // bounds are inclusive because neighbouring readings may be equal.
  const Timestamp before = Timestamp::now();
  LLMResponse r("answer");
  const Timestamp after = Timestamp::now();
  EXPECT_EQ(r.content, "answer");
  EXPECT_EQ(r.data, Json::object());
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_GE(r.timestamp, before);
  EXPECT_LE(r.timestamp, after);

  // 120 + 30 gives 150. The cached 500 and the reasoning 20 are set only to show that they stay
  // out of the sum; counting them would give 650 or 170.
  r.input_tokens = 120;
  r.output_tokens = 30;
  r.cache_read_input_tokens = 500;
  r.reasoning_tokens = 20;
  EXPECT_EQ(r.total_tokens(), 150);

  const ClassificationResult c("fact", 0.9);
  EXPECT_EQ(c.memory_kind, "semantic");
  EXPECT_FALSE(c.needs_clarification);
  EXPECT_FALSE(c.raw_response.has_value());

  const LLMMetadata m("kind", "model-x");
  EXPECT_TRUE(m.is_available);
  EXPECT_EQ(m.extra, Json::object());

  const StreamChunk chunk("text_delta");
  EXPECT_EQ(chunk.error, "");  // an empty text, not an absent value
  EXPECT_FALSE(ToolCallingResponse{}.error.has_value());
  EXPECT_FALSE(ExtractionResult{}.raw_response.has_value());

  // Records with required fields cannot be built without them.
  static_assert(!std::is_default_constructible_v<LLMResponse>);
  static_assert(!std::is_default_constructible_v<ClassificationResult>);
  static_assert(!std::is_default_constructible_v<LLMMetadata>);
  static_assert(!std::is_default_constructible_v<StreamChunk>);
}

TEST(LLMRecordsTest, ContainerDefaultsAreNotShared) {
  LLMResponse a("a");
  LLMResponse b("b");
  // Only one record is written to, so the other would show the key if both defaults were the same
  // map.
  a.data["k"] = 1;
  EXPECT_EQ(b.data, Json::object());

  LLMMetadata m1("p", "m");
  const LLMMetadata m2("p", "m");
  m1.extra["x"] = true;
  EXPECT_EQ(m2.extra, Json::object());
}

TEST(LLMRecordsTest, EqualityComparesEveryField) {
  LLMResponse a("same");
  // Copying also carries the timestamp over, whereas two responses built separately could differ
  // by their time alone. The one counter changed below is then the sole difference.
  LLMResponse b = a;
  EXPECT_EQ(a, b);
  b.cache_creation_1h_input_tokens = 1;
  EXPECT_NE(a, b);

  ToolCallingResponse t1;
  ToolCallingResponse t2;
  EXPECT_EQ(t1, t2);
  t2.data = Json::object();  // present but empty differs from absent
  EXPECT_NE(t1, t2);
}

// Supplies only the three operations every provider must.
class BareProvider : public LLMProvider {
 public:
  LLMResponse complete(const std::string&, const CompleteOptions&) override { return LLMResponse(""); }
  LLMResponse complete_json(const std::string&, const CompleteJsonOptions&) override { return LLMResponse(""); }
  LLMMetadata get_metadata() override { return LLMMetadata("bare", "m"); }
};

TEST(LLMProviderTest, ToolCallingIsRefusedWithTheClassName) {
  static_assert(std::is_abstract_v<LLMProvider>);
  BareProvider provider;
  try {
    provider.complete_with_tools({}, {});
    // Without this, a call that returned normally would skip the handler and the test would pass.
    FAIL() << "complete_with_tools returned";
  } catch (const NotImplementedError& error) {
    // BareProvider does not override class_name, so the base has to find the name from the object
    // itself, and gives it without the namespace.
    EXPECT_STREQ(error.what(),
                 "BareProvider does not support tool-calling. Use AnthropicProvider, OpenAIProvider, or "
                 "GeminiProvider for agentic loops.");
  }
  // The run-time kind: a caller catching StateError catches it too.
  static_assert(std::is_base_of_v<StateError, NotImplementedError>);
}

class NamedProvider : public BareProvider {
 public:
  std::string class_name() const override { return "HostProvider"; }
};

TEST(LLMProviderTest, AProviderMayNameItself) {
  NamedProvider provider;
  EXPECT_THROW(
      {
        try {
          provider.complete_with_tools({}, {});
        } catch (const NotImplementedError& error) {
          // EXPECT_THROW checks only the type, so the text is checked here, inside the statement
          // it watches.
          EXPECT_THAT(error.what(), ::testing::StartsWith("HostProvider does not support tool-calling."));
          // Without the rethrow the outer check would see a statement that threw nothing, and
          // fail.
          throw;
        }
      },
      NotImplementedError);
}

TEST(LLMProviderTest, OptionDefaults) {
  const CompleteOptions complete;
  EXPECT_FALSE(complete.system_prompt.has_value());
  EXPECT_DOUBLE_EQ(complete.temperature, 0.7);
  EXPECT_EQ(complete.max_tokens, 1024);
  EXPECT_FALSE(complete.model.has_value());
  EXPECT_FALSE(complete.prior_turns.has_value());
  EXPECT_EQ(complete.extra, Json::object());

  const ToolOptions tools;
  EXPECT_DOUBLE_EQ(tools.temperature, 0.7);
  EXPECT_EQ(tools.max_tokens, 4096);

  // Leaving the options out must mean the same as passing default-built ones, which ties the
  // default arguments to the defaults of the structs.
  RecordingProvider provider;
  provider.complete("only a prompt");
  provider.complete_json("only a prompt");
  ASSERT_EQ(provider.complete_calls().size(), 1u);
  EXPECT_EQ(provider.complete_calls()[0].options, CompleteOptions{});
  ASSERT_EQ(provider.json_calls().size(), 1u);
  EXPECT_EQ(provider.json_calls()[0].options, CompleteJsonOptions{});
}

TEST(LLMProviderTest, TypeAndModelAreReadAtEveryReading) {
  RecordingProvider provider;
  provider.metadata = LLMMetadata("first", "m1");
  EXPECT_EQ(provider.provider_type(), "first");
  provider.metadata = LLMMetadata("second", "m2");
  EXPECT_EQ(provider.provider_type(), "second");
  EXPECT_EQ(provider.model(), "m2");
  // Two readings of the type and one of the model make three calls: nothing is cached, so new
  // metadata shows at the next reading.
  EXPECT_EQ(provider.metadata_calls(), 3);
}

class FailingMetadataProvider : public BareProvider {
 public:
  LLMMetadata get_metadata() override { throw StateError("no report"); }
};

// Neither reader catches or replaces what get_metadata throws, so callers of both must be ready
// for its errors.
TEST(LLMProviderTest, AMetadataErrorReachesTheReader) {
  FailingMetadataProvider provider;
  EXPECT_THROW(provider.provider_type(), StateError);
  EXPECT_THROW(provider.model(), StateError);
}

TEST(LLMProviderTest, ScopedUseClosesOnceOnEveryPath) {
  RecordingProvider provider;
  LLMProvider* seen = nullptr;
  // The callable's result is handed back, and it receives the caller's own object, as the
  // comparison of addresses below shows.
  const int answer = with_provider(provider, [&](LLMProvider& p) {
    seen = &p;
    return 7;
  });
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(seen, &provider);
  EXPECT_EQ(provider.close_calls(), 1);

  // The count goes from 1 to 2 although the body throws, and the body's error still arrives
  // because this close succeeds.
  EXPECT_THROW(with_provider(provider, [](LLMProvider&) { throw InvalidValueError("inside"); }), InvalidValueError);
  EXPECT_EQ(provider.close_calls(), 2);

  // The base's close does nothing, any number of times.
  BareProvider bare;
  bare.close();
  bare.close();
}

class FailingCloseProvider : public BareProvider {
 public:
  void close() override {
    // Counted before the throw, so that a failed attempt is seen too.
    ++closes;
    throw StateError("close failed");
  }
  int closes = 0;
};

TEST(LLMProviderTest, AnErrorOfCloseReplacesTheErrorInFlight) {
  FailingCloseProvider provider;
  try {
    // Both the body and close throw here, and the caller gets only close's error. That rules out
    // calling close from a destructor: an exception leaving one during unwinding ends the program
    // through std::terminate.
    with_provider(provider, [](LLMProvider&) { throw InvalidValueError("inside"); });
    FAIL() << "with_provider returned";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "close failed");
  }
  EXPECT_EQ(provider.closes, 1);
  // A body that succeeds does not hide a failing close. The count of 2 afterwards means one
  // attempt per use, with no retry.
  EXPECT_THROW(with_provider(provider, [](LLMProvider&) {}), StateError);
  EXPECT_EQ(provider.closes, 2);
}

class CostingProvider : public BareProvider, public CallCostReporter {
 public:
  std::optional<double> last_call_cost_usd() override { return 0.25; }
};

TEST(LLMProviderTest, OptionalInterfacesAreFoundByCast) {
  CostingProvider costing;
  BareProvider bare;
  // The casts start from the base pointer a caller would hold. dynamic_cast can then move sideways
  // to the other base of the same object, and gives null where the object has none.
  LLMProvider* with_cost = &costing;
  LLMProvider* without = &bare;
  auto* reporter = dynamic_cast<CallCostReporter*>(with_cost);
  ASSERT_NE(reporter, nullptr);
  // 0.25 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(reporter->last_call_cost_usd(), 0.25);
  EXPECT_EQ(dynamic_cast<CallCostReporter*>(without), nullptr);
}

TEST(LLMTransportErrorTest, CarriesItsKind) {
  const LLMTransportError error(LLMTransportKind::TIMEOUT, "read timed out");
  EXPECT_EQ(error.kind(), LLMTransportKind::TIMEOUT);
  EXPECT_STREQ(error.what(), "read timed out");
  EXPECT_EQ(to_string(LLMTransportKind::CONNECTION), "connection");
  static_assert(std::is_base_of_v<Error, LLMTransportError>);
  // A handler for WrongTypeError therefore also catches a malformed assistant turn.
  static_assert(std::is_base_of_v<WrongTypeError, TurnShapeError>);
}

}  // namespace
}  // namespace vorna::llm
