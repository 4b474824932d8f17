#include "vorna/storage/boot_profile.h"

#include <gtest/gtest.h>

#include "vorna/base/log.h"

namespace vorna::storage::boot_profile {
namespace {

class BootProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_enabled(true);
    reset();
  }
  void TearDown() override {
    set_enabled(true);
    reset();
  }
  static Measurements m(std::int64_t rows, double total_ms) {
    Measurements out;
    out.rows = rows;
    out.total_ms = total_ms;
    return out;
  }
};

TEST_F(BootProfileTest, ReportsAddUpPerPhase) {
  record("load_all_nodes", m(10, 1.5));
  record("load_all_nodes", m(5, 2.0));
  auto snap = snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].second.rows, 15);
  EXPECT_EQ(snap[0].second.total_ms, 3.5);
  EXPECT_EQ(snap[0].second.sql_ms, 0.0);
}

TEST_F(BootProfileTest, FlushWritesPhasesInNameOrderAndSkipsEmptyOnes) {
  record("load_nodes_batch", m(1, 0.0));
  record("load_all_edges", m(0, 85.34));
  Measurements purged_only;
  purged_only.purged = 3;
  record("idle", purged_only);
  record("load_all_nodes", m(250, 85.3));
  EXPECT_EQ(snapshot().front().first, "load_nodes_batch");  // first-reported order

  LogCapture capture;
  flush();
  auto lines = capture.messages("vorna.storage.boot_profile");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[BOOT-PROFILE i-0029] load_all_edges rows=0 total=85.3ms sql=0.0ms decrypt=0.0ms json=0.0ms "
            "from_dict=0.0ms purged=0");
  EXPECT_NE(lines[1].find("load_all_nodes rows=250"), std::string::npos);
  EXPECT_NE(lines[2].find("load_nodes_batch rows=1 total=0.0ms"), std::string::npos);
  EXPECT_TRUE(snapshot().empty());  // reset by default, the skipped phase included
}

TEST_F(BootProfileTest, FlushWithoutResetKeepsTheSums) {
  record("p", m(1, 1.0));
  LogCapture capture;
  flush({spdlog::level::info, false});
  flush({spdlog::level::info, false});
  EXPECT_EQ(capture.messages("vorna.storage.boot_profile").size(), 2u);
  EXPECT_EQ(snapshot().size(), 1u);
}

TEST_F(BootProfileTest, DisabledReportsAreDropped) {
  record("kept", m(1, 1.0));
  auto before = snapshot();
  set_enabled(false);
  record("kept", m(5, 5.0));
  record("new", m(1, 1.0));
  EXPECT_EQ(snapshot(), before);
  set_enabled(true);
  record("kept", m(1, 1.0));
  EXPECT_EQ(snapshot().at(0).second.rows, 2);
  EXPECT_EQ(before.at(0).second.rows, 1);  // a snapshot keeps its moment
}

}  // namespace
}  // namespace vorna::storage::boot_profile
