/*
 * Runs the small operations on a MemoryNode and its metadata parts and compares their results with
 * fixed numbers, from decay and state changes to trust, salience and valence. Many tests are a
 * table of cases and a loop that builds a fresh object per row, applies one operation and checks
 * what it left behind, so the numbers of a row spell out the formula. The fixture shares two
 * global hooks with the code under test, the record clock and the trust tracker. Both must be
 * taken out after a test, or the next one would read them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vorna/core/engine_node.h"
#include "vorna/core/trust.h"

namespace vorna::core {
namespace {

Timestamp at(std::string_view iso) { return parse_iso(iso).value(); }

// Holds the records' clock still at a known instant for each test.
class NodeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_record_clock(&_clock); }
  void TearDown() override {
    // The hook holds the address of a fixture member, so it must be cleared before the fixture is
    // destroyed.
    set_record_clock(nullptr);
    // A tracker left in place could raise scores that other tests expect at their base, such as
    // 0.35 for a URL with an id.
    set_trust_tracker(nullptr);
  }
  MemoryNode node(double accessibility = 1.0) {
    MemoryNode n;
    n.accessibility = accessibility;
    return n;
  }
  FakeClock _clock{at("2026-01-01T00:00:00Z")};
};

TEST_F(NodeOpsTest, DecayLowersAccessibilityButNotBelowTheFloor) {
  struct Case {
    double start, rate, min_threshold, expected;
  };
  const Case kCases[] = {
      {1.0, 0.005, MIN_ACCESSIBILITY_THRESHOLD, 0.995},
      {1e-9, 0.005, MIN_ACCESSIBILITY_THRESHOLD, 1e-9},
      {0.0, 0.005, MIN_ACCESSIBILITY_THRESHOLD, 1e-9},  // raised to the floor
      {0.8, 1.0, 0.25, 0.25},
      {0.8, 1.5, 0.25, 0.25},  // negative product
      {0.4, 0.5, 0.3, 0.3},
      {1.0, -0.5, 0.0, 1.5},  // no upper bound
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.start << " rate " << c.rate);
    auto n = node(c.start);
    EXPECT_DOUBLE_EQ(n.decay_accessibility(c.rate, c.min_threshold), c.expected);
    EXPECT_DOUBLE_EQ(n.accessibility, c.expected);
    EXPECT_EQ(n.state, NodeState::PENDING);
  }
}

// The amount is added and the sum cut at 1.0, so 0.95 + 0.1 becomes 1.0. There is no lower bound:
// 0.2 - 0.5 gives -0.3.
TEST_F(NodeOpsTest, BoostRaisesAccessibilityUpToOne) {
  struct Case {
    double start, amount, expected;
  };
  const Case kCases[] = {{0.95, 0.1, 1.0}, {1.0, 0.1, 1.0}, {1e-9, 0.1, 0.100000001}, {0.2, -0.5, -0.3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start);
    auto n = node(c.start);
    EXPECT_DOUBLE_EQ(n.boost_accessibility(c.amount), c.expected);
  }
}

// A new node is PENDING and must change state before recall may return it. The setters do not
// guard against earlier states, so activate() after retract() makes the node retrievable again.
// None of them touches accessibility, not even decay().
TEST_F(NodeOpsTest, StateSettersDecideWhetherANodeIsRetrievable) {
  struct Case {
    std::function<void(MemoryNode&)> op;
    NodeState expected;
    bool retrievable;
  };
  const Case kCases[] = {
      {[](MemoryNode&) {}, NodeState::PENDING, false},
      {[](MemoryNode& n) { n.activate(); }, NodeState::ACTIVE, true},
      {[](MemoryNode& n) { n.mark_contested(); }, NodeState::CONTESTED, true},
      {[](MemoryNode& n) { n.retract(); }, NodeState::RETRACTED, false},
      {[](MemoryNode& n) { n.retract(); n.retract(); }, NodeState::RETRACTED, false},
      {[](MemoryNode& n) { n.retract(); n.activate(); }, NodeState::ACTIVE, true},
      {[](MemoryNode& n) { n.decay(); }, NodeState::DECAYED, true},
      {[](MemoryNode& n) { n.state = NodeState::CONTEXTUAL; }, NodeState::CONTEXTUAL, true},
      {[](MemoryNode& n) { n.state = NodeState::QUARANTINED; }, NodeState::QUARANTINED, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(to_string(c.expected));
    auto n = node(0.5);
    c.op(n);
    EXPECT_EQ(n.state, c.expected);
    EXPECT_EQ(n.is_retrievable(), c.retrievable);
    EXPECT_EQ(n.accessibility, 0.5);
  }
  auto a = node();
  a.mark_historical("b");
  a.mark_historical("c");
  EXPECT_EQ(a.state, NodeState::HISTORICAL);
  EXPECT_EQ(a.superseded_by, "c");
  // activate() changes the state but not the link, so a filled superseded_by does not prove that a
  // node is HISTORICAL.
  a.activate();
  EXPECT_EQ(a.superseded_by, "c");
}

// Each access adds one to the count, stores the clock's time and boosts accessibility by 0.1. Two
// calls take the count from 1 to 3 and accessibility from 0.5 to 0.7. The node is retracted first,
// which shows that an access does not bring it back into recall.
TEST_F(NodeOpsTest, AccessRecordsAndBoostsButLeavesTheState) {
  auto n = node(0.5);
  n.retract();
  n.temporal.access_count = 1;
  _clock.advance(60);
  n.access();
  _clock.advance(60);
  n.access();
  EXPECT_EQ(n.temporal.access_count, 3);
  EXPECT_EQ(n.temporal.last_accessed, at("2026-01-01T00:02:00Z"));
  EXPECT_DOUBLE_EQ(n.accessibility, 0.7);
  EXPECT_FALSE(n.is_retrievable());
}

TEST_F(NodeOpsTest, ScopeFollowsConsolidation) {
  TemporalMetadata t;
  EXPECT_EQ(t.scope(), MemoryScope::SHORT_TERM);
  EXPECT_TRUE(t.is_short_term() && !t.is_long_term() && !t.is_consolidated());
  t.mark_consolidated();
  _clock.advance(5);
  // A repeated mark replaces the time, 00:00:00 by 00:00:05, so consolidated_at tells the latest
  // consolidation and not the first.
  t.mark_consolidated();
  EXPECT_EQ(t.consolidated_at, at("2026-01-01T00:00:05Z"));
  EXPECT_EQ(t.scope(), MemoryScope::LONG_TERM);
  EXPECT_TRUE(t.is_long_term() && t.is_consolidated());
  t.mark_short_term();
  EXPECT_EQ(t.scope(), MemoryScope::SHORT_TERM);
}

// Days are rounded down, not toward zero: 36 hours give 1, -1 hour gives -1 and -25 hours give -2.
// So 0 means that less than a day is left, and a negative number that the node has expired. At the
// exact instant it has not expired yet, which the standing clock lets the row with 0 hours hit.
TEST_F(NodeOpsTest, ExpiryCountsWholeDaysAndExpiresOnlyAfterTheInstant) {
  struct Case {
    double hours_ahead;
    bool expired;
    std::int64_t days;
  };
  const Case kCases[] = {{36, false, 1}, {23, false, 0}, {0, false, 0}, {-1, true, -1}, {-25, true, -2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hours_ahead);
    auto n = node();
    n.set_expiration(_clock.now().plus_seconds(c.hours_ahead * 3600));
    EXPECT_EQ(n.is_expired(), c.expired);
    EXPECT_EQ(n.days_until_expiration(), c.days);
    EXPECT_TRUE(n.has_expiration());
  }
  auto plain = node();
  EXPECT_FALSE(plain.is_expired());
  EXPECT_FALSE(plain.days_until_expiration());
  EXPECT_FALSE(plain.apply_expiration());
  EXPECT_EQ(plain.get_expiration_policy(), ExpirationPolicy::MARK_DECAYED);
  plain.set_expiration(at("2020-01-01T00:00:00Z"), ExpirationPolicy::HARD_DELETE);
  // Clearing removes the time and also puts the policy back to its default, so an earlier
  // HARD_DELETE does not linger on the node.
  plain.clear_expiration();
  EXPECT_FALSE(plain.has_expiration());
  EXPECT_EQ(plain.get_expiration_policy(), ExpirationPolicy::MARK_DECAYED);
}

// Under MARK_DECAYED accessibility falls from 0.6 to the floor in every row, but the state changes
// only for the ACTIVE and HISTORICAL nodes. DECAYED is retrievable, so moving a RETRACTED or
// QUARANTINED node there would bring it back into recall. Under HARD_DELETE the call returns true
// and leaves the node as it was, so the result alone does not tell whether anything changed.
TEST_F(NodeOpsTest, ExpirationDecaysOrLeavesTheNodeByPolicyAndNeverRevivesOne) {
  struct Case {
    NodeState start;
    ExpirationPolicy policy;
    NodeState expected;
    double accessibility;
  };
  const Case kCases[] = {
      {NodeState::ACTIVE, ExpirationPolicy::MARK_DECAYED, NodeState::DECAYED, 1e-9},
      {NodeState::HISTORICAL, ExpirationPolicy::MARK_DECAYED, NodeState::DECAYED, 1e-9},
      // Expiry never revives a memory that recall must not return.
      {NodeState::RETRACTED, ExpirationPolicy::MARK_DECAYED, NodeState::RETRACTED, 1e-9},
      {NodeState::QUARANTINED, ExpirationPolicy::MARK_DECAYED, NodeState::QUARANTINED, 1e-9},
      {NodeState::ACTIVE, ExpirationPolicy::HARD_DELETE, NodeState::ACTIVE, 0.6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(to_string(c.start)) + " " + std::string(to_string(c.policy)));
    auto n = node(0.6);
    n.state = c.start;
    n.set_expiration(at("2025-12-31T00:00:00Z"), c.policy);
    EXPECT_TRUE(n.apply_expiration());
    EXPECT_TRUE(n.apply_expiration());  // the expiry stays armed
    EXPECT_EQ(n.state, c.expected);
    EXPECT_EQ(n.accessibility, c.accessibility);
    EXPECT_TRUE(n.has_expiration());
  }
}

// Confidence starts at 0.5. A successful verification adds 0.1, a failed one takes 0.2, a
// contradiction takes 0.3 and each new evidence id adds 0.05, all held between 0 and 1. For a
// fact, 0.85 is too little and about 0.9 is enough.
TEST_F(NodeOpsTest, EvidenceStepsGradeConfidenceAndClassification) {
  struct Case {
    const char* name;
    std::function<void(EpistemicMetadata&)> steps;
    double confidence;
    bool can_be_fact;
    EpistemicClassification derived;
  };
  const std::vector<Case> cases = {
      {"fresh", [](EpistemicMetadata&) {}, 0.5, false, EpistemicClassification::ASSUMPTION},
      {"0.85 verified is not a fact",
       [](EpistemicMetadata& e) {
         e.confidence = 0.75;
         e.record_verification(VerificationMethod::USER_CONFIRMED);
       },
       0.85, false, EpistemicClassification::ASSUMPTION},
      {"four verifications",
       [](EpistemicMetadata& e) {
         // Added one at a time in doubles, four steps of 0.1 end a hair below 0.9, and the record
         // must still pass as a fact.
         for (int i = 0; i < 4; ++i) e.record_verification(VerificationMethod::EXTERNAL_SOURCE);
       },
       0.9, true, EpistemicClassification::FACT},
      {"capped", [](EpistemicMetadata& e) { e.confidence = 0.95; e.record_verification(VerificationMethod::USER_CONFIRMED); },
       1.0, true, EpistemicClassification::FACT},
      {"failed at 0.1",
       [](EpistemicMetadata& e) {
         e.confidence = 0.1;
         // 0.1 - 0.2 stops at 0 and yields PENDING, while the contradiction row below also ends at
         // 0 and yields SPECULATION. The derived class thus depends on more than the confidence.
         e.record_verification(VerificationMethod::USER_CONFIRMED, false);
       },
       0.0, false, EpistemicClassification::PENDING},
      {"contradiction at 0.2", [](EpistemicMetadata& e) { e.confidence = 0.2; e.record_contradiction(); }, 0.0,
       false, EpistemicClassification::SPECULATION},
      {"contradicted at 1.0",
       [](EpistemicMetadata& e) {
         e.confidence = 1.0;
         e.verified = true;
         e.record_contradiction();
       },
       0.7, false, EpistemicClassification::ASSUMPTION},
      {"failure unverifies",
       [](EpistemicMetadata& e) {
         e.confidence = 1.0;
         e.verified = true;
         e.record_verification(VerificationMethod::USER_CONFIRMED, false);
       },
       0.8, false, EpistemicClassification::ASSUMPTION},
      {"evidence once",
       [](EpistemicMetadata& e) {
         e.add_evidence("n1");
         e.add_evidence("n1");
       },
       0.55, false, EpistemicClassification::ASSUMPTION},
      {"low confidence", [](EpistemicMetadata& e) { e.confidence = 0.3; }, 0.3, false,
       EpistemicClassification::SPECULATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EpistemicMetadata e;
    c.steps(e);
    EXPECT_NEAR(e.confidence, c.confidence, 1e-12);
    EXPECT_EQ(e.can_be_fact(), c.can_be_fact);
    EXPECT_EQ(e.auto_classify(), c.derived);
    EXPECT_EQ(e.classification, EpistemicClassification::PENDING);  // never stored
  }
  EpistemicMetadata e;
  // A failed attempt is recorded too, with its count, time and method.
  e.record_verification(VerificationMethod::LOGICAL_DERIVATION, false);
  EXPECT_EQ(e.verification_count, 1);
  EXPECT_EQ(e.last_verified, _clock.now());
  EXPECT_EQ(e.verification_method, VerificationMethod::LOGICAL_DERIVATION);
  e.add_evidence("a");
  e.add_evidence("b");
  e.add_evidence("a");
  EXPECT_EQ(e.evidence_node_ids, (std::vector<std::string>{"a", "b"}));
}

// Each origin has a base, such as 0.8 for USER, 0.7 for SYSTEM_DERIVED and 0.35 for EXTERNAL_URL.
// Every ancestor takes off 0.05, and the ingestion stamp moves the score by its own amount. Five
// ancestors on an UNKNOWN origin give 0.2 - 0.25, which is held at 0.0.
TEST_F(NodeOpsTest, TrustScoreFollowsOriginDepthAndStamp) {
  struct Case {
    const char* name;
    OriginType origin;
    std::optional<std::string> origin_id;
    int depth;
    Json stamp;
    double expected;
  };
  const std::vector<Case> cases = {
      {"new node", OriginType::UNKNOWN, std::nullopt, 0, nullptr, 0.2},
      {"user with id", OriginType::USER, "session", 0, nullptr, 0.8},
      {"knowledge package", OriginType::KNOWLEDGE_PACKAGE, std::nullopt, 0, nullptr, 0.2},
      {"derived depth 3", OriginType::SYSTEM_DERIVED, std::nullopt, 3, nullptr, 0.7 - 3 * 0.05},
      {"unknown depth 5", OriginType::UNKNOWN, std::nullopt, 5, nullptr, 0.0},
      {"url without id", OriginType::EXTERNAL_URL, std::nullopt, 0, nullptr, 0.35},
      {"url empty id, stamp", OriginType::EXTERNAL_URL, "", 0, Json{{"fetcher", "mcp"}}, 0.4},
      {"url with id, no records", OriginType::EXTERNAL_URL, "https://a.org/x", 0, nullptr, 0.35},
      {"user with the highest stamp", OriginType::USER, std::nullopt, 0,
       Json{{"fetcher", "mcp"}, {"content_signal", "ai-input=yes"}}, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProvenanceChain p;
    p.origin_type = c.origin;
    p.origin_id = c.origin_id;
    // The names must differ, because add_ancestor() drops an id already in the chain and the depth
    // would stay at 1.
    for (int i = 0; i < c.depth; ++i) p.add_ancestor("a" + std::to_string(i));
    p.ingestion_stamp = c.stamp;
    EXPECT_NEAR(p.calculate_trust_score(), c.expected, 1e-12);
  }
  // A converted stamp with only fetcher "mcp" scores 0.4 + 0.05.
  MemoryNode n;
  n.provenance = ingestion_to_provenance_chain({{"fetcher", "mcp"}});
  EXPECT_NEAR(n.get_trust_score(), 0.45, 1e-12);
}

TEST_F(NodeOpsTest, TrustScoreAsksTheTrackerOnlyForExternalOriginsWithAnId) {
  auto tracker = std::make_shared<SourceTrustTracker>();
  set_trust_tracker(tracker);
  for (int i = 0; i < 10; ++i) {
    tracker->record_verification("https://good.org/page", OriginType::EXTERNAL_URL,
                                 VerificationOutcome::VERIFIED_ACCURATE);
  }
  ProvenanceChain p;
  p.origin_type = OriginType::EXTERNAL_URL;
  // Another letter case, an explicit default port and another path still lead to the records made
  // above, so trust is kept per site and not per page. Ten accurate verifications raise the score
  // from 0.35 to 0.55.
  p.origin_id = "HTTPS://Good.org:443/other";
  EXPECT_NEAR(p.calculate_trust_score(), 0.55, 1e-12);
  EXPECT_NEAR(p.calculate_trust_score(false), 0.35, 1e-12);
  p.origin_type = OriginType::USER;
  EXPECT_NEAR(p.calculate_trust_score(), 0.8, 1e-12);
  EXPECT_EQ(tracker->size(), 1u);
}

// The setters replace only part of the chain. set_user_provenance() drops the old origin_id and
// stores the time, but keeps the ingestion stamp and the ancestor, and both go on counting in the
// trust score.
TEST_F(NodeOpsTest, ProvenanceSettersRecordTheirOriginAndTime) {
  MemoryNode n;
  n.provenance.ingestion_stamp = Json{{"fetcher", "brave"}};
  n.provenance.add_ancestor("x");
  n.provenance.origin_id = "old";
  n.set_user_provenance();
  EXPECT_TRUE(n.is_user_sourced());
  EXPECT_FALSE(n.provenance.origin_id);
  EXPECT_EQ(n.provenance.origin_timestamp, _clock.now());
  EXPECT_EQ(n.provenance.ingestion_stamp, (Json{{"fetcher", "brave"}}));
  EXPECT_EQ(n.provenance.get_chain_depth(), 1);

  // The depth is 2 and not 3, because the new parents replace the old ancestor. Ancestors added
  // later extend provenance_chain alone; derived_from keeps the direct parents.
  n.set_derived_provenance({"a", "b"});
  EXPECT_EQ(n.provenance.get_chain_depth(), 2);
  n.provenance.add_ancestor("c");
  n.provenance.add_ancestor("a");
  EXPECT_EQ(n.provenance.provenance_chain, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(n.provenance.derived_from, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n.provenance.derivation_method, DerivationMethod::INFERENCE);
  EXPECT_TRUE(n.is_system_derived() && n.is_ai_generated());

  // Compared after the refused call, which must check the origin type before it writes any field.
  const ProvenanceChain before = n.provenance;
  try {
    n.set_ai_provenance(OriginType::USER);
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "origin_type must be LLM_GENERATED, AI_ASSISTED, or AI_UNKNOWN, got OriginType.USER");
  }
  EXPECT_EQ(n.provenance, before);
  n.set_ai_provenance(OriginType::AI_ASSISTED, "model-x");
  EXPECT_EQ(n.provenance.external_author, "model-x");

  // Unlike set_ai_provenance(), this setter accepts a type outside its own group. The queries go
  // by the stored origin type and not by the setter used.
  n.set_external_provenance(OriginType::USER, "id");
  EXPECT_TRUE(n.is_user_sourced() && !n.is_externally_sourced());
  n.provenance.origin_type = OriginType::SYSTEM_CONSOLIDATED;
  EXPECT_FALSE(n.is_ai_generated() || n.is_system_derived());
  EXPECT_TRUE(n.has_known_provenance());
}

// Each key adds its own amount, and an unusable value adds 0. Risk costs 0.05 at 0.4 and 0.1 at
// 0.75, while 0.39 is still free. The row with four bad signs sums to -0.05 - 0.05 - 0.1 - 0.1 =
// -0.3.
TEST_F(NodeOpsTest, IngestionStampAdjustsTrustByFetcher) {
  struct Case {
    Json stamp;
    double expected;
  };
  // Signals and postures are compared without regard to case, and where a signal holds both
  // answers, yes wins. The risk score may be a text that reads as a number.
  const Case kCases[] = {
      {nullptr, 0.0},
      {{{"fetcher", "mcp"}}, 0.05},
      {{{"fetcher", "FireCrawl"}}, -0.05},
      {{{"fetcher", 7}}, 0.0},
      {{{"content_signal", "AI-INPUT=NO"}}, -0.05},
      {{{"content_signal", "ai-input=no; ai-input=yes"}}, 0.05},
      {{{"posture_at_ingest", "LOCKDOWN"}}, -0.1},
      {{{"posture_at_ingest", "odd"}}, 0.0},
      {{{"risk_score", "0.75"}}, -0.1},
      {{{"risk_score", 0.4}}, -0.05},
      {{{"risk_score", 0.39}}, 0.0},
      {{{"risk_score", "high"}}, 0.0},
      {{{"fetcher", "x"}, {"content_signal", "ai-input=no"}, {"posture_at_ingest", "lockdown"}, {"risk_score", 0.9}},
       -0.3},
      {{{"fetcher", "mcp"}, {"content_signal", "ai-input=yes"}}, 0.1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stamp.dump());
    EXPECT_NEAR(_ingestion_stamp_trust_adjustment(c.stamp), c.expected, 1e-12);
  }
}

TEST_F(NodeOpsTest, StampSurvivesARestartWithTheSameMeaning) {
  auto n = get_node_class().create({{"content", "fetched"}, {"provenance", {{"origin_type", "user"}}}});
  n->provenance.ingestion_stamp = {{"fetcher", "mcp"}, {"risk_score", 0.8}, {"retrieval_weight", 0.25}};
  // The base 0.8, +0.05 for the fetcher and -0.1 for the risk make 0.75. The retrieval weight has
  // no part in it.
  const double score = n->get_trust_score();
  auto back = node_from_dict(json_parse(json_dump(n->to_dict())));
  EXPECT_DOUBLE_EQ(back->get_trust_score(), score);
  EXPECT_NEAR(score, 0.8 + 0.05 - 0.1, 1e-12);
  EXPECT_EQ(stamp_retrieval_weight(*back), 0.25);
}

// The weight is also held at 0 from below, which is where negative infinity ends. A missing, null,
// unreadable or NaN weight means 1.0, so a faulty stamp does not push a memory down.
TEST_F(NodeOpsTest, RetrievalWeightComesFromTheStampClampedToOne) {
  struct Case {
    Json stamp;
    double expected;
  };
  const Case kCases[] = {
      {nullptr, 1.0},
      {{{"retrieval_weight", 0.25}}, 0.25},
      {{{"retrieval_weight", 1.7}}, 1.0},
      {{{"retrieval_weight", -0.2}}, 0.0},
      {{{"retrieval_weight", "0.5"}}, 0.5},
      {{{"retrieval_weight", "heavy"}}, 1.0},
      {{{"retrieval_weight", "nan"}}, 1.0},
      {{{"retrieval_weight", nullptr}}, 1.0},
      {{{"retrieval_weight", "-inf"}}, 0.0},
      {{{"other", 1}}, 1.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stamp.dump());
    MemoryNode n;
    n.provenance.ingestion_stamp = c.stamp;
    EXPECT_EQ(stamp_retrieval_weight(n), c.expected);
  }
  EXPECT_EQ(stamp_retrieval_weight(nullptr), 1.0);
}

TEST_F(NodeOpsTest, IngestionStampBecomesAProvenanceChain) {
  EXPECT_EQ(ingestion_to_provenance_chain(nullptr), ProvenanceChain{});
  const Json stamp = {{"fetcher", "mcp"}, {"source_url", "https://x.org"}, {"ingested_at", "2026-01-01T00:00:00Z"}};
  auto p = ingestion_to_provenance_chain(stamp, {std::nullopt, std::nullopt, "Ann"});
  EXPECT_EQ(p.origin_type, OriginType::EXTERNAL_API);
  EXPECT_EQ(p.origin_id, "https://x.org");
  EXPECT_EQ(p.origin_timestamp, at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(p.external_author, "Ann");
  EXPECT_EQ(p.ingestion_stamp, stamp);
  // The fetcher is matched with its case here. As EXTERNAL_API has a base of 0.4 and EXTERNAL_URL
  // one of 0.35, the spelling alone moves the trust score.
  EXPECT_EQ(ingestion_to_provenance_chain({{"fetcher", "MCP"}}).origin_type, OriginType::EXTERNAL_URL);
  EXPECT_EQ(ingestion_to_provenance_chain({{"risk_score", 1}}).origin_type, OriginType::EXTERNAL_URL);
  // A malformed stamp throws instead of losing the bad key, so callers must be ready for the
  // error.
  EXPECT_THROW(ingestion_to_provenance_chain({{"source_url", 5}}), ValidationError);
  EXPECT_THROW(ingestion_to_provenance_chain({{"ingested_at", "soon"}}), ValidationError);
}

// The score is the sum of factor times weight. Fresh factors are 0.5 for emphasis, 1.0 for recency
// and 0 for the rest, and a name left out of a given map weighs 0.2. With only recency at 2.0 the
// sum is 0.5 * 0.2 + 1.0 * 2.0 = 2.1, so the score is not cut at 1.
TEST_F(NodeOpsTest, SalienceIsRecalculatedFromWeightedFactors) {
  using Weights = std::map<std::string, double>;
  struct Case {
    const char* name;
    // No map and an empty map differ: the first uses the built-in weights and gives 0.325, the
    // second weighs each factor 0.2 and gives 0.3.
    std::optional<Weights> weights;
    SalienceFactors factors;
    double expected;
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, {}, 0.325},
      {"all ones", std::nullopt, {1, 1, 1, 1, 1}, 1.0},
      {"empty map", Weights{}, {}, 0.5 * 0.2 + 1.0 * 0.2},
      {"only emphasis", Weights{{"user_emphasis", 1.0}}, {}, 0.7},
      {"only recency 2.0", Weights{{"recency", 2.0}}, {}, 2.1},
      {"stranger names", Weights{{"bogus", 9.0}}, {}, 0.5 * 0.2 + 1.0 * 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SalienceMetadata s;
    s.factors = c.factors;
    EXPECT_NEAR(s.recalculate(c.weights), c.expected, 1e-12);
    EXPECT_EQ(s.score, s.recalculate(c.weights));
    EXPECT_EQ(s.factors, c.factors);
  }
}

TEST_F(NodeOpsTest, ValenceIsReadFromTheWordsOfAText) {
  struct Case {
    const char* text;
    const char* label;
    double intensity;
  };
  // Words are split at whitespace, the no-break space included, and matched whole. Punctuation
  // stays attached, so "happy!" in the first row is no match: the label is neutral, and the 0.2
  // comes from "so" and the mark.
  const Case kCases[] = {
      {"I am so happy!", "neutral", 0.2},
      {"HAPPY and Grateful", "positive", 0.4},
      {"happy sad", "neutral", 0.0},
      {"happy great joy love", "positive", 0.6},
      {"sad very so really", "negative", 0.4},
      {"happy !!!!!", "positive", 0.4},
      {"happy great joy very so !!!!!", "positive", 1.0},
      {"thanks loved sadly", "neutral", 0.0},
      {"thank\u00a0love", "positive", 0.4},
      {" \t ", "neutral", 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    MemoryNode n;
    n.content = c.text;
    n.analyze_emotional_valence();
    EXPECT_EQ(n.associations.emotional_valence, c.label);
    EXPECT_NEAR(n.associations.emotional_intensity, c.intensity, 1e-12);
  }
}

// A stored intensity of 0.0 counts as unset and the label supplies the value, 1.0 for
// strong_positive and 0.3 for mixed. Polarity gives the sign and not the degree. Two missing
// labels do not match each other, yet a missing one matches neutral.
TEST_F(NodeOpsTest, ValenceLabelsGiveIntensityAndMatchEachOther) {
  auto assoc = [](std::optional<std::string> label, double intensity) {
    AssociationMetadata a;
    a.emotional_valence = std::move(label);
    a.emotional_intensity = intensity;
    return a;
  };
  EXPECT_EQ(assoc("strong_positive", 0.0).get_intensity(), 1.0);
  EXPECT_EQ(assoc("strong_positive", 0.2).get_intensity(), 0.2);
  EXPECT_EQ(assoc("mixed", 0.0).get_intensity(), 0.3);
  EXPECT_EQ(assoc("Very Positive", 0.0).get_polarity(), 1.0);
  EXPECT_EQ(assoc("mild_negative", 0.0).get_polarity(), -1.0);
  EXPECT_EQ(assoc("mixed", 0.0).get_polarity(), 0.0);
  EXPECT_FALSE(assoc(std::nullopt, 0.0).matches_valence(assoc(std::nullopt, 0.0)));
  EXPECT_TRUE(assoc(std::nullopt, 0.0).matches_valence(assoc("neutral", 0.0)));
  EXPECT_TRUE(assoc("positive", 0.0).matches_valence(assoc("mild_positive", 0.0)));
  EXPECT_FALSE(assoc("positive", 0.0).matches_valence(assoc("strong_positive", 0.0)));
  EXPECT_FALSE(assoc("positive", 0.0).matches_valence(assoc("negative", 0.0)));

  MemoryNode n;
  // Given intensities are held between 0 and 1, with NaN ending at 1.0. Leaving the argument out
  // keeps the earlier value.
  n.set_emotional_valence("negative", 1.7);
  EXPECT_EQ(n.associations.emotional_intensity, 1.0);
  n.set_emotional_valence("negative", -0.5);
  EXPECT_EQ(n.associations.emotional_intensity, 0.0);
  n.associations.emotional_intensity = 0.3;
  n.set_emotional_valence("positive");
  EXPECT_EQ(n.associations.emotional_intensity, 0.3);
  n.set_emotional_valence("negative", std::nan(""));
  EXPECT_EQ(n.associations.emotional_intensity, 1.0);

  MemoryNode m;
  m.set_emotional_valence("negative", 0.0);
  // The stored 0.0 lets the label supply 0.7, which is written to the salience factor before the
  // score is recalculated: 0.325 + 0.7 * 0.2 = 0.465.
  EXPECT_NEAR(m.sync_emotional_salience(), 0.325 + 0.7 * 0.2, 1e-12);
  EXPECT_EQ(m.salience.factors.emotional_valence, 0.7);
}

// Places and participants are compared as exact text, so case and trailing blanks matter. A
// location that is present but empty equals another empty one, while a node without a context
// shares nothing.
TEST_F(NodeOpsTest, EpisodicAndValidationQueriesReadTheContext) {
  auto with = [](std::optional<std::string> location, std::vector<std::string> participants) {
    MemoryNode n;
    EpisodicContext ctx;
    ctx.location = std::move(location);
    ctx.participants = std::move(participants);
    n.episodic_context = ctx;
    return n;
  };
  MemoryNode bare;
  auto full = with("kitchen", {"p1"});
  EXPECT_FALSE(bare.has_episodic_location() || bare.has_episodic_participants());
  EXPECT_FALSE(bare.shares_location_with(full));
  EXPECT_EQ(bare.shares_participants_with(full), (std::pair<bool, std::vector<std::string>>{false, {}}));
  EXPECT_TRUE(with("", {}).shares_location_with(with("", {})));
  EXPECT_FALSE(with("Kitchen", {}).shares_location_with(with("kitchen", {})));
  EXPECT_FALSE(with("kitchen", {}).shares_location_with(with("kitchen ", {})));
  EXPECT_EQ(with(std::nullopt, {"p1", "p2", "p1"}).shares_participants_with(with(std::nullopt, {"P1", "p2"})),
            (std::pair<bool, std::vector<std::string>>{true, {"p2"}}));
  EXPECT_EQ(with(std::nullopt, {"a"}).shares_participants_with(with(std::nullopt, {"b"})),
            (std::pair<bool, std::vector<std::string>>{false, {}}));
  EXPECT_TRUE(with(std::nullopt, {""}).has_episodic_participants());

  struct Case {
    std::optional<std::string> severity;
    bool suspicious, warnings;
  };
  // Severity words are matched exactly, so "Warning" counts as none. A severity alone is not a
  // finding; that takes a flag.
  const Case kCases[] = {{std::nullopt, false, false},
                         {"info", false, false},
                         {"warning", false, true},
                         {"suspicious", true, true},
                         {"Warning", false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.severity.value_or("none"));
    ValidationMetadata v;
    v.max_severity = c.severity;
    EXPECT_EQ(v.is_suspicious(), c.suspicious);
    EXPECT_EQ(v.has_warnings(), c.warnings);
    EXPECT_FALSE(v.has_findings());
  }
  ValidationMetadata flagged;
  flagged.flags = {"pii"};
  EXPECT_TRUE(flagged.has_findings());
}

}  // namespace
}  // namespace vorna::core
