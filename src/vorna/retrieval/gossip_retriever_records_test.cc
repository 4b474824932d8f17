/*
 * Tests the recall settings, the row and trace records and the shape key through their public
 * calls. Settings are built by default construction or from a JSON object, then observed through
 * their fields, their plain form and their fields-set; two contexts can agree in the first two and
 * still differ in the third. The row tests build an activation entry by hand, turn it into a row
 * and read the JSON it writes. The shape key tests compare keys across contexts and pin the
 * canonical text and key of the default one, so changing a default or adding a field also means
 * updating those expectations.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/retrieval/gossip_retriever.h"

namespace vorna::retrieval {
namespace {

TEST(RetrievalContextTest, DefaultsAndEmptyFieldsSet) {
  RetrievalContext ctx;
  EXPECT_EQ(ctx.max_results, 20);
  // The member initializer gives 5, but the constructor's coupling widens it to max(5, min(20,
  // 500)) = 20.
  EXPECT_EQ(ctx.seed_count, 20);
  EXPECT_EQ(ctx.causal_intent, CausalIntent::NEUTRAL);
  EXPECT_TRUE(ctx.edge_type_weights.empty());
  EXPECT_FALSE(ctx.consensus_floor || ctx.consensus_blend_alpha || ctx.scope_filter || ctx.domain_scope_node_ids ||
               ctx.aux_seeds);
  EXPECT_TRUE(ctx.fields_set().empty());
  // An empty object must take the same path as the default constructor, coupling included, so the
  // plain forms match.
  const RetrievalContext built = RetrievalContext::create(Json::object());
  EXPECT_EQ(built.to_plain(), ctx.to_plain());
  EXPECT_EQ(ctx.to_plain().size(), 45u);
}

TEST(RetrievalContextTest, BoundsAreInclusiveAndNaNIsRefused) {
  struct Case {
    const char* field;
    Json value;
    bool accepted;
  };
  // Every ordered comparison with NaN is false, so a check that only rejects values below the
  // minimum or above the maximum would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Numeric cases sit on a bound or beyond it: max_iterations takes 10 and refuses 11. The others
  // cover types: 2.5 is not truncated to an integer, the text "0.3" is not parsed as a number, and
  // null is accepted for an optional field. Each refused entry holds exactly one fault, which the
  // error count below relies on.
  const Case cases[] = {
      {"decay_factor", 0.1, true},          {"decay_factor", 0.9, true},
      {"decay_factor", 0.95, false},        {"decay_factor", nan, false},
      {"max_iterations", 10, true},         {"max_iterations", 11, false},
      {"insight_min_sources", 1, false},    {"strengthen_amount", 0.01, true},
      {"strengthen_amount", 0.005, false},  {"coverage_rank_limit", 500, true},
      {"coverage_rank_limit", 501, false},  {"causal_direction_boost", 0.9, false},
      {"seed_count", 0, false},             {"max_results", 501, false},
      {"consensus_floor", nullptr, true},   {"consensus_floor", 1.0, true},
      {"consensus_floor", 1.2, false},      {"superseded_rank_penalty", 0, true},
      {"superseded_rank_penalty", 1000, true}, {"rescue_max_per_query", 0, true},
      {"rescue_max_per_query", 51, false},  {"max_results", 2.5, false},
      {"seed_threshold", "0.3", false},     {"phase_gates", Json::array(), false},
      {"causal_intent", "sideways", false}, {"edge_type_weights", Json{{"part_of", "x"}}, false},
      {"domain_scope_node_ids", Json::array({"a", 1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + json_dump(c.value));
    Json values = Json::object();
    values[c.field] = c.value;
    if (c.accepted) {
      EXPECT_NO_THROW(RetrievalContext::create(values));
    } else {
      try {
        RetrievalContext::create(values);
        // Records a failure without leaving the test, so the remaining cases still run.
        ADD_FAILURE() << "accepted";
      } catch (const core::ValidationError& e) {
        EXPECT_EQ(e.errors().size(), 1u);
        // Compares only the start of the path, which leaves room for a longer path when the fault
        // lies inside a list or map.
        EXPECT_EQ(e.errors()[0].path.substr(0, std::string(c.field).size()), c.field);
      }
    }
  }
}

TEST(RetrievalContextTest, OneErrorNamesEveryViolationAndUnknownNamesAreIgnored) {
  try {
    // Two faults in one call: validation must go on past the first one and report both.
    RetrievalContext::create(Json{{"decay_factor", 2.0}, {"max_results", 0}});
    FAIL();
  } catch (const core::ValidationError& e) {
    EXPECT_TRUE(e.names("decay_factor"));
    EXPECT_TRUE(e.names("max_results"));
  }
  // The misspelled name raises no error and leaves no mark on the plain form, so a caller's typo
  // silently yields the default max_results.
  EXPECT_EQ(RetrievalContext::create(Json{{"max_resluts", 3}, {"decay_factor", 0.5}}).to_plain(),
            RetrievalContext::create(Json{{"decay_factor", 0.5}}).to_plain());
}

TEST(RetrievalContextTest, ConversionsOfEnumerationsSetsAndMaps) {
  // The id "b" is given twice and collapses in the set, while integers in aux_seeds and
  // phase_gates become doubles.
  const auto ctx = RetrievalContext::create(Json{{"causal_intent", "upstream"},
                                                 {"scope_filter", "short_term"},
                                                 {"domain_scope_node_ids", Json::array({"b", "a", "b"})},
                                                 {"aux_seeds", Json{{"n2", 0.5}, {"n1", 1}}},
                                                 {"phase_gates", Json::array({1, 0.5})}});
  EXPECT_EQ(ctx.causal_intent, CausalIntent::UPSTREAM);
  EXPECT_EQ(ctx.scope_filter, core::MemoryScope::SHORT_TERM);
  EXPECT_EQ(*ctx.domain_scope_node_ids, (std::set<std::string>{"a", "b"}));
  // The map keeps insertion order, n2 before n1, unlike the id set, which sorts.
  EXPECT_EQ(ctx.aux_seeds->keys(), (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(ctx.phase_gates, (std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(json_dump(ctx.to_plain()["domain_scope_node_ids"]), "[\"a\", \"b\"]");
  EXPECT_EQ(ctx.to_plain()["causal_intent"], "upstream");
}

TEST(RetrievalContextTest, SeedWidthCoupling) {
  struct Case {
    Json values;
    std::int64_t seed_count;
  };
  // With max_results 3 the floor wins: max(5, min(3, 500)) = 5. With 100 the width follows the
  // output. An explicit seed_count stays as given, even when it equals the default 5 or far
  // exceeds max_results.
  const Case cases[] = {
      {Json{{"max_results", 1}}, 5},   {Json{{"max_results", 3}}, 5},
      {Json{{"max_results", 6}}, 6},   {Json{{"max_results", 100}}, 100},
      {Json{{"max_results", 500}}, 500}, {Json{{"seed_count", 5}, {"max_results", 100}}, 5},
      {Json{{"seed_count", 500}, {"max_results", 1}}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json_dump(c.values));
    EXPECT_EQ(RetrievalContext::create(c.values).seed_count, c.seed_count);
  }
  // The coupling leaves seed_count out of the fields-set, and a copy with
  // updates does not couple again.
  RetrievalContext ctx;
  RetrievalContext copy = ctx;
  copy.set_max_results(100);
  EXPECT_EQ(copy.seed_count, 20);
  EXPECT_EQ(copy.fields_set(), (core::FieldsSet{"max_results"}));
  EXPECT_TRUE(ctx.fields_set().empty());
  // Same plain form, different fields-sets.
  const auto a = RetrievalContext::create(Json{{"max_results", 100}});
  // Here seed_count is named by the caller, whereas the first context reaches 100 through the
  // coupling. Only the fields-set tells the two apart.
  const auto b = RetrievalContext::create(Json{{"max_results", 100}, {"seed_count", 100}});
  EXPECT_EQ(a.to_plain(), b.to_plain());
  EXPECT_NE(a.fields_set(), b.fields_set());
}

TEST(RetrievalContextTest, CopiesKeepTheirOwnFieldsSet) {
  auto ctx = RetrievalContext::create(Json{{"degree_normalization", false}});
  RetrievalContext copy = ctx;
  EXPECT_TRUE(copy.is_set("degree_normalization"));
  copy.set_causal_intent(CausalIntent::DOWNSTREAM).set_consensus_floor(0.3);
  copy.assign("include_seeds_in_results", false);
  EXPECT_EQ(copy.fields_set(), (core::FieldsSet{"causal_intent", "consensus_floor", "degree_normalization",
                                                "include_seeds_in_results"}));
  // The fields-set is copied by value, so changes to the copy must not show in the source context.
  EXPECT_EQ(ctx.fields_set(), (core::FieldsSet{"degree_normalization"}));
  EXPECT_EQ(ctx.causal_intent, CausalIntent::NEUTRAL);
  EXPECT_FALSE(copy.include_seeds_in_results);
  // Unlike validated construction, which ignores unknown names, assignment by name throws.
  EXPECT_THROW(copy.assign("no_such_field", 1), InvalidValueError);
}

// Scope and origin are left unset, so the rows built from this node show "short_term" and
// "unknown".
std::shared_ptr<core::MemoryNode> row_node() {
  auto node = std::make_shared<core::MemoryNode>();
  node->id = "n1";
  node->content = "full content, no preview";
  node->cluster_id = "c1";
  return node;
}

TEST(ResultRowTest, TextAndNodeStartedLayouts) {
  // Seven sources, so that the cut to the first five is visible.
  ActivatedNode entry{row_node(), 0.123456, true, 2, {"s1", "s2", "s3", "s4", "s5", "s6", "s7"}, true};
  const ResultRow row = make_result_row(entry, 0.87654, std::nullopt);
  const Json j = row.to_json();
  std::vector<std::string> keys;
  // Walks the object instead of looking keys up, so key order is checked too, as is the absence of
  // "consensus_confidence".
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "content", "activation", "is_seed", "rescued", "hops_from_seed",
                                            "sources", "scope", "cluster_id", "origin_type", "source_trust",
                                            "raw_similarity"}));
  EXPECT_EQ(j["activation"].get<double>(), 0.1235);
  EXPECT_EQ(j["raw_similarity"].get<double>(), 0.8765);
  EXPECT_EQ(j["sources"], Json::array({"s1", "s2", "s3", "s4", "s5"}));
  EXPECT_EQ(j["scope"], "short_term");
  EXPECT_EQ(j["origin_type"], "unknown");
  EXPECT_EQ(j["content"], "full content, no preview");

  // A confidence of 0.0 is still written: presence depends on the optional holding a value, not on
  // that value being nonzero.
  const Json unknown = make_result_row(entry, std::nullopt, 0.0).to_json();
  EXPECT_TRUE(unknown["raw_similarity"].is_null());
  EXPECT_EQ(unknown["consensus_confidence"].get<double>(), 0.0);

  const Json node_started = make_result_row(entry, std::nullopt, std::nullopt, true).to_json();
  // The twelve keys of a text recall less origin_type, source_trust and raw_similarity leave nine.
  EXPECT_EQ(node_started.size(), 9u);
  EXPECT_FALSE(node_started.contains("raw_similarity"));
}

TEST(TraceRowTest, KeysInOrder) {
  TraceRow row{1, 2, 3, 4, 0.5, 0, 0};
  // Compares the dumped text, because key order matters here and not just content.
  EXPECT_EQ(json_dump(row.to_json()),
            "{\"iteration\": 1, \"spreading_from\": 2, \"new_activations\": 3, \"updates\": 4, \"volume\": 0.5, "
            "\"cross_cluster\": 0, \"supralinear_insights\": 0}");
}

// ---- Shape key --------------------------------------------------------------------------

constexpr const char* DEFAULT_CANONICAL =
    R"({"activation_threshold":0.1,"aux_seeds":null,"causal_direction_boost":1.5,"causal_direction_penalty":0.7,)"
    R"("causal_intent":"neutral","cluster_aware":true,"consensus_blend_alpha":null,"consensus_floor":null,)"
    R"("coverage_gossip_weight":1.0,"coverage_harvest":false,"coverage_lexical":true,"coverage_lexical_weight":1.0,)"
    R"("coverage_rank_limit":0,"cross_cluster_dampening":0.7,"decay_factor":0.3,"degree_norm_exponent":1.0,)"
    R"("degree_normalization":true,"domain_scope_node_ids":null,"edge_type_weights":{},"hub_dampening_enabled":true,)"
    R"("include_seeds_in_results":true,"insight_min_sources":2,"insight_threshold":0.15,"max_iterations":3,)"
    R"("max_results":20,"phase_gates":[1.0,0.8,0.5,0.3,0.15],"phase_gating_enabled":true,"rescue_max_per_query":3,)"
    R"("rescue_restore_boost":0.3,"retrievable_only":true,"scope_filter":null,"seed_count":20,"seed_threshold":0.3,)"
    R"("short_term_boost":0.15,"source_trust_weight":0.15,"strengthen_amount":0.05,"strengthen_on_retrieval":true,)"
    R"("strong_cue_similarity":0.7,"superseded_rank_penalty":25,"superseded_seed_factor":1.0,)"
    R"("supralinear_enabled":true,"supralinear_gamma":0.77,"use_boundary_permeability":true,)"
    R"("use_volume_termination":true,"volume_target":0.6})";

TEST(ShapeKeyTest, DefaultContextCanonicalTextAndKey) {
  JsonFormat format;
  // Compact separators and sorted keys make the text independent of field declaration order.
  format.python_separators = false;
  format.sort_keys = true;
  RetrievalContext ctx;
  EXPECT_EQ(json_dump(_canonical(ctx.to_plain()), format), DEFAULT_CANONICAL);
  EXPECT_EQ(context_shape_key(ctx), "afee9c4224815c41");
  // Sorting covers the keys only: array elements keep their order, and 1.0 keeps its decimal
  // point.
  EXPECT_EQ(json_dump(_canonical(Json{{"b", 1.0}, {"a", Json::array({true, nullptr})}}), format),
            R"({"a":[true,null],"b":1.0})");
}

TEST(ShapeKeyTest, OrderDoesNotMatterValuesDo) {
  const auto a = RetrievalContext::create(Json{{"domain_scope_node_ids", Json::array({"x", "y"})},
                                               {"edge_type_weights", Json{{"part_of", 1.6}, {"causal", 1.2}}}});
  // The id set sorts itself, but edge_type_weights keeps insertion order, so the two contexts
  // really differ in map order and the key must not.
  const auto b = RetrievalContext::create(Json{{"domain_scope_node_ids", Json::array({"y", "x"})},
                                               {"edge_type_weights", Json{{"causal", 1.2}, {"part_of", 1.6}}}});
  EXPECT_EQ(context_shape_key(a), context_shape_key(b));
  const std::string k20 = context_shape_key(RetrievalContext::create(Json{{"max_results", 20}}));
  // Raising max_results to 21 also moves the coupled seed_count to 21, so two fields differ
  // between these contexts.
  const std::string k21 = context_shape_key(RetrievalContext::create(Json{{"max_results", 21}}));
  EXPECT_NE(k20, k21);
  ASSERT_EQ(k20.size(), 16u);
  // No position found means every character is a lowercase hexadecimal digit.
  EXPECT_EQ(k20.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vorna::retrieval
