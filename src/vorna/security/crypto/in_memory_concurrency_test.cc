// The manager used from several threads while a loop thread re-seals; run
// under ThreadSanitizer as well (VORNA_SANITIZE=thread).

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/event_loop.h"
#include "vorna/security/crypto/in_memory.h"

namespace vorna::crypto {
namespace {

TEST(InMemoryConcurrencyTest, ALoopThreadResealsWhileOtherThreadsOpenAndCount) {
  constexpr int kNodes = 8;
  constexpr int kRounds = 300;
  auto config = std::make_shared<InMemoryEncryptionConfig>();
  config->re_encrypt_delay_s = 0.0005;  // re-seal tasks fire while the others work
  InMemoryEncryptionManager manager(config);
  manager.set_session_key(std::string(32, 'K'));
  const auto id = [](int i) { return "n" + std::to_string(i % kNodes); };
  for (int i = 0; i < kNodes; ++i) manager.encrypt_content(id(i), "content " + id(i));

  EventLoop loop;
  std::thread loop_thread([&] { loop.run(); });
  std::atomic<std::int64_t> openings{0};

  // Openings made on the loop thread schedule delayed re-seals there.
  std::promise<void> loop_done;
  for (int i = 0; i < kRounds; ++i) {
    // The last node is removed meanwhile: the loop never asks for it.
    loop.call_later(0, [&, i, node = id(i % (kNodes - 1))] {
      EXPECT_EQ(manager.decrypt_content(node, "loop").get_str(), "content " + node);
      openings += 1;
      if (i == kRounds - 1) loop_done.set_value();
    });
  }
  // Two threads open directly (re-sealed at once), read the counters,
  // re-seal entries (cancelling the loop's pending tasks) and drop one.
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string node = id(i + w);
        if (manager.has_entry(node)) {
          try {
            manager.decrypt_content(node, "worker").wipe();
            openings += 1;
          } catch (const EntryNotFoundError&) {
            // removed by the other worker in between
          }
        }
        const InMemoryEncryptionStats stats = manager.get_stats();
        EXPECT_LE(stats.currently_decrypted, stats.total_entries);
        if (i % 50 == w && node != id(kNodes - 1)) manager.encrypt_content(node, "content " + node);
        if (w == 1 && i == kRounds / 2) manager.remove_entry(id(kNodes - 1));
      }
    });
  }
  for (auto& t : workers) t.join();
  loop_done.get_future().wait();
  loop.stop();
  loop_thread.join();

  const InMemoryEncryptionStats stats = manager.get_stats();
  EXPECT_EQ(stats.total_decryptions, openings.load());
  std::int64_t open = 0;
  for (const std::string& node : manager.node_ids()) {
    if (manager.get_entry(node)->state == EncryptedNodeState::PLAINTEXT) ++open;
  }
  EXPECT_EQ(stats.currently_decrypted, open);
  EXPECT_EQ(stats.total_entries, kNodes - 1);
  manager.shutdown_sync();
}

}  // namespace
}  // namespace vorna::crypto
