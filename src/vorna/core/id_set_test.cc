#include "vorna/core/id_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorna/core/graph.h"
#include "vorna/core/graph_test_peer.h"
#include "vorna/core/graph_test_support.h"

namespace vorna::core {

// Stands for a queue whose pushes failed for want of memory: the entries
// are gone and only the slots' states say what waits for a reclaim.
class IdInternerTestPeer {
 public:
  static void lose_queue(IdInterner& names) {
    names._queued.clear();
    names._queue_lost = true;
  }
  static std::size_t buckets(const IdInterner& names) { return names._buckets; }
};

namespace {

using graph_testing::make_edge;
using graph_testing::make_node;

TEST(IdInternerTest, AReleasedSlotIsReusedOnlyOnceNoOlderCopyCanNameIt) {
  auto names = std::make_shared<IdInterner>();
  IdSet held(names);
  held.insert("keep");
  held.insert("gone");
  const std::uint32_t gone_slot = *names->find("gone");
  auto snapshot = std::make_unique<IdSet>(held);

  held.erase("gone");
  EXPECT_EQ(names->reclaim(), 1U);
  EXPECT_FALSE(names->find("gone"));
  EXPECT_TRUE(names->find("keep"));
  // The snapshot still names what it held, and a new id gets a new slot.
  EXPECT_EQ(snapshot->to_vector(), (std::vector<std::string>{"keep", "gone"}));
  EXPECT_NE(names->intern("newcomer"), gone_slot);
  EXPECT_EQ(snapshot->to_vector(), (std::vector<std::string>{"keep", "gone"}));

  // A copy of the snapshot keeps the snapshot's protection.
  auto copy_of_snapshot = std::make_unique<IdSet>(*snapshot);
  snapshot.reset();
  names->reclaim();
  EXPECT_NE(names->intern("second"), gone_slot);
  EXPECT_EQ(copy_of_snapshot->to_vector(), (std::vector<std::string>{"keep", "gone"}));

  // With no copy left, the released slots ("gone" and the two passing
  // ids nobody held) are handed out again before the range grows.
  copy_of_snapshot.reset();
  names->reclaim();
  const std::uint32_t range = names->size();
  std::vector<std::uint32_t> slots;
  for (const char* id : {"third", "fourth", "fifth"}) slots.push_back(names->intern(id));
  EXPECT_EQ(names->size(), range);
  EXPECT_NE(std::find(slots.begin(), slots.end(), gone_slot), slots.end());
}

// Texts held inline and out of line, at and around the inline limits, and
// texts that differ from each other only past a prefix or by a NUL byte.
// The lower-case text of a UUID is kept packed and rebuilt: every text
// that is almost one (upper case, braces, a dash moved, a digit past f)
// must come back as it went in and stay an id of its own. Slots are
// released and handed out again with the texts swapped round, so a long
// text lands where a short or packed one was and the reverse.
TEST(IdInternerTest, TextsOfEveryLengthKeepTheirSlotsAndReadBackWhole) {
  const std::string at_limit(36, 'a');
  const std::vector<std::string> texts = {
      "",
      "x",
      "node-1000000000",
      std::string(16, 'p'),
      std::string(17, 'p'),
      "0000123-node-id-of-uuid-length",
      "123e4567-e89b-12d3-a456-426614174000",
      "123e4567-e89b-12d3-a456-426614174001",
      "00000000-0000-0000-0000-000000000000",
      "ffffffff-ffff-ffff-ffff-ffffffffffff",
      "123E4567-E89B-12D3-A456-426614174000",
      "123e4567-e89b-12d3-a456-42661417400A",
      "{123e4567-e89b-12d3-a456-426614174000}",
      "123e4567e89b-12d3-a456-426614174000-",
      "123e4567-e89b-12d3-a456-42661417400g",
      "123e4567-e89b-12d3-a456_426614174000",
      "123e4567-e89b-12d3-a456-4266141740000",
      "123e4567-e89b-12d3-a456-42661417400",
      std::string("123e4567-e89b-12d3-a456-42661417400\0", 36),
      at_limit,
      at_limit + "a",
      at_limit + "b",
      std::string(300, 'z'),
      std::string("nul\0inside", 11),
      std::string("nul\0insidf", 11),
      "üñíçødé-ïd",
  };
  auto names = std::make_shared<IdInterner>();
  // Something else stays held, so released slots are reused rather than
  // every name being freed.
  IdSet other(names);
  other.insert("other");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "fresh slots" : "reused slots, texts swapped round");
    std::vector<std::string> order = texts;
    if (round == 1) std::reverse(order.begin(), order.end());
    IdSet held(names);
    std::vector<std::uint32_t> slots;
    for (const std::string& text : order) {
      held.insert(text);
      slots.push_back(*names->find(text));
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(names->find(order[i]), slots[i]);
      EXPECT_EQ(names->name(slots[i]), order[i]);
      EXPECT_EQ(names->name(slots[i]).size(), order[i].size());
    }
    // Cut or lengthened texts are other ids.
    EXPECT_FALSE(names->find(std::string(45, 'a')));
    EXPECT_FALSE(names->find(std::string(301, 'z')));
    EXPECT_FALSE(names->find("nul"));
    EXPECT_EQ(held.to_unordered_set(), std::unordered_set<std::string>(texts.begin(), texts.end()));
    if (round == 0) {
      held.clear();
      EXPECT_EQ(names->reclaim(), texts.size());
      EXPECT_EQ(names->live(), 1U);
    } else {
      EXPECT_EQ(names->size(), texts.size() + 1);  // every slot was reused
    }
  }
}

TEST(IdInternerTest, AnIdHeldByAnyCountedSetIsNeverReleased) {
  auto names = std::make_shared<IdInterner>();
  IdSet a(names);
  IdSet b(names);
  a.insert("x");
  b.insert("x");
  a.clear();
  names->reclaim();
  EXPECT_TRUE(names->find("x"));

  // A set moved keeps its members counted; the moved-from set holds nothing.
  IdSet moved(std::move(b));
  names->reclaim();
  EXPECT_TRUE(names->find("x"));
  b.insert("y");  // still counted after the move
  names->reclaim();
  EXPECT_TRUE(names->find("y"));

  // An id interned but never held goes at the next reclaim.
  names->intern("passing");
  names->reclaim();
  EXPECT_FALSE(names->find("passing"));

  moved.erase("x");
  b.erase("y");
  names->reclaim();
  EXPECT_EQ(names->live(), 0U);
  EXPECT_EQ(names->size(), 0U);  // nothing held, nothing pinned: all storage freed
}

TEST(IdInternerTest, ChurnKeepsTheSlotRangeAtTheIdsHeldAtOnce) {
  auto names = std::make_shared<IdInterner>();
  IdSet dense(names);
  for (int i = 0; i < 200; ++i) dense.insert("base-" + std::to_string(i));
  IdSet sparse(names);
  for (int i = 0; i < 100000; ++i) {
    const std::string id = "churn-" + std::to_string(i);
    dense.insert(id);
    sparse.insert(id);
    dense.erase(id);
    sparse.erase(id);
    names->reclaim();
  }
  EXPECT_LE(names->size(), 202U);
  EXPECT_EQ(names->live(), 200U);
}

TEST(IdInternerTest, CopiesDroppedOnOtherThreadsWhileTheWriterChurns) {
  auto names = std::make_shared<IdInterner>();
  IdSet held(names);
  for (int i = 0; i < 64; ++i) held.insert("base-" + std::to_string(i));
  std::vector<std::thread> readers;
  for (int round = 0; round < 200; ++round) {
    auto copy = std::make_shared<const IdSet>(held);
    readers.emplace_back([copy] {
      std::size_t names_seen = 0;
      for (const IdText& id : *copy) names_seen += id.empty() ? 0 : 1;
      EXPECT_EQ(names_seen, copy->size());
    });
    const std::string id = "churn-" + std::to_string(round);
    held.insert(id);
    held.erase("base-" + std::to_string(round % 64));
    names->reclaim();
    held.insert("base-" + std::to_string(round % 64));
    held.erase(id);
  }
  for (auto& t : readers) t.join();
}

// Ids released out of the middle of probe runs (every other one, a whole
// range, all but a few) must leave every remaining id findable under its
// slot, and the released ids gone, through growth of the table and reuse.
TEST(IdInternerTest, FindsEveryHeldIdAcrossReleasesAndGrowth) {
  struct Case {
    const char* name;
    int count;
    bool (*released)(int i, int count);
  };
  const Case kCases[] = {
      {"every other", 5000, [](int i, int) { return i % 2 == 1; }},
      {"first half", 5000, [](int i, int count) { return i < count / 2; }},
      {"all but every hundredth", 20000, [](int i, int) { return i % 100 != 0; }},
      {"one in three, few ids", 40, [](int i, int) { return i % 3 == 0; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto names = std::make_shared<IdInterner>();
    std::vector<std::uint32_t> slots;
    for (int i = 0; i < c.count; ++i) slots.push_back(names->intern("id-" + std::to_string(i)));
    std::size_t kept = 0;
    for (int i = 0; i < c.count; ++i) {
      if (c.released(i, c.count)) continue;
      names->add_ref(slots[static_cast<std::size_t>(i)]);
      ++kept;
    }
    EXPECT_EQ(names->reclaim(), static_cast<std::size_t>(c.count) - kept);
    EXPECT_EQ(names->live(), kept);
    for (int i = 0; i < c.count; ++i) {
      const auto found = names->find("id-" + std::to_string(i));
      if (c.released(i, c.count)) {
        EXPECT_FALSE(found) << i;
      } else {
        EXPECT_EQ(found, slots[static_cast<std::size_t>(i)]) << i;
      }
    }

    // The released ids come back on reused slots, new ids grow the table
    // past its old size, and every id still answers with its own slot.
    for (int i = 0; i < c.count; ++i) {
      if (!c.released(i, c.count)) continue;
      slots[static_cast<std::size_t>(i)] = names->intern("id-" + std::to_string(i));
    }
    EXPECT_EQ(names->size(), static_cast<std::uint32_t>(c.count));
    for (int i = c.count; i < 3 * c.count; ++i) slots.push_back(names->intern("id-" + std::to_string(i)));
    EXPECT_EQ(names->live(), static_cast<std::uint32_t>(3 * c.count));
    std::vector<std::uint32_t> distinct = slots;
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (int i = 0; i < 3 * c.count; ++i) {
      const std::string id = "id-" + std::to_string(i);
      EXPECT_EQ(names->find(id), slots[static_cast<std::size_t>(i)]) << i;
      EXPECT_EQ(names->name(slots[static_cast<std::size_t>(i)]), id);
    }
    EXPECT_FALSE(names->find("id-" + std::to_string(3 * c.count)));
  }
}

// Under churn of references, whether the release queue keeps its entries
// or loses them (as when room for one cannot be had), each reclaim
// releases exactly the ids nobody references, and every other id keeps its
// slot and name.
TEST(IdInternerTest, ReclaimReleasesWhatAPlainCountSaysWhateverTheQueueKept) {
  struct Case {
    const char* name;
    int lose_every;  // the queue is lost before every n-th reclaim; 0: never
  };
  const Case kCases[] = {{"queue kept", 0}, {"queue lost now and then", 5}, {"queue always lost", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto names = std::make_shared<IdInterner>();
    std::mt19937 random(11);
    std::map<std::string, int> refs;  // references of every id interned since it was last released
    std::map<std::string, std::uint32_t> slot_of;
    std::vector<std::unique_ptr<IdSet>> sets;
    for (int i = 0; i < 6; ++i) sets.push_back(std::make_unique<IdSet>(names));
    std::vector<std::string> members[6];
    for (int round = 0; round < 300; ++round) {
      for (int op = 0; op < 40; ++op) {
        const std::string id = "id-" + std::to_string(random() % 200);
        const std::size_t s = random() % sets.size();
        auto& in = members[s];
        const auto at = std::find(in.begin(), in.end(), id);
        switch (random() % 4) {
          case 0:  // interned alone, never held: released by the next reclaim
            slot_of[id] = names->intern(id);
            refs.try_emplace(id, 0);
            break;
          case 1:
          case 2:
            if (at != in.end()) break;
            sets[s]->insert(id);
            in.push_back(id);
            slot_of[id] = *names->find(id);
            ++refs[id];
            break;
          default:
            if (at == in.end()) break;
            sets[s]->erase(id);
            in.erase(at);
            --refs[id];
        }
      }
      if (c.lose_every != 0 && round % c.lose_every == 0) IdInternerTestPeer::lose_queue(*names);
      std::size_t expect_released = 0;
      for (auto it = refs.begin(); it != refs.end();) {
        if (it->second == 0) {
          ++expect_released;
          slot_of.erase(it->first);
          it = refs.erase(it);
        } else {
          ++it;
        }
      }
      ASSERT_EQ(names->reclaim(), expect_released) << "round " << round;
      ASSERT_EQ(names->live(), refs.size()) << "round " << round;
      for (int i = 0; i < 200; ++i) {
        const std::string id = "id-" + std::to_string(i);
        const auto found = names->find(id);
        if (refs.count(id) == 0) {
          ASSERT_FALSE(found) << "round " << round << " " << id;
        } else {
          ASSERT_EQ(found, slot_of.at(id)) << "round " << round << " " << id;
          ASSERT_EQ(names->name(*found), id);
        }
      }
    }
  }
}

// Interning a whole list at once into an interner that has handed out no
// slot must leave it exactly as interning the ids one after another does:
// the same slots, the same look-ups and names, and the same ids released
// and slots reused afterwards. Many threads over a small table make many
// probe runs meet the end of a thread's share of the table.
TEST(IdInternerTest, InterningAFreshListAtOnceEqualsInterningItInOrder) {
  struct Case {
    const char* name;
    int count;
    std::size_t workers;
    int repeat_every;  // every so many entries repeat an earlier one (0: none)
    int long_every;    // every so many ids are longer than a name holds inline (0: none)
  };
  const Case kCases[] = {
      {"nothing", 0, 4, 0, 0},
      {"one id", 1, 4, 0, 0},
      {"one thread", 3000, 1, 0, 0},
      {"many threads over a small table", 3000, 64, 0, 0},
      {"repeats, near and far", 20000, 16, 7, 0},
      {"long ids among short", 5000, 8, 0, 3},
      {"all of it", 40000, 64, 5, 11},
      // Numbered in several slices, into a table emptied on several threads.
      {"a list long enough to be cut", 300000, 8, 9, 13},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    std::vector<std::string> texts;
    for (int i = 0; i < c.count; ++i) {
      if (c.repeat_every != 0 && i > 0 && i % c.repeat_every == 0) {
        // The one just before, or one from anywhere before.
        texts.push_back(texts[rng() % 2 == 0 ? texts.size() - 1 : rng() % texts.size()]);
        continue;
      }
      std::string id = "edge-" + std::to_string(i);
      if (c.long_every != 0 && i % c.long_every == 0) id += std::string(60, 'x');
      texts.push_back(std::move(id));
    }
    std::vector<std::string_view> ids(texts.begin(), texts.end());
    std::vector<std::uint32_t> hashes;
    for (std::string_view id : ids) hashes.push_back(IdInterner::hash(id));

    auto fresh = std::make_shared<IdInterner>();
    auto one_by_one = std::make_shared<IdInterner>();
    const std::vector<std::uint32_t> slots = fresh->intern_fresh(ids, hashes, c.workers);
    std::vector<std::uint32_t> expected;
    for (std::string_view id : ids) expected.push_back(one_by_one->intern(id));
    ASSERT_EQ(slots, expected);
    EXPECT_EQ(fresh->size(), one_by_one->size());
    EXPECT_EQ(fresh->live(), one_by_one->live());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(fresh->find(ids[i]), expected[i]) << ids[i];
      ASSERT_EQ(fresh->name(expected[i]), ids[i]);
    }
    EXPECT_FALSE(fresh->find("edge-absent"));

    // The same ids held and released, then the same slots handed out again.
    for (IdInterner* names : {fresh.get(), one_by_one.get()}) {
      for (std::size_t i = 0; i < ids.size(); i += 3) names->add_ref(expected[i]);
    }
    EXPECT_EQ(fresh->reclaim(), one_by_one->reclaim());
    EXPECT_EQ(fresh->live(), one_by_one->live());
    for (int i = 0; i < c.count / 2 + 2; ++i) {
      const std::string id = "later-" + std::to_string(i);
      ASSERT_EQ(fresh->intern(id), one_by_one->intern(id)) << id;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(fresh->find(ids[i]), one_by_one->find(ids[i])) << ids[i];
  }
}

// A table made for a number of ids (by reserve, or by interning a fresh
// list) is made for that number, and stays a table that finds exactly what
// a plain map holds while ids come and go and it grows past the fill it was
// made for.
TEST(IdInternerTest, ATableMadeForItsIdsAnswersAsAPlainMapThroughChurnAndGrowth) {
  struct Case {
    const char* name;
    int made_for;  // ids the table is made for first
    bool fresh;    // made by interning them at once, else by reserve
    int steps;
  };
  const Case kCases[] = {
      {"reserved, small", 100, false, 20000},
      {"reserved, larger", 30000, false, 120000},
      {"a fresh list, small", 200, true, 20000},
      {"a fresh list, larger", 50000, true, 150000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(17);
    auto names = std::make_shared<IdInterner>();
    // The held ids and their slots, and the place of each in `held`.
    std::vector<std::pair<std::string, std::uint32_t>> held;
    std::unordered_map<std::string, std::size_t> model;
    auto hold = [&](const std::string& id, std::uint32_t slot) {
      names->add_ref(slot);
      model[id] = held.size();
      held.emplace_back(id, slot);
    };
    std::vector<std::string> texts;
    for (int i = 0; i < c.made_for; ++i) texts.push_back("edge-" + std::to_string(1000000000 + i));
    if (c.fresh) {
      std::vector<std::string_view> ids(texts.begin(), texts.end());
      std::vector<std::uint32_t> hashes;
      for (std::string_view id : ids) hashes.push_back(IdInterner::hash(id));
      const auto slots = names->intern_fresh(ids, hashes, 4);
      for (std::size_t i = 0; i < texts.size(); ++i) hold(texts[i], slots[i]);
    } else {
      names->reserve(static_cast<std::size_t>(c.made_for));
      for (const std::string& id : texts) hold(id, names->intern(id));
    }
    // Made for its ids, some more to spare: not the next power of two up.
    const std::size_t made = IdInternerTestPeer::buckets(*names);
    EXPECT_GE(made * 4, static_cast<std::size_t>(c.made_for) * 5);
    EXPECT_LE(made * 7, static_cast<std::size_t>(c.made_for) * 10 + 7 * 80);

    int next = c.made_for;
    std::size_t most = model.size();
    for (int step = 0; step < c.steps; ++step) {
      const auto roll = random() % 10;
      if (roll < 5 || model.empty()) {
        // Mostly new ids, so the table grows past what it was made for.
        const std::string id = "edge-" + std::to_string(1000000000 + next++);
        hold(id, names->intern(id));
      } else if (roll < 8) {
        const std::size_t at = random() % held.size();
        names->drop_ref(held[at].second);
        model.erase(held[at].first);
        if (at + 1 != held.size()) {
          held[at] = std::move(held.back());
          model[held[at].first] = at;
        }
        held.pop_back();
      } else {
        names->reclaim();
      }
      most = std::max(most, model.size());
      if (step % 4999 == 0) {
        const std::string absent = "edge-" + std::to_string(1000000000 + next + 1 + random() % 1000);
        ASSERT_FALSE(names->find(absent)) << absent;
        names->reclaim();
        ASSERT_EQ(names->live(), model.size()) << "step " << step;
        for (const auto& [id, slot] : held) ASSERT_EQ(names->find(id), slot) << id << " at step " << step;
      }
    }
    names->reclaim();
    ASSERT_EQ(names->live(), model.size());
    for (const auto& [id, slot] : held) {
      ASSERT_EQ(names->find(id), slot) << id;
      ASSERT_EQ(names->name(slot), id);
    }
    // Every id interned but not held now is gone.
    for (int i = 0; i < next; ++i) {
      const std::string id = "edge-" + std::to_string(1000000000 + i);
      ASSERT_EQ(names->find(id).has_value(), model.contains(id)) << id;
    }
    // Growing, it was never more than four fifths full.
    EXPECT_GE(IdInternerTestPeer::buckets(*names) * 4, most * 5);
  }
}

TEST(IdInternerTest, InterningAtOnceRefusesAnInternerThatHandedOutSlots) {
  auto names = std::make_shared<IdInterner>();
  const std::vector<std::string_view> ids{"a", "b"};
  const std::vector<std::uint32_t> hashes{IdInterner::hash("a"), IdInterner::hash("b")};
  EXPECT_THROW(names->intern_fresh(ids, std::vector<std::uint32_t>{hashes[0]}, 2), std::logic_error);
  names->intern("held");
  EXPECT_THROW(names->intern_fresh(ids, hashes, 2), std::logic_error);
  EXPECT_EQ(names->size(), 1U);
  EXPECT_FALSE(names->find("a"));
  // Once every slot is let go, the interner is fresh again.
  names->reclaim();
  ASSERT_EQ(names->size(), 0U);
  EXPECT_EQ(names->intern_fresh(ids, hashes, 2), (std::vector<std::uint32_t>{0, 1}));
}

// Readers may look ids up while the writer grows the table and shifts
// pairs back over released ones; a held id must never go missing.
TEST(IdInternerTest, ReadersFindHeldIdsWhileTheWriterGrowsAndReleases) {
  auto names = std::make_shared<IdInterner>();
  IdSet held(names);
  std::vector<std::uint32_t> base;
  for (int i = 0; i < 32; ++i) {
    held.insert("base-" + std::to_string(i));
    base.push_back(*names->find("base-" + std::to_string(i)));
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 0; i < 32; ++i) EXPECT_EQ(names->find("base-" + std::to_string(i)), base[static_cast<std::size_t>(i)]);
    }
  });
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 500; ++i) held.insert("churn-" + std::to_string(round) + "-" + std::to_string(i));
    for (int i = 0; i < 500; i += round % 3 + 1) held.erase("churn-" + std::to_string(round) + "-" + std::to_string(i));
    names->reclaim();
  }
  done = true;
  reader.join();
}

// The graph releases what it no longer holds: removed nodes and edges once
// their deletions are written, everything on clear().
TEST(GraphIdReleaseTest, ChurnLeavesTheIdRangesAtTheGraphsSize) {
  MemoryGraph graph;
  graph.add_node(make_node("base", "the node that stays"));
  const auto& node_names = MemoryGraphTestPeer::_node_names(graph);
  const auto& edge_names = MemoryGraphTestPeer::_edge_names(graph);
  for (int i = 0; i < 20000; ++i) {
    const std::string id = "n" + std::to_string(i);
    graph.add_node(make_node(id, "churned memory " + std::to_string(i)), true);
    graph.add_edge(make_edge("e" + std::to_string(i), "base", id));
    graph.remove_node(id);
    // The deletion is still to be written: the id must stay known.
    ASSERT_TRUE(node_names->find(id));
    graph.clear_pending_changes();
  }
  EXPECT_LE(node_names->size(), 4U);
  EXPECT_LE(edge_names->size(), 4U);
  EXPECT_EQ(node_names->live(), 1U);
  EXPECT_EQ(edge_names->live(), 0U);
  EXPECT_TRUE(graph.get_node("base"));

  graph.clear();
  EXPECT_EQ(node_names->size(), 0U);
  EXPECT_EQ(edge_names->size(), 0U);
}

TEST(GraphIdReleaseTest, ASnapshotKeepsNamingWhatItHeldAfterTheGraphMovesOn) {
  MemoryGraph graph;
  graph.add_node(make_node("old", "a memory that will be forgotten"));
  graph.add_node(make_node("kept", "a memory that stays here"));
  auto snapshot = graph.retrievable_ids_snapshot();
  graph.remove_node("old");
  graph.clear_pending_changes();
  for (int i = 0; i < 50; ++i) graph.add_node(make_node("new" + std::to_string(i), "later memory " + std::to_string(i)));
  std::vector<std::string> seen = snapshot->to_vector();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"kept", "old"}));
  EXPECT_TRUE(snapshot->contains("kept"));
  EXPECT_FALSE(snapshot->contains("new0"));
}

}  // namespace
}  // namespace vorna::core
