/*
 * Hands three probes to a BackgroundRelease and checks, once its destructor has returned, that
 * each was destroyed on a thread other than the test's.
 */
#include "vorna/base/background_release.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorna {
namespace {

// Notes the thread it is destroyed on; the test waits on `done`.
struct Probe {
  std::thread::id* where;
  std::atomic<int>* destroyed;
  bool live = true;
  Probe(std::thread::id* w, std::atomic<int>* d) : where(w), destroyed(d) {}
  // Moving happens on the way into release(), so the source is switched off here; otherwise each
  // emptied probe would count too and the total would exceed 3.
  Probe(Probe&& other) noexcept : where(other.where), destroyed(other.destroyed) { other.live = false; }
  ~Probe() {
    if (!live) return;
    *where = std::this_thread::get_id();
    ++*destroyed;
  }
};

TEST(BackgroundReleaseTest, DestroysEachValueOnAnotherThreadAndTheOwnerWaitsForIt) {
  std::vector<std::thread::id> where(3);
  std::atomic<int> destroyed{0};
  {
    BackgroundRelease release("test-release");
    for (auto& w : where) release.release(Probe(&w, &destroyed));
  }
  EXPECT_EQ(destroyed.load(), 3);
  for (const auto& w : where) EXPECT_NE(w, std::this_thread::get_id());
}

}  // namespace
}  // namespace vorna
