#include "vorna/interchange/switch.h"

#include <gtest/gtest.h>

namespace vorna::interchange {
namespace {

MemoryRecord record(const std::string& id, const std::string& text, std::optional<std::string> supersedes = {}) {
  MemoryRecord r;
  r.record_id = id;
  r.text = text;
  r.supersedes = std::move(supersedes);
  return r;
}

TEST(SwitchRulesTest, DeletionsFollowTheRevisionChainBack) {
  std::vector<MemoryRecord> records = {record("a", "v1"), record("b", "v2", "a"), record("c", "", "b"),
                                       record("x", "kept")};
  records[2].event = "delete";
  EXPECT_EQ(effective_deletions(records), (std::set<std::string>{"a", "b", "c"}));
  records[2].event = "add";
  records[3].deleted = true;
  EXPECT_EQ(effective_deletions(records), (std::set<std::string>{"x"}));
}

TEST(SwitchRulesTest, SkipReasonsInOrder) {
  std::set<std::string> gone = {"gone"};
  MemoryRecord absent = record("gone", "");
  absent.metadata["content_absent"] = true;
  MemoryRecord in_gone = record("gone", "text");
  MemoryRecord blank = record("b", " \t\n");
  MemoryRecord deleted_blank = record("d", "");
  deleted_blank.deleted = true;
  EXPECT_EQ(_should_skip(absent, false, gone), "content_absent");
  EXPECT_EQ(_should_skip(in_gone, false, gone), "deleted");
  EXPECT_EQ(_should_skip(in_gone, true, gone), std::nullopt);
  EXPECT_EQ(_should_skip(blank, false, gone), "empty");
  EXPECT_EQ(_should_skip(deleted_blank, true, gone), std::nullopt);
  EXPECT_EQ(_should_skip(record("ok", "text"), false, gone), std::nullopt);
}

TEST(SwitchReportTest, LinesShowOnlyWhatHappened) {
  SwitchReport report;
  EXPECT_EQ(report.lines(), (std::vector<std::string>{"read       : 0 records from the source",
                                                      "imported   : 0 memories",
                                                      "superseded : 0 revisions carried across"}));
  report.source_system = "letta";
  report.skipped_empty = 2;
  report.cap_binding = true;
  auto lines = report.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "read       : 0 records from letta");
  EXPECT_EQ(lines[3], "not imported: 2 empty records.");
  EXPECT_EQ(lines[4], "note       : the record cap bound this run, so it is INCOMPLETE. Raise --max-records and run again.");
  EXPECT_TRUE(report.ok());
}

}  // namespace
}  // namespace vorna::interchange
