/*
 * Checks how fingerprint text is parsed and how the map files holder slots under fingerprints. The
 * map tests intern holder names in an IdInterner shared with the map, file pairs of fingerprint
 * and slot, and read the names back. One test replays random operations on a plain set of pairs
 * and compares the answers. The others call reclaim() and then find() to see whether an entry
 * still holds its holder's id.
 */
#include "vorna/core/fingerprint_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorna/core/record.h"

namespace vorna::core {
namespace {

TEST(FingerprintTest, OnlyTheLowerCaseTextOfADigestParses) {
  const std::string digest = content_fingerprint("some content to fingerprint");
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // A digest made up of decimal digits alone is unchanged by upper-casing and still parses, so
  // that row expects success exactly when both texts are equal.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"a content fingerprint", digest, true},
      {"all zeros", std::string(32, '0'), true},
      {"all f", std::string(32, 'f'), true},
      {"upper case", upper, upper == digest},
      {"one digit short", digest.substr(1), false},
      {"one digit more", digest + "0", false},
      {"a letter past f", std::string(31, '0') + "g", false},
      {"a space", " " + digest.substr(1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Fingerprint::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (parsed) {
      EXPECT_EQ(parsed->hex(), c.text);
    }
  }
}

// Fingerprints whose first bytes are few, so that many share a home place
// and their runs wrap past the table's end: erasing from the middle of a
// run must leave every entry after it found.
std::string crowded_fingerprint(std::mt19937& random) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  // The first half takes one of six values: fifteen times f or 0, then 0, 1 or 2. The second half
  // draws sixteen digits from 0 to 3, which keeps fingerprints that start alike distinct.
  std::string text = random() % 2 == 0 ? "ffffffffffffffff" : "0000000000000000";
  text[15] = DIGITS[random() % 3];
  for (int i = 0; i < 16; ++i) text += DIGITS[random() % 4];
  return text;
}

// Every (fingerprint, holder) pair ever filed answers as a plain set of
// pairs does: several holders of one fingerprint included, an erase of one
// leaving the others.
TEST(FingerprintMapTest, LookupsAfterErasesAndGrowthAnswerAsASetOfPairs) {
  auto names = std::make_shared<IdInterner>();
  std::vector<std::uint32_t> slots;
  for (int i = 0; i < 64; ++i) slots.push_back(names->intern("node-" + std::to_string(i)));
  for (std::uint32_t seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    // The standard fixes the output of mt19937 for a given seed, so a failing seed replays the
    // same steps.
    std::mt19937 random(seed);
    FingerprintMap map(names);
    std::set<std::pair<std::string, std::uint32_t>> want;
    std::vector<std::string> seen;  // with repeats, as drawn
    std::size_t shared = 0;         // checks that met a fingerprint of several holders
    for (int step = 0; step < 3000; ++step) {
      // Draws 0 to 4 insert, 5 to 7 erase, 8 reserves and 9 compares every fingerprint seen so
      // far.
      const int op = static_cast<int>(random() % 10);
      // Few slots per step, so that fingerprints drawn again get holders beside the first.
      const std::uint32_t slot = slots[random() % 6];
      if (op < 5 || seen.empty()) {
        // About one insert in three draws a new fingerprint; the rest repeat an earlier one, which
        // gives it a second holder or files a pair again after its erase.
        const std::string fingerprint = random() % 3 == 0 || seen.empty() ? crowded_fingerprint(random)
                                                                          : seen[random() % seen.size()];
        const auto [key, filed] = map.insert(fingerprint, slot);
        ASSERT_EQ(filed, want.emplace(fingerprint, slot).second) << fingerprint;
        ASSERT_TRUE(key);
        EXPECT_EQ(key->hex(), fingerprint);
        seen.push_back(fingerprint);
      } else if (op < 8) {
        // The drawn pair may never have been filed, or be erased already, so both answers of
        // erase() are compared.
        const std::string& fingerprint = seen[random() % seen.size()];
        ASSERT_EQ(map.erase(fingerprint, slot), want.erase({fingerprint, slot}) == 1) << fingerprint;
      } else if (op == 8) {
        map.reserve(map.size() + random() % 200);
      } else {
        // Fingerprints whose holders were all erased are asked for too, and must give an empty
        // list.
        for (const std::string& fingerprint : std::set<std::string>(seen.begin(), seen.end())) {
          std::vector<std::string> holders;  // ascending by slot, as the map lists them
          // Zero is the lowest slot value, so the search starts at the fingerprint's first pair.
          for (auto it = want.lower_bound({fingerprint, 0}); it != want.end() && it->first == fingerprint; ++it) {
            holders.push_back(std::string(names->name(it->second)));
          }
          ASSERT_EQ(map.holders(fingerprint), holders) << fingerprint;
          EXPECT_EQ(map.contains(fingerprint), !holders.empty());
          if (holders.size() > 1) ++shared;
        }
      }
      ASSERT_EQ(map.size(), want.size());
    }
    // Without this the run could pass having never compared a fingerprint with several holders.
    EXPECT_GT(shared, 0u);
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [fingerprint, slot] : want) items.emplace_back(fingerprint, std::string(names->name(slot)));
    // The set orders holders of one fingerprint by slot, while items() is compared in order of
    // holder name.
    std::sort(items.begin(), items.end());
    EXPECT_EQ(map.items(), items);
  }
}

TEST(FingerprintMapTest, AnEntryKeepsItsHoldersIdUntilTheEntryGoes) {
  const std::string fp_a = content_fingerprint("content a");
  const std::string fp_b = content_fingerprint("content b");
  struct Case {
    const char* name;
    bool take_ref_later;
    int ending;  // 0: erased, 1: cleared, 2: the map destroyed
  };
  for (const Case& c : {Case{"erased", false, 0}, Case{"cleared", false, 1}, Case{"destroyed", false, 2},
                        Case{"reference taken after filing", true, 0}}) {
    SCOPED_TRACE(c.name);
    auto names = std::make_shared<IdInterner>();
    auto map = std::make_unique<FingerprintMap>(names);
    const std::uint32_t holder = names->intern("holder");
    ASSERT_TRUE(map->insert(fp_a, holder, !c.take_ref_later).second);
    ASSERT_TRUE(map->insert(fp_b, holder, !c.take_ref_later).second);
    // Entries filed with the last argument false do not hold the id yet, so take_ref is called
    // once for each of the two.
    if (c.take_ref_later) {
      map->take_ref(holder);
      map->take_ref(holder);
    }
    // The node left every other index: its slot is not reused while an
    // entry names it.
    names->reclaim();
    // A freed slot could be handed out again; the next number shows that the holder's slot was
    // kept.
    EXPECT_EQ(names->intern("newcomer"), holder + 1);
    EXPECT_EQ(map->holders(fp_a), std::vector<std::string>{"holder"});
    // Filing a pair again must not add a hold on the id, or the holder would outlive its entries
    // at the last check.
    EXPECT_FALSE(map->insert(fp_a, holder).second);
    ASSERT_TRUE(map->erase(fp_b, holder));
    names->reclaim();
    EXPECT_EQ(names->find("holder"), holder);
    switch (c.ending) {
      case 0:
        EXPECT_TRUE(map->erase(fp_a, holder));
        EXPECT_FALSE(map->erase(fp_a, holder));
        break;
      case 1:
        map->clear();
        break;
      default:
        map.reset();
    }
    if (map) {
      EXPECT_FALSE(map->contains(fp_a));
    }
    names->reclaim();
    EXPECT_FALSE(names->find("holder"));
  }
}

TEST(FingerprintMapTest, ATextThatIsNoFingerprintIsNeverFiled) {
  auto names = std::make_shared<IdInterner>();
  FingerprintMap map(names);
  const std::uint32_t holder = names->intern("holder");
  const auto [key, filed] = map.insert("fp-not-a-digest", holder);
  EXPECT_FALSE(key);
  EXPECT_FALSE(filed);
  EXPECT_FALSE(map.contains("fp-not-a-digest"));
  EXPECT_TRUE(map.holders("fp-not-a-digest").empty());
  EXPECT_FALSE(map.erase("fp-not-a-digest", holder));
  EXPECT_EQ(map.size(), 0U);
  // Interning alone does not hold an id, so a refused insert must leave the name free to be
  // reclaimed.
  names->reclaim();
  EXPECT_FALSE(names->find("holder"));
}

}  // namespace
}  // namespace vorna::core
