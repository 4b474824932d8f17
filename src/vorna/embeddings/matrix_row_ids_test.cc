#include "vorna/embeddings/matrix_row_ids.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vorna::embeddings {
namespace {

// What the row ids should hold: the filed ids by text, and each row's id
// (filed or unlinked).
struct Model {
  std::map<std::string, std::size_t> filed;
  std::vector<std::optional<std::string>> rows;
};

void expect_same(const MatrixRowIds& ids, const Model& model, const std::vector<std::string>& absent) {
  ASSERT_EQ(ids.size(), model.filed.size());
  ASSERT_EQ(ids.rows(), model.rows.size());
  for (const auto& [id, row] : model.filed) ASSERT_EQ(ids.find(id), row) << "id '" << id << "'";
  for (const std::string& id : absent) {
    if (!model.filed.contains(id)) {
      ASSERT_FALSE(ids.find(id)) << "id '" << id << "' was not filed";
    }
  }
  for (std::size_t row = 0; row < model.rows.size(); ++row) {
    ASSERT_EQ(ids.holds(row), model.rows[row].has_value()) << "row " << row;
    const std::string* held = ids.id_at(row);
    ASSERT_EQ(held != nullptr, model.rows[row].has_value()) << "row " << row;
    if (held != nullptr) {
      ASSERT_EQ(*held, *model.rows[row]) << "row " << row;
    }
  }
  ASSERT_EQ(ids.id_at(model.rows.size()), nullptr);
  std::map<std::string, std::size_t> listed;
  ids.for_each_filed([&](std::string_view id, std::size_t row) { listed.emplace(std::string(id), row); });
  ASSERT_EQ(listed, model.filed);
}

// Whether the high bits of the id's hash, which place it in the index, put
// it in the last eighth of any table: ids that all do crowd there, and
// their probe runs go on across the table's end.
bool homes_at_the_end(const std::string& id) {
  return (static_cast<std::uint64_t>(std::hash<std::string_view>{}(id)) >> 32) >= 0xE0000000u;
}

// Ids, files, unlinks, releases and regrowth at random, each step against a
// plain map. Small tables with many ids crowd the probe runs, so closing up
// after a removal moves entries across the table's end and past others'
// home slots; ids of 15 and 16 bytes sit on either side of the inline
// string size, and the empty id is one among them.
TEST(MatrixRowIdsTest, LookupsAfterRemovalsAndRegrowthAnswerAsAPlainMap) {
  struct Case {
    const char* name;
    std::size_t ids;        // distinct ids drawn from
    std::size_t start_rows;
    std::size_t reserve;    // 0: none
    int steps;
    bool crowd_at_end = false;  // only ids placed in the table's last eighth
  };
  const std::vector<Case> cases = {
      {"few ids, a small table", 12, 4, 0, 3000},
      {"many ids grown from nothing", 600, 0, 0, 12000},
      {"room made first", 300, 300, 300, 6000},
      {"crowded at the table's end", 40, 0, 0, 6000, true},
      {"crowded at the end of a table made first", 200, 200, 200, 6000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(1234);
    std::vector<std::string> pool;
    if (!c.crowd_at_end || homes_at_the_end("")) pool.push_back("");
    for (std::size_t i = 1; pool.size() < c.ids; ++i) {
      std::string id = i % 3 == 0 ? "node-" + std::to_string(1000000000 + i)
                                  : i % 3 == 1 ? "n" + std::to_string(i) : "id-0123456789ab" + std::to_string(i);
      if (!c.crowd_at_end || homes_at_the_end(id)) pool.push_back(std::move(id));
    }
    std::vector<std::string> absent = {"absent", "node-999", "id-0123456789ab", "n"};
    MatrixRowIds ids;
    ids.resize_rows(c.start_rows);
    if (c.reserve > 0) ids.reserve(c.reserve);
    Model model;
    model.rows.resize(c.start_rows);
    std::vector<std::size_t> unlinked;  // rows holding an unlinked id
    for (int step = 0; step < c.steps; ++step) {
      const std::string& id = pool[rng() % pool.size()];
      const int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        // File an id at a row holding none, growing the table when none is free.
        std::size_t row = model.rows.size();
        for (std::size_t r = 0; r < model.rows.size(); ++r) {
          if (!model.rows[r]) {
            row = r;
            break;
          }
        }
        if (row == model.rows.size()) {
          const std::size_t grown = model.rows.size() + 1 + model.rows.size() / 2;
          ids.resize_rows(grown);
          model.rows.resize(grown);
        }
        const bool fresh = !model.filed.contains(id);
        ASSERT_EQ(ids.insert(id, row), fresh) << "step " << step;
        if (fresh) {
          model.filed.emplace(id, row);
          model.rows[row] = id;
        }
      } else if (op < 7) {
        // Unlinked, then released at once or a few steps later.
        const auto found = model.filed.find(id);
        const auto row = ids.unlink(id);
        ASSERT_EQ(row.has_value(), found != model.filed.end()) << "step " << step;
        if (!row) continue;
        ASSERT_EQ(*row, found->second);
        model.filed.erase(found);
        if (op == 5) {
          ids.release(*row);
          model.rows[*row].reset();
        } else {
          unlinked.push_back(*row);
        }
      } else if (op < 9) {
        if (unlinked.empty()) continue;
        const std::size_t at = rng() % unlinked.size();
        ids.release(unlinked[at]);
        model.rows[unlinked[at]].reset();
        unlinked.erase(unlinked.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        // Handed over whole, as a rebuild hands its new table over.
        MatrixRowIds moved(std::move(ids));
        ids = std::move(moved);
      }
      ASSERT_NO_FATAL_FAILURE(expect_same(ids, model, absent)) << "step " << step;
    }
    ids.clear();
    EXPECT_EQ(ids.size(), 0u);
    EXPECT_EQ(ids.rows(), 0u);
    EXPECT_FALSE(ids.find(pool.back()));
  }
}

// A row that holds the empty id tells it apart from a row that holds none,
// and stops holding it once released, wherever the row table moves.
TEST(MatrixRowIdsTest, TheEmptyIdIsHeldLikeAnyOther) {
  MatrixRowIds ids;
  ids.resize_rows(4);
  ASSERT_TRUE(ids.insert("", 2));
  ASSERT_FALSE(ids.insert("", 3));
  EXPECT_FALSE(ids.holds(3));
  ASSERT_TRUE(ids.holds(2));
  ids.resize_rows(40);
  ASSERT_NE(ids.id_at(2), nullptr);
  EXPECT_EQ(*ids.id_at(2), "");
  EXPECT_EQ(ids.find(""), 2u);
  EXPECT_EQ(ids.unlink(""), 2u);
  EXPECT_TRUE(ids.holds(2)) << "an unlinked id stays in its row until released";
  // Filed anew at another row while the first still holds it unlinked, as
  // a node removed beside scans and added again before they end.
  ASSERT_TRUE(ids.insert("", 3));
  EXPECT_TRUE(ids.holds(2));
  EXPECT_TRUE(ids.holds(3));
  EXPECT_EQ(ids.find(""), 3u);
  ids.release(2);
  EXPECT_FALSE(ids.holds(2));
  EXPECT_EQ(ids.id_at(2), nullptr);
  EXPECT_TRUE(ids.holds(3));
}

}  // namespace
}  // namespace vorna::embeddings
