#include "vorna/core/graph_edge_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorna/core/adjacency.h"
#include "vorna/core/graph_slot_map.h"
#include "vorna/core/graph_test_support.h"

namespace vorna::core {
namespace {

using graph_testing::make_edge;

struct Tables {
  IdInternerPtr nodes = std::make_shared<IdInterner>();
  IdInternerPtr edges = std::make_shared<IdInterner>();
};

std::vector<std::string> ids_of(EdgeTable& table) {
  std::vector<std::string> out;
  for (const auto& edge : table.values()) out.push_back(edge->id);
  return out;
}

// Records come and go by several paths (admitted with the edge, built on a
// look-up, replaced, let go by removal); whatever the mix, each held edge
// answers with its one live record or an equal rebuilt one, a record is
// kept exactly while someone else holds it, and the order stays admission
// order.
TEST(EdgeTableTest, RecordsFollowTheirHoldersThroughFoldsAndRemovals) {
  struct Case {
    const char* name;
    // Runs on a table holding e0..e5 (e0, e2, e4 admitted with records the
    // test keeps in `held`; the others from values) and returns the ids
    // expected to keep a record after the fold.
    std::function<std::set<std::string>(EdgeTable&, std::vector<EdgePtr>& held)> step;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"every holder lets go",
       [](EdgeTable&, std::vector<EdgePtr>& held) {
         held.clear();
         return std::set<std::string>{};
       },
       {"e0", "e1", "e2", "e3", "e4", "e5"}},
      {"one holder stays, a row is looked up and kept",
       [](EdgeTable& table, std::vector<EdgePtr>& held) {
         EdgePtr kept = held[1];
         held.clear();
         held.push_back(kept);
         held.push_back(table.get("e3"));
         return std::set<std::string>{"e2", "e3"};
       },
       {"e0", "e1", "e2", "e3", "e4", "e5"}},
      {"removal lets records go and leaves the rest in order",
       [](EdgeTable& table, std::vector<EdgePtr>& held) {
         table.drop(*table.slot_of("e2"));
         EdgePtr erased = table.erase(*table.slot_of("e3"));
         EXPECT_EQ(erased->id, "e3") << "an erased row comes back as a record";
         held.erase(held.begin());  // e0 let go
         return std::set<std::string>{"e4"};
       },
       {"e0", "e1", "e4", "e5"}},
      {"a replaced record is the live one, on a row or a record alike",
       [](EdgeTable& table, std::vector<EdgePtr>& held) {
         held.clear();
         auto for_row = make_edge("e1", "n1", "n2", RelationshipType::SUPPORTS, 0.9);
         auto for_record = make_edge("e2", "n2", "n3", RelationshipType::CAUSAL, 0.8);
         table.replace_record(*table.slot_of("e1"), for_row);
         table.replace_record(*table.slot_of("e2"), for_record);
         EXPECT_EQ(table.get("e1"), for_row);
         EXPECT_EQ(table.get("e2"), for_record);
         EXPECT_EQ(table.type(*table.slot_of("e1")), RelationshipType::SUPPORTS);
         held.push_back(for_row);
         return std::set<std::string>{"e1"};
       },
       {"e0", "e1", "e2", "e3", "e4", "e5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tables names;
    EdgeTable table(names.nodes, names.edges);
    std::vector<EdgePtr> held;
    for (int i = 0; i < 6; ++i) {
      auto edge = make_edge("e" + std::to_string(i), "n" + std::to_string(i), "n" + std::to_string(i + 1),
                            RelationshipType::SEMANTIC, 0.1 * (i + 1));
      if (i % 2 == 0) {
        table.insert(edge);
        held.push_back(edge);
      } else {
        EdgeValues values = EdgeValues::of(*edge);
        const std::uint32_t slot = names.edges->intern(values.id);
        table.insert(std::move(values), slot, names.nodes->intern(edge->source_node),
                     names.nodes->intern(edge->target_node));
      }
    }
    const std::set<std::string> expect_kept = c.step(table, held);
    // The values each edge shows now; a fold must keep them.
    const std::vector<std::string> listed = ids_of(table);
    std::vector<Json> before;
    for (const auto& id : listed) before.push_back(table.get(id)->to_dict());
    table.compact_records();
    EXPECT_EQ(table.record_count(), expect_kept.size());
    std::set<std::string> with_record;
    table.for_each_slot([&](std::uint32_t slot) {
      if (table.record(slot)) with_record.emplace(table.id(slot));
    });
    EXPECT_EQ(with_record, expect_kept);
    for (const EdgePtr& edge : held) {
      if (table.contains(edge->id)) {
        EXPECT_EQ(table.get(edge->id), edge) << edge->id;
      }
    }
    EXPECT_EQ(ids_of(table), c.order);
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(table.get(listed[i])->to_dict(), before[i]) << listed[i];
    // A second fold with nobody holding anything leaves rows only.
    held.clear();
    table.compact_records();
    EXPECT_EQ(table.record_count(), 0U);
    EXPECT_EQ(table.size(), c.order.size());
  }
}

// The rare texts of an edge live beside its row: a fold of a record that
// dropped them must not bring back the texts an earlier fold stored.
TEST(EdgeTableTest, RareTextsAreStoredReplacedAndDroppedByFolds) {
  struct Case {
    const char* name;
    std::optional<std::string> subtype;
    std::optional<std::string> source_cluster;
    std::optional<std::string> target_cluster;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"subtype only", "sequence", std::nullopt, std::nullopt},
      {"clusters only", std::nullopt, "c1", "c2"},
      {"all", "co_access", "c3", std::nullopt},
  };
  const auto give = [](MemoryEdge& edge, const Case& c) {
    edge.relationship.subtype = c.subtype;
    edge.source_cluster_id = c.source_cluster;
    edge.target_cluster_id = c.target_cluster;
  };
  const auto expect = [](const MemoryEdge& edge, const Case& c) {
    EXPECT_EQ(edge.relationship.subtype, c.subtype);
    EXPECT_EQ(edge.source_cluster_id, c.source_cluster);
    EXPECT_EQ(edge.target_cluster_id, c.target_cluster);
  };
  for (const Case& first : cases) {
    for (const Case& second : cases) {
      SCOPED_TRACE(std::string(first.name) + " then " + second.name);
      Tables names;
      EdgeTable table(names.nodes, names.edges);
      auto edge = make_edge("e", "a", "b");
      give(*edge, first);
      table.insert(edge);
      edge.reset();
      ASSERT_EQ(table.compact_records(), 1U);

      EdgePtr again = table.get("e");
      expect(*again, first);
      give(*again, second);
      again.reset();
      ASSERT_EQ(table.compact_records(), 1U);
      expect(*table.get("e"), second);
    }
  }
}

// The numbers rows keep apart when off their defaults (the learned bias
// and the decay and access figures) come back bit for bit, whichever path
// stored them (a folded record, values, rows filled on several threads),
// after a row's numbers change and after a removed row's place is reused.
TEST(EdgeTableTest, NumbersOffTheirDefaultsComeBackBitForBit) {
  struct Case {
    const char* name;
    double meta, decay_rate, adaptive_decay_rate, access_consistency;
  };
  const std::vector<Case> cases = {
      {"defaults", 0.0, 0.01, 0.01, 0.5},
      {"negative zero bias", -0.0, 0.01, 0.01, 0.5},
      {"one rate", 0.0, 0.01, 0.0123, 0.5},
      {"all off", 0.25, 0.2, 0.3, 0.9},
  };
  const auto give = [](auto& values, const Case& c) {
    values.weight.current = 0.7;
    values.weight.initial = 0.6;
    values.weight.peak = 0.8;
    values.weight.structural = 0.4;
    values.weight.meta = c.meta;
    values.dynamics.activation_count = 3;
    values.dynamics.decay_rate = c.decay_rate;
    values.dynamics.adaptive_decay_rate = c.adaptive_decay_rate;
    values.dynamics.access_consistency = c.access_consistency;
  };
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  const auto expect = [&](const MemoryEdge& edge, const Case& c) {
    SCOPED_TRACE(edge.id + " as " + c.name);
    EXPECT_EQ(bits(edge.weight.meta), bits(c.meta));
    EXPECT_EQ(bits(edge.dynamics.decay_rate), bits(c.decay_rate));
    EXPECT_EQ(bits(edge.dynamics.adaptive_decay_rate), bits(c.adaptive_decay_rate));
    EXPECT_EQ(bits(edge.dynamics.access_consistency), bits(c.access_consistency));
    EXPECT_EQ(edge.weight.current, 0.7);
    EXPECT_EQ(edge.weight.initial, 0.6);
    EXPECT_EQ(edge.weight.peak, 0.8);
    EXPECT_EQ(edge.weight.structural, 0.4);
    EXPECT_EQ(edge.dynamics.activation_count, 3);
  };
  for (const Case& first : cases) {
    for (const Case& second : cases) {
      SCOPED_TRACE(std::string(first.name) + " then " + second.name);
      Tables names;
      EdgeTable table(names.nodes, names.edges);
      auto record = make_edge("by-record", "a", "b");
      give(*record, first);
      table.insert(record);
      record.reset();
      ASSERT_EQ(table.compact_records(), 1U);
      EdgeValues one = EdgeValues::of(*make_edge("by-values", "a", "b"));
      give(one, second);
      table.insert(std::move(one), names.edges->intern("by-values"), names.nodes->intern("a"),
                   names.nodes->intern("b"));
      std::vector<EdgeValues> values;
      std::vector<EdgeTable::NewRow> rows;
      for (int i = 0; i < 40; ++i) values.push_back(EdgeValues::of(*make_edge("row-" + std::to_string(i), "b", "c")));
      for (int i = 0; i < 40; ++i) {
        give(values[i], i % 2 == 0 ? first : second);
        rows.push_back({&values[i], names.edges->intern(values[i].id), names.nodes->intern("b"),
                        names.nodes->intern("c")});
      }
      table.insert_rows(rows, 4);
      for (int i = 0; i < 40; ++i) {
        names.nodes->add_ref(rows[i].source);
        names.nodes->add_ref(rows[i].target);
      }
      expect(*table.get("by-record"), first);
      expect(*table.get("by-values"), second);
      for (int i = 0; i < 40; ++i) expect(*table.get("row-" + std::to_string(i)), i % 2 == 0 ? first : second);
      ASSERT_EQ(table.compact_records(), 42U);

      // The numbers change; a removed row's place goes to a new one.
      EdgePtr changed = table.get("by-record");
      give(*changed, second);
      changed.reset();
      table.drop(*table.slot_of("row-0"));
      table.drop(*table.slot_of("by-values"));
      auto added = make_edge("added", "a", "c");
      give(*added, first);
      table.insert(added);
      added.reset();
      table.compact_records();
      expect(*table.get("by-record"), second);
      expect(*table.get("added"), first);
      for (int i = 1; i < 40; ++i) expect(*table.get("row-" + std::to_string(i)), i % 2 == 0 ? first : second);
    }
  }
}

// A row keeps its committed weight once when it equals the live weight and
// apart when not: whatever moves the live weight (set on the row or on a
// record folded back) and however the committed one was set (to the live
// weight, to zero, -0.0, NaN or another value), the committed weight reads
// back as set, bit for bit, and a removed edge's slot starts again at 0.
TEST(EdgeTableTest, TheCommittedWeightReadsBackAsSetWhateverMovesTheLiveWeight) {
  Tables names;
  EdgeTable table(names.nodes, names.edges);
  const std::uint32_t a = names.nodes->intern("a");
  const std::uint32_t b = names.nodes->intern("b");
  std::vector<std::uint32_t> slots;
  for (int i = 0; i < 6; ++i) slots.push_back(names.edges->intern("e" + std::to_string(i)));
  std::map<std::uint32_t, double> want;  // committed weight of each held slot
  auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value); };
  const double weights[] = {0.0, -0.0, 0.25, 0.5, 0.75, std::numeric_limits<double>::quiet_NaN()};
  std::mt19937 random(7);
  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t slot = slots[random() % slots.size()];
    const double weight = weights[random() % std::size(weights)];
    const bool held = want.count(slot) != 0;
    switch (random() % 7) {
      case 0:
        if (held) {
          table.drop(slot);
          want.erase(slot);
        } else {
          EdgeValues values = EdgeValues::of(*make_edge(std::string(names.edges->name(slot)), "a", "b"));
          values.weight.current = weight;
          if (random() % 2 == 0) {
            table.insert(std::move(values), slot, a, b);
            want[slot] = 0.0;
          } else {
            const EdgeTable::NewRow row{&values, slot, a, b};
            table.insert_rows(std::span(&row, 1), 1);
            want[slot] = weight;
          }
          names.nodes->add_ref(a);
          names.nodes->add_ref(b);
        }
        break;
      case 1:
      case 2:
        if (!held) break;
        want[slot] = random() % 2 == 0 ? table.current_weight(slot) : weight;
        table.set_committed_weight(slot, want[slot]);
        break;
      case 3:
        if (held) table.set_current_weight(slot, weight);
        break;
      case 4:
        if (held) table.get(slot)->weight.current = weight;
        break;
      default:
        table.compact_records();
    }
    for (const auto& [held_slot, committed] : want) {
      ASSERT_EQ(bits(table.committed_weight(held_slot)), bits(committed)) << "step " << step << " slot " << held_slot;
    }
  }
}

// Every value an edge shows, bit for bit, as text.
std::string values_of(const MemoryEdge& edge) {
  const auto bits = [](double x) { return std::to_string(std::bit_cast<std::uint64_t>(x)); };
  std::string out = edge.id + " " + edge.source_node + ">" + edge.target_node + " type " +
                    std::to_string(static_cast<int>(edge.relationship.type)) + " subtype " +
                    edge.relationship.subtype.value_or("-") + " bidirectional " +
                    std::to_string(edge.relationship.bidirectional) + " cross " + std::to_string(edge.cross_cluster) +
                    " clusters " + edge.source_cluster_id.value_or("-") + "/" + edge.target_cluster_id.value_or("-");
  for (double x : {edge.weight.current, edge.weight.initial, edge.weight.peak, edge.weight.structural, edge.weight.meta,
                   edge.dynamics.decay_rate, edge.dynamics.adaptive_decay_rate, edge.dynamics.access_consistency}) {
    out += " " + bits(x);
  }
  return out + " created " + std::to_string(edge.dynamics.created_at.micros()) + " activated " +
         std::to_string(edge.dynamics.last_activated.micros()) + " count " +
         std::to_string(edge.dynamics.activation_count);
}

// Under a random mix of admissions (as a record, from values, as rows),
// changes through records kept or let go, replaced records, folds and
// removals, starting from a first batch of rows (whose slots are those of
// its places in admission order), every held edge shows the values last
// given to it (activation counts of any 64-bit value among them, the rare
// numbers at or off their defaults), the edges list in admission order, a
// record someone holds stays the edge's, and the table holds a record
// exactly for the rows that have one.
TEST(EdgeTableTest, ValuesAfterChurnAnswerAsAPlainMap) {
  const std::int64_t counts[] = {0,          1,  7, 0xFFFFFFFFLL, 0x100000000LL, -1, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()};
  const double numbers[] = {0.0, -0.0, 0.01, 0.5, 0.7, 1e-300};
  for (const unsigned seed : {1U, 2U, 3U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](const auto& from) { return from[random() % std::size(from)]; };
    // Gives `edge` values of its own; the ends stay.
    auto vary = [&](MemoryEdge& edge) {
      edge.relationship.type = static_cast<RelationshipType>(random() % 12);
      edge.relationship.bidirectional = random() % 2 == 0;
      edge.relationship.subtype = random() % 4 == 0 ? std::optional<std::string>("sub") : std::nullopt;
      edge.cross_cluster = random() % 3 == 0;
      edge.source_cluster_id = random() % 4 == 0 ? std::optional<std::string>("c" + std::to_string(random() % 9))
                                                 : std::nullopt;
      edge.weight.current = pick(numbers);
      edge.weight.initial = pick(numbers);
      edge.weight.peak = pick(numbers);
      edge.weight.structural = pick(numbers);
      const bool tuned = random() % 2 == 0;
      edge.weight.meta = tuned ? pick(numbers) : 0.0;
      edge.dynamics.decay_rate = tuned ? pick(numbers) : 0.01;
      edge.dynamics.adaptive_decay_rate = 0.01;
      edge.dynamics.access_consistency = tuned ? pick(numbers) : 0.5;
      edge.dynamics.created_at = Timestamp::from_micros(static_cast<std::int64_t>(random()) * 1000);
      edge.dynamics.last_activated = Timestamp::from_micros(static_cast<std::int64_t>(random()) * 1000);
      edge.dynamics.activation_count = pick(counts);
    };
    Tables names;
    EdgeTable table(names.nodes, names.edges);
    const std::vector<std::string> ids = {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"};
    std::map<std::string, std::string> want;  // values of each held edge
    std::map<std::string, EdgePtr> held;      // records kept outside the table
    std::vector<std::string> order;           // admission order
    {
      std::vector<EdgeValues> first;
      std::vector<EdgeTable::NewRow> rows;
      for (const std::string& id : ids) {
        auto edge = make_edge(id, "n" + id, "m" + id);
        vary(*edge);
        const std::uint32_t slot = names.edges->intern(id);
        if (slot >= 5) continue;
        want[id] = values_of(*edge);
        order.push_back(id);
        first.push_back(EdgeValues::of(*edge));
      }
      for (std::size_t k = 0; k < first.size(); ++k) {
        rows.push_back({&first[k], static_cast<std::uint32_t>(k), names.nodes->intern(first[k].source_node),
                        names.nodes->intern(first[k].target_node)});
      }
      table.insert_rows(rows, 2);
      for (const EdgeTable::NewRow& row : rows) {
        names.nodes->add_ref(row.source);
        names.nodes->add_ref(row.target);
      }
    }
    for (int step = 0; step < 2000; ++step) {
      const std::string& id = pick(ids);
      const bool present = want.count(id) != 0;
      const std::string source = "n" + id, target = "m" + id;
      switch (random() % 8) {
        case 0:
        case 1: {
          if (present) {
            held.erase(id);
            table.drop(*table.slot_of(id));
            want.erase(id);
            order.erase(std::find(order.begin(), order.end(), id));
            break;
          }
          auto edge = make_edge(id, source, target);
          vary(*edge);
          want[id] = values_of(*edge);
          order.push_back(id);
          const std::uint32_t slot = names.edges->intern(id);
          const std::uint32_t from = names.nodes->intern(source);
          const std::uint32_t to = names.nodes->intern(target);
          switch (random() % 3) {
            case 0:
              table.insert(edge, slot, from, to);
              if (random() % 2 == 0) held[id] = edge;
              break;
            case 1:
              table.insert(EdgeValues::of(*edge), slot, from, to);
              break;
            default: {
              EdgeValues values = EdgeValues::of(*edge);
              const EdgeTable::NewRow row{&values, slot, from, to};
              table.insert_rows(std::span(&row, 1), 1);
            }
          }
          names.nodes->add_ref(from);
          names.nodes->add_ref(to);
          break;
        }
        case 2:
        case 3: {
          if (!present) break;
          EdgePtr edge = table.get(id);
          vary(*edge);
          table.set_type(*table.slot_of(id), edge->relationship.type);
          want[id] = values_of(*edge);
          if (random() % 2 == 0) held[id] = edge;
          break;
        }
        case 4:
          if (present) {
            auto edge = make_edge(id, source, target);
            vary(*edge);
            table.replace_record(*table.slot_of(id), edge);
            want[id] = values_of(*edge);
            held[id] = edge;
          }
          break;
        case 5:
          held.erase(id);
          break;
        case 6:
          if (present) {
            const double weight = pick(numbers);
            table.set_current_weight(*table.slot_of(id), weight);
            EdgePtr edge = table.get(id);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(edge->weight.current), std::bit_cast<std::uint64_t>(weight));
            want[id] = values_of(*edge);
          }
          break;
        default:
          table.compact_records();
      }
      ASSERT_EQ(table.size(), want.size()) << "step " << step;
      ASSERT_EQ(table.keys(), order) << "step " << step;
      std::size_t with_record = 0;
      table.for_each_slot([&](std::uint32_t slot) { with_record += table.record(slot) != nullptr; });
      ASSERT_EQ(table.record_count(), with_record) << "step " << step;
      for (const auto& [held_id, edge] : held) {
        if (want.count(held_id) != 0) {
          ASSERT_EQ(table.get(held_id), edge) << "step " << step << " " << held_id;
        }
      }
      if (step % 3 == 0) table.compact_records();  // the check below then reads rows, not records
      for (const auto& [held_id, values] : want) {
        ASSERT_EQ(values_of(*table.get(held_id)), values) << "step " << step;
      }
    }
  }
}

// Reads build records, and a long run of them lets go of those nobody
// holds, not only a commit: the records stay few, those held elsewhere stay
// the edges' own, and what was changed through a record let go is kept.
TEST(EdgeTableTest, ARunOfReadsKeepsOnlyTheRecordsSomeoneHolds) {
  Tables names;
  EdgeTable table(names.nodes, names.edges);
  constexpr int kEdges = 5000;
  std::vector<EdgeValues> values;
  std::vector<EdgeTable::NewRow> rows;
  values.reserve(kEdges);
  for (int i = 0; i < kEdges; ++i) {
    values.push_back(EdgeValues::of(*make_edge("e" + std::to_string(i), "a", "b")));
    values.back().dynamics.activation_count = i % 7 == 0 ? -i : i;
  }
  for (int i = 0; i < kEdges; ++i) {
    rows.push_back({&values[i], names.edges->intern(values[i].id), names.nodes->intern("a"), names.nodes->intern("b")});
  }
  table.insert_rows(rows, 2);
  for (int i = 0; i < kEdges; ++i) {
    names.nodes->add_ref(rows[i].source);
    names.nodes->add_ref(rows[i].target);
  }
  std::map<int, EdgePtr> kept;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kEdges; ++i) {
      EdgePtr edge = table.get("e" + std::to_string(i));
      if (round == 0 && i % 500 == 0) kept[i] = edge;
      if (round == 0 && i % 3 == 0) edge->weight.peak = 0.25 + i;
    }
    EXPECT_LT(table.record_count(), std::size_t{kEdges / 2}) << "round " << round;
  }
  for (const auto& [i, edge] : kept) EXPECT_EQ(table.get("e" + std::to_string(i)), edge) << i;
  for (int i = 0; i < kEdges; ++i) {
    SCOPED_TRACE(i);
    const EdgePtr edge = table.get("e" + std::to_string(i));
    EXPECT_EQ(edge->weight.peak, i % 3 == 0 ? 0.25 + i : 0.5);
    EXPECT_EQ(edge->dynamics.activation_count, i % 7 == 0 ? -i : i);
  }
}

// Slots far apart land in chunks made on demand: a slot in a chunk never
// made is simply absent, and the committed weight is kept per row.
TEST(EdgeTableTest, SlotsInChunksNeverMadeAreAbsent) {
  Tables names;
  EdgeTable table(names.nodes, names.edges);
  std::vector<std::uint32_t> filler;
  for (int i = 0; i < 5000; ++i) filler.push_back(names.edges->intern("unused-" + std::to_string(i)));
  const std::uint32_t far = names.edges->intern("far");
  ASSERT_GE(far, 5000U);
  auto edge = make_edge("far", "a", "b", RelationshipType::SEMANTIC, 0.25);
  table.insert(edge, far, names.nodes->intern("a"), names.nodes->intern("b"));
  table.set_committed_weight(far, 0.25);
  for (std::uint32_t slot : {0U, 1U, 2047U, far - 1, far + 1, far + 5000}) {
    EXPECT_FALSE(table.contains_slot(slot)) << slot;
  }
  EXPECT_TRUE(table.contains_slot(far));
  EXPECT_FALSE(table.contains("unused-3"));
  EXPECT_EQ(table.committed_weight(far), 0.25);
  EXPECT_EQ(table.slots(), std::vector<std::uint32_t>{far});

  EdgesByNode by_node;
  by_node.add(9000, far);
  EXPECT_TRUE(by_node.at(0).empty());
  EXPECT_TRUE(by_node.at(100000).empty());
  by_node.remove(50000, far);  // a node slot in no chunk: nothing to remove
  EXPECT_EQ(std::vector<std::uint32_t>(by_node.at(9000).begin(), by_node.at(9000).end()),
            std::vector<std::uint32_t>{far});
}

// A per-node map keeps a reference per held value wherever its slot lies;
// clearing it lets every id go.
TEST(GraphSlotMapTest, SparseSlotsKeepTheirValuesAndReferences) {
  auto names = std::make_shared<IdInterner>();
  std::vector<std::uint32_t> slots;
  for (int i = 0; i < 3000; ++i) slots.push_back(names->intern("n" + std::to_string(i)));
  {
    NodeSlotMap<std::string> map(names);
    map.insert_or_assign_slot(slots[2999], "high");
    map.insert_or_assign_slot(slots[3], "low");
    map.insert_or_assign("n1500", "middle");
    map.insert_or_assign_slot(slots[3], "low again");
    EXPECT_EQ(map.size(), 3U);
    EXPECT_EQ(map.items(), (std::vector<std::pair<std::string, std::string>>{
                               {"n3", "low again"}, {"n1500", "middle"}, {"n2999", "high"}}));
    EXPECT_EQ(map.find_slot(slots[2000]), nullptr);
    EXPECT_EQ(map.find_slot(5000000), nullptr);
    EXPECT_FALSE(map.erase_slot(5000000));
    EXPECT_TRUE(map.erase("n1500"));
    EXPECT_FALSE(map.contains("n1500"));

    // Only the map's two values keep ids alive.
    EXPECT_EQ(names->reclaim(), 2998U);
    EXPECT_EQ(names->live(), 2U);
    map.clear();
    EXPECT_EQ(map.size(), 0U);
    EXPECT_EQ(map.find_slot(slots[3]), nullptr);
    map.insert_or_assign("n3", "back");
  }
  EXPECT_EQ(names->reclaim(), 2U) << "the destroyed map let its last id go";
  EXPECT_EQ(names->live(), 0U);
}

// A shared per-node map answers as a per-node map does, keeps each
// distinct value once however many nodes hold it, and lets a value go with
// its last holder.
TEST(GraphSlotMapTest, SharedValuesAreHeldOnceAndLetGoWithTheirLastHolder) {
  using Domains = std::vector<std::string>;
  auto names = std::make_shared<IdInterner>();
  std::vector<std::uint32_t> slots;
  for (int i = 0; i < 3000; ++i) slots.push_back(names->intern("n" + std::to_string(i)));
  {
    SharedNodeSlotMap<Domains, TextListHash> map(names);
    for (int i = 0; i < 3000; i += 3) map.insert_or_assign_slot(slots[i], Domains{"home", "garden-" + std::to_string(i % 4)});
    EXPECT_EQ(map.size(), 1000U);
    EXPECT_EQ(map.distinct(), 4U);
    // Lists that differ only in order or length are other values.
    map.insert_or_assign("n1", Domains{"garden-0", "home"});
    map.insert_or_assign("n2", Domains{"home"});
    EXPECT_EQ(map.distinct(), 6U);
    EXPECT_EQ(map.at("n0"), (Domains{"home", "garden-0"}));
    EXPECT_EQ(map.at("n1"), (Domains{"garden-0", "home"}));
    EXPECT_EQ(map.find_slot(slots[2999]), nullptr);
    EXPECT_EQ(map.find_slot(5000000), nullptr);
    EXPECT_FALSE(map.erase_slot(5000000));
    // The nodes holding a value hold the one copy.
    EXPECT_EQ(map.find_slot(slots[0]), map.find_slot(slots[12]));

    struct Step {
      const char* what;
      std::function<void()> run;
      std::size_t size;
      std::size_t distinct;
    };
    const Step steps[] = {
        {"a value given again to its holder", [&] { map.insert_or_assign("n0", Domains{"home", "garden-0"}); }, 1002, 6},
        {"the one holder of a value takes another", [&] { map.insert_or_assign("n2", Domains{"home", "garden-1"}); },
         1002, 5},
        {"a holder of a shared value erased", [&] { EXPECT_TRUE(map.erase("n0")); }, 1001, 5},
        {"the last holder of a value erased", [&] { EXPECT_TRUE(map.erase("n1")); }, 1000, 4},
        {"an id that holds nothing erased", [&] { EXPECT_FALSE(map.erase("n1")); }, 1000, 4},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.run();
      EXPECT_EQ(map.size(), step.size);
      EXPECT_EQ(map.distinct(), step.distinct);
    }
    EXPECT_EQ(map.at("n2"), (Domains{"home", "garden-1"}));
    EXPECT_EQ(map.at("n12"), (Domains{"home", "garden-0"}));
    const auto items = map.items();
    ASSERT_EQ(items.size(), 1000U);
    EXPECT_EQ(items.front(), (std::pair<std::string, Domains>{"n2", {"home", "garden-1"}}));

    // Only the map's values keep ids alive.
    EXPECT_EQ(names->reclaim(), 2000U);
    EXPECT_EQ(names->live(), 1000U);
    map.clear();
    EXPECT_EQ(map.size(), 0U);
    EXPECT_EQ(map.distinct(), 0U);
    EXPECT_EQ(map.find("n3"), nullptr);
    map.insert_or_assign("n3", Domains{"back"});
  }
  EXPECT_EQ(names->reclaim(), 1000U) << "the destroyed map let its last id go";
  EXPECT_EQ(names->live(), 0U);
}

// Links between vertices whose slots lie in different chunks behave as
// links between neighbours in one chunk do.
TEST(AdjacencyTest, VerticesFarApartLinkAndLetGo) {
  auto vertices = std::make_shared<IdInterner>();
  auto edges = std::make_shared<IdInterner>();
  for (int i = 0; i < 2500; ++i) vertices->intern("pad" + std::to_string(i));
  Adjacency graph(vertices, edges);
  graph.add_vertex("a");
  graph.add_link("b", "a", "e1");
  graph.add_link("b", "b", "e2");
  graph.add_vertex_slot(vertices->intern("c"));
  EXPECT_EQ(graph.vertex_count(), 3U);
  EXPECT_EQ(graph.vertices(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(graph.neighbors("b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(graph.degree("b"), 3U);
  EXPECT_FALSE(graph.has_vertex("pad7")) << "an interned id is no vertex until added";
  EXPECT_FALSE(graph.remove_link("pad7", "a"));
  EXPECT_EQ(graph.link_edge_id("a", "b"), "e1");
  EXPECT_TRUE(graph.remove_vertex("b"));
  EXPECT_EQ(graph.link_count(), 0U);
  EXPECT_TRUE(graph.neighbors("a").empty());
  graph.clear();
  vertices->reclaim();
  edges->reclaim();
  EXPECT_EQ(vertices->live(), 0U);
  EXPECT_EQ(edges->live(), 0U);
}

// Per-node edge lists through random adds, removes, reservations and drops
// answer as a plain sorted set per node does: lists pass from empty through
// the few values kept in place to a block of their own and back.
TEST(EdgesByNodeTest, ListsAfterChurnAnswerAsAPlainSetPerNode) {
  struct Case {
    const char* name;
    std::uint32_t nodes;
    std::uint32_t edges;
    int steps;
  };
  const Case kCases[] = {
      {"a few nodes with long lists", 3, 200, 4000},
      {"many nodes with short lists", 400, 600, 6000},
      {"nodes in chunks far apart", 5, 40, 3000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    auto node_of = [&](std::uint32_t i) { return c.nodes == 5 ? i * 40000 : i; };
    EdgesByNode lists;
    std::map<std::uint32_t, std::set<std::uint32_t>> model;
    for (int step = 0; step < c.steps; ++step) {
      const std::uint32_t node = node_of(static_cast<std::uint32_t>(random() % c.nodes));
      const auto edge = static_cast<std::uint32_t>(random() % c.edges);
      switch (random() % 10) {
        case 0:
          lists.reserve(node, random() % 8);
          break;
        case 1:
          if (random() % 8 == 0) {
            lists.drop(node);
            model.erase(node);
          }
          break;
        case 2:
        case 3:
        case 4:
          lists.remove(node, edge);
          if (model.contains(node)) model[node].erase(edge);
          break;
        default:
          lists.add(node, edge);
          model[node].insert(edge);
      }
      const auto list = lists.at(node);
      const std::set<std::uint32_t>& want = model[node];
      ASSERT_EQ(std::vector<std::uint32_t>(list.begin(), list.end()),
                std::vector<std::uint32_t>(want.begin(), want.end()))
          << "step " << step << ", node " << node;
      ASSERT_EQ(lists.count(node), want.size());
    }
    for (const auto& [node, want] : model) {
      const auto list = lists.at(node);
      EXPECT_EQ(std::vector<std::uint32_t>(list.begin(), list.end()),
                std::vector<std::uint32_t>(want.begin(), want.end()))
          << node;
    }
  }
}

// The adjacency through random links, relinks, unlinks and vertex removals
// answers as a plain list of (neighbour, edge) per vertex in link order
// does: a relinked pair keeps its place and takes the new edge, and every
// id it let go of is released.
TEST(AdjacencyTest, LinksAfterChurnAnswerAsAPlainListPerVertex) {
  struct Case {
    const char* name;
    int vertices;
    int steps;
  };
  const Case kCases[] = {
      {"a dense few", 4, 3000},
      {"a sparse many", 60, 5000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto vertex_names = std::make_shared<IdInterner>();
    auto edge_names = std::make_shared<IdInterner>();
    std::mt19937 random(11);
    using Links = std::vector<std::pair<std::string, std::string>>;  // neighbour, edge id
    std::map<std::string, Links> model;
    {
      Adjacency graph(vertex_names, edge_names);
      auto find = [](Links& links, const std::string& neighbor) {
        return std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.first == neighbor; });
      };
      std::size_t model_links = 0;
      for (int step = 0; step < c.steps; ++step) {
        const std::string a = "v" + std::to_string(random() % c.vertices);
        const std::string b = "v" + std::to_string(random() % c.vertices);
        const std::string edge = "e" + std::to_string(step);
        switch (random() % 12) {
          case 0: {
            const bool had = model.contains(a);
            ASSERT_EQ(graph.remove_vertex(a), had);
            if (!had) break;
            for (const auto& [neighbor, id] : model[a]) {
              --model_links;
              if (neighbor != a) model[neighbor].erase(find(model[neighbor], a));
            }
            model.erase(a);
            break;
          }
          case 1:
          case 2:
          case 3: {
            const bool had = model.contains(a) && find(model[a], b) != model[a].end();
            ASSERT_EQ(graph.remove_link(a, b), had);
            if (!had) break;
            model[a].erase(find(model[a], b));
            if (a != b) model[b].erase(find(model[b], a));
            --model_links;
            break;
          }
          case 4:
            if (model.contains(a)) graph.reserve_links(*vertex_names->find(a), random() % 6);
            break;
          default: {
            graph.add_link(a, b, edge);
            Links& at_a = model[a];
            if (auto it = find(at_a, b); it != at_a.end()) {
              it->second = edge;
              if (a != b) find(model[b], a)->second = edge;
            } else {
              at_a.emplace_back(b, edge);
              if (a != b) model[b].emplace_back(a, edge);
              ++model_links;
            }
          }
        }
        ASSERT_EQ(graph.link_count(), model_links) << "step " << step;
        ASSERT_EQ(graph.vertex_count(), model.size()) << "step " << step;
        for (const std::string& v : {a, b}) {
          std::vector<std::string> neighbors;
          std::size_t degree = 0;
          if (auto it = model.find(v); it != model.end()) {
            for (const auto& [neighbor, id] : it->second) {
              neighbors.push_back(neighbor);
              degree += neighbor == v ? 2 : 1;
              ASSERT_EQ(graph.link_edge_id(v, neighbor), id) << "step " << step;
            }
          }
          ASSERT_EQ(graph.neighbors(v), neighbors) << "step " << step << ", vertex " << v;
          ASSERT_EQ(graph.degree(v), degree) << "step " << step << ", vertex " << v;
        }
      }
      std::size_t walked = 0;
      graph.for_each_link([&](const std::string& a, const std::string& b, const std::string& edge) {
        ++walked;
        auto it = find(model[a], b);
        ASSERT_NE(it, model[a].end());
        EXPECT_EQ(it->second, edge);
      });
      EXPECT_EQ(walked, model_links);
      // Only the held links' edges and the present vertices keep ids.
      vertex_names->reclaim();
      edge_names->reclaim();
      std::set<std::string> held_edges;
      for (const auto& [v, links] : model) {
        for (const auto& [neighbor, id] : links) held_edges.insert(id);
      }
      EXPECT_EQ(vertex_names->live(), model.size());
      EXPECT_EQ(edge_names->live(), held_edges.size());
    }
    vertex_names->reclaim();
    edge_names->reclaim();
    EXPECT_EQ(vertex_names->live(), 0U);
    EXPECT_EQ(edge_names->live(), 0U);
  }
}

}  // namespace
}  // namespace vorna::core
