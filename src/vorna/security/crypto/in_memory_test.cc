/*
 * Drives the sealing manager on one thread through keying, sealing, opening, re-sealing, rotation
 * and shutdown, and checks it through entry copies, audit records, counters and captured log
 * lines. The fixture's manager and the loops its tests create share one fake clock, so time moves
 * only when a test advances it and stamps can be compared exactly. Where an opening is made
 * decides what follows: outside a running loop it closes before returning, while inside a task
 * started by run_on it stays open until the clock passes the re-seal delay. An opening made
 * without scheduling stays open in both cases.
 */
#include "vorna/security/crypto/in_memory.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/event_loop.h"
#include "vorna/base/log.h"
#include "vorna/base/time.h"

namespace vorna::crypto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Narrows the captured lines to the manager's own logger, so tests that compare the whole list of
// messages are not disturbed by other components.
constexpr const char* kLogger = "vorna.security.crypto.in_memory";

// Three different keys of the required 32 bytes; an entry sealed under one fails authentication
// under the others, which is how the tests tell which key is in force.
const std::string kKey1(32, 'A');
const std::string kKey2(32, 'B');
const std::string kKey3(32, 'C');

// The outcome of `op` as "ok" or "<error class>: <message>", naming the
// most derived of the errors the manager can raise.
std::string outcome(const std::function<void()>& op) {
  // The handlers run from most derived to base. NoKeyError and EntryNotFoundError are both
  // InMemoryEncryptionErrors, so with the base handler first they would be reported under its
  // name. An exception of a type not listed passes through and fails the test.
  try {
    op();
    return "ok";
  } catch (const EntryNotFoundError& e) {
    return std::string("EntryNotFoundError: ") + e.what();
  } catch (const NoKeyError& e) {
    return std::string("NoKeyError: ") + e.what();
  } catch (const InMemoryEncryptionError& e) {
    return std::string("InMemoryEncryptionError: ") + e.what();
  } catch (const InvalidKeyError& e) {
    return std::string("InvalidKeyError: ") + e.what();
  } catch (const DecryptionError& e) {
    return std::string("DecryptionError: ") + e.what();
  }
}

// Opens without arranging a re-seal, so the entry is left in state PLAINTEXT and its audit record,
// with purpose "test", has no closing time. Tests that count openings or records must include
// these calls.
std::string open_text(InMemoryEncryptionManager& m, std::string_view id) {
  return m.decrypt_content(id, "test", false).get_str();
}

// Reads the state from a copy of the entry; for an absent id, value() throws
// std::bad_optional_access and the test fails.
EncryptedNodeState state_of(const InMemoryEncryptionManager& m, std::string_view id) {
  return m.get_entry(id).value().state;
}

// Runs `body` as a task of `loop` on this thread and returns once it and
// every task it made due have run.
void run_on(EventLoop& loop, const std::function<void()>& body) {
  // The stop is posted only after the body has run, so it falls due no earlier than what the body
  // made due. If the body opens at 0.0 and advances to 0.5, the re-seal and the stop are both due
  // at 0.5 and the re-seal was posted first. Tasks due later stay in the loop for a following
  // run_on. Capturing by reference is sound because run() returns only after the stop.
  loop.call_later(0, [&] {
    body();
    loop.call_later(0, [&] { loop.stop(); });
  });
  loop.run();
}

// Declaration order matters: the manager comes last, so the settings and the clock it refers to
// exist before it and outlive it. The tests change the settings through the shared `config`
// pointer after construction.
class InMemoryManagerTest : public ::testing::Test {
 protected:
  InMemoryManagerTest() { manager.set_session_key(kKey1); }

  LogCapture capture;
  FakeClock clock;
  std::shared_ptr<InMemoryEncryptionConfig> config = std::make_shared<InMemoryEncryptionConfig>();
  InMemoryEncryptionManager manager{config, clock};
};

TEST(InMemoryRecordsTest, DefaultsEqualityAndTextForm) {
  const InMemoryEncryptionConfig config;
  EXPECT_EQ(config.re_encrypt_delay_s, 0.5);
  EXPECT_EQ(config.apply_to_levels, std::set<SensitivityLevel>{SensitivityLevel::CRITICAL});
  EXPECT_EQ(config.concurrent_warning_threshold, 50);
  EXPECT_TRUE(config.enabled);
  EXPECT_FALSE(config.use_memory_protection);
  EXPECT_EQ(to_string(EncryptedNodeState::PLAINTEXT), "plaintext");
  EXPECT_EQ(to_string(EncryptedNodeState::ENCRYPTED), "encrypted");

  const double before = system_clock().monotonic();
  // Without an explicit time the entry stamps itself from the system clock, hence the reading
  // taken just before as a lower bound.
  EncryptedContentEntry a("n", std::string(28, 'x'));
  EXPECT_GE(a.last_encrypted_at, before);
  EXPECT_EQ(a.decrypt_count, 0);
  EXPECT_FALSE(a.last_decrypted_at.has_value());
  EXPECT_EQ(a.state, EncryptedNodeState::ENCRYPTED);

  FakeClock clock;
  EventLoop loop(clock);
  EncryptedContentEntry b = a;
  // The copy gets a live handle from a loop that is not run, which makes the two entries differ in
  // that field alone.
  b._re_encrypt_task = loop.call_later(1.0, [] {});
  EXPECT_EQ(a, b);  // the pending handle is no part of equality
  EXPECT_EQ(a.describe(), b.describe());
  // Values are chosen to show the text form: a whole number of seconds still prints with a decimal
  // point, as 3.0, and the sealed bytes appear only as their count.
  EncryptedContentEntry c("n", std::string(28, 'x'), EncryptedNodeState::PLAINTEXT, 2, 3.0, 12.5);
  EXPECT_EQ(c.describe(),
            "EncryptedContentEntry(node_id='n', encrypted_data=<28 bytes>, state=plaintext, decrypt_count=2, "
            "last_decrypted_at=3.0, last_encrypted_at=12.5)");
  EXPECT_NE(a, c);
}

TEST(InMemoryErrorsTest, EveryErrorIsASymmetricCipherError) {
  const auto raise = [](int which) {
    if (which == 0) throw NoKeyError("No session key set");
    throw EntryNotFoundError("No encrypted entry for node: n");
  };
  for (int which : {0, 1}) {
    // EXPECT_THROW accepts a derived type, so these two checks prove the inheritance chain that
    // lets callers catch the manager's errors through either base.
    EXPECT_THROW(raise(which), InMemoryEncryptionError);
    EXPECT_THROW(raise(which), SymmetricCipherError);
  }
}

// Each operation in each state of the manager, with the exact error texts.
TEST(InMemoryLifecycleTest, OperationsInEachState) {
  // Builds one manager state; each runs against a new manager, so a setup never sees what another
  // left behind.
  struct Setup {
    std::string_view name;
    std::function<void(InMemoryEncryptionManager&)> make;
  };
  const Setup setups[] = {
      {"fresh", [](InMemoryEncryptionManager&) {}},
      {"keyed",
       [](InMemoryEncryptionManager& m) {
         m.set_session_key(kKey1);
         m.encrypt_content("n", "secret");
       }},
      {"re-keyed",
       [](InMemoryEncryptionManager& m) {
         m.set_session_key(kKey1);
         m.encrypt_content("n", "secret");
         m.set_session_key(kKey2);
       }},
      {"shut down",
       [](InMemoryEncryptionManager& m) {
         m.set_session_key(kKey1);
         m.encrypt_content("n", "secret");
         m.shutdown_sync();
       }},
      {"shut down without a key", [](InMemoryEncryptionManager& m) { m.shutdown_sync(); }},
  };
  // One row per setup, matched by index, so rows and setups must be kept in the same order. The
  // columns hold the texts that outcome() returns.
  struct Expected {
    std::string set_key, encrypt, open_n, open_absent, rotate, rotate_short;
    bool has_key, has_entry;
    std::int64_t entries;
  };
  const std::string shut = "InMemoryEncryptionError: Manager is shut down";
  const std::string no_key = "NoKeyError: No session key set";
  // The rows also fix the order of checks. With no key, a 31-byte rotation key reports the missing
  // key, not the length. In the re-keyed row the short key reports its length although "n" would
  // not open either, so length is checked before entries are opened. An absent id without a key
  // reports the key as well.
  const Expected expected[] = {
      {"ok", no_key, no_key, no_key, no_key, no_key, false, false, 0},
      {"ok", "ok", "ok", "EntryNotFoundError: No encrypted entry for node: absent", "ok",
       "InvalidKeyError: Key must be 32 bytes (256 bits), got 31 bytes", true, true, 1},
      {"ok", "ok", "DecryptionError: Decryption failed: authentication error",
       "EntryNotFoundError: No encrypted entry for node: absent", "DecryptionError: Decryption failed: authentication error",
       "InvalidKeyError: Key must be 32 bytes (256 bits), got 31 bytes", true, true, 1},
      {shut, shut, shut, shut, shut, shut, false, false, 0},
      {shut, shut, shut, shut, shut, shut, false, false, 0},
  };
  for (std::size_t i = 0; i < std::size(setups); ++i) {
    const Expected& want = expected[i];
    // Each check gets its own manager in the state under test, because operations such as setting
    // a key or sealing would change the state for the next check.
    const auto fresh = [&] {
      auto m = std::make_unique<InMemoryEncryptionManager>();
      setups[i].make(*m);
      return m;
    };
    SCOPED_TRACE(setups[i].name);
    EXPECT_EQ(fresh()->has_key(), want.has_key);
    EXPECT_EQ(fresh()->has_entry("n"), want.has_entry);
    EXPECT_EQ(fresh()->entry_count(), want.entries);
    EXPECT_FALSE(fresh()->key_protected());
    EXPECT_TRUE(fresh()->should_encrypt(std::optional<std::string>("critical")));  // answers in every state
    // In the re-keyed state, setting another key and sealing "m" both succeed: an entry that no
    // longer opens blocks only its own opening and the rotation.
    EXPECT_EQ(outcome([&] { fresh()->set_session_key(kKey3); }), want.set_key);
    EXPECT_EQ(outcome([&] { fresh()->encrypt_content("m", "x"); }), want.encrypt);
    EXPECT_EQ(outcome([&] { fresh()->decrypt_content("n"); }), want.open_n);
    EXPECT_EQ(outcome([&] { fresh()->decrypt_content("absent"); }), want.open_absent);
    EXPECT_EQ(outcome([&] { fresh()->rotate_key(kKey3); }), want.rotate);
    EXPECT_EQ(outcome([&] { fresh()->rotate_key(std::string(31, 'k')); }), want.rotate_short);
  }
}

TEST_F(InMemoryManagerTest, FailedOperationsChangeNothing) {
  manager.encrypt_content("n", "secret");
  const InMemoryEncryptionStats before = manager.get_stats();
  EXPECT_THROW(manager.decrypt_content("absent"), EntryNotFoundError);
  // A refused key must leave the earlier one installed, which the opening on the next line proves
  // by succeeding.
  EXPECT_THROW(manager.set_session_key(std::string(33, 'k')), InvalidKeyError);
  EXPECT_EQ(open_text(manager, "n"), "secret");  // the earlier key is still in force
  // A valid new key replaces the old one without re-sealing, so "n" stays sealed under the first
  // key and stops opening.
  manager.set_session_key(kKey2);
  EXPECT_THROW(manager.decrypt_content("n"), DecryptionError);
  InMemoryEncryptionStats after = manager.get_stats();
  EXPECT_EQ(after.total_decryptions, before.total_decryptions + 1);  // only the good opening
  EXPECT_EQ(manager.get_entry("n")->decrypt_count, 1);
  EXPECT_EQ(manager.audit_log().size(), 1u);
  // Still one: neither the key change nor the failed openings count as a sealing.
  EXPECT_EQ(after.total_encryptions, 1);
}

TEST_F(InMemoryManagerTest, SealedBytesAreNonceCipherTagBoundToTheNodeId) {
  manager.encrypt_content("empty", "");
  // An empty content still costs the 12-byte nonce and the 16-byte tag, 28 bytes together; the
  // hundred bytes below come to 128 in the same way.
  EXPECT_EQ(manager.get_entry("empty")->encrypted_data.size(), 28u);
  const std::string hundred(100, 'z');
  manager.encrypt_content("n", hundred);
  const std::string first = manager.get_entry("n")->encrypted_data;
  EXPECT_EQ(first.size(), 128u);
  manager.encrypt_content("n", hundred);
  const std::string second = manager.get_entry("n")->encrypted_data;
  // GCM loses its protection when a nonce repeats under one key, so sealing equal content for the
  // same node must still give a different first 12 bytes.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));  // a fresh nonce each time
  EXPECT_NE(first, second);

  // Plain AES-GCM under the session key opens it, with the node id as
  // associated data and with nothing else.
  EXPECT_EQ(decrypt_aes_gcm(second, kKey1, ByteView(std::string_view("n"))).view().str(), hundred);
  // Near misses of the id, with a trailing space or empty, must fail too: the bytes are bound to
  // the exact id, so one node's sealed content cannot pass as another's.
  for (std::string_view other : {"m", "n ", ""}) {
    SCOPED_TRACE(other);
    EXPECT_THROW(decrypt_aes_gcm(second, kKey1, ByteView(other)), DecryptionError);
  }
  EXPECT_THROW(decrypt_aes_gcm(second, kKey1), DecryptionError);

  manager.encrypt_content("u", "caf\xc3\xa9");
  EXPECT_EQ(open_text(manager, "u"), "caf\xc3\xa9");
  // The direct cipher calls above bypass the manager and leave no record. The single record has
  // time 0.0 because the clock was not advanced, and no closing time because open_text schedules
  // none.
  EXPECT_THAT(manager.audit_log(), ElementsAre(DecryptionRecord{"u", "test", 0.0, std::nullopt}));
}

TEST_F(InMemoryManagerTest, ResealingANodeReplacesItsEntryInPlace) {
  manager.encrypt_content("a", "1");
  manager.encrypt_content("b", "2");
  manager.encrypt_content("a", "3");
  // The second sealing of "a" keeps its first position; an erase followed by an append would give
  // "b", "a".
  EXPECT_THAT(manager.node_ids(), ElementsAre("a", "b"));
  EXPECT_EQ(manager.entry_count(), 2);
  const InMemoryEncryptionStats stats = manager.get_stats();
  // Sealings are counted per call and entries per id: three calls for two ids.
  EXPECT_EQ(stats.total_encryptions, 3);
  EXPECT_EQ(stats.total_entries, 2);
  EXPECT_EQ(open_text(manager, "a"), "3");
  EXPECT_THAT(manager.audit_log().size(), 1u);  // sealing writes no audit record

  EXPECT_FALSE(manager.remove_entry("zz"));
  // The entry is still marked open from open_text above; removal does not require it to be closed
  // first.
  EXPECT_TRUE(manager.remove_entry("a"));
  EXPECT_FALSE(manager.has_entry("a"));
  EXPECT_FALSE(manager.get_entry("a").has_value());
  EXPECT_EQ(manager.get_stats().total_entries, 1);
}

TEST_F(InMemoryManagerTest, SealingDecisionFollowsTheSettings) {
  struct Case {
    std::optional<std::string> sensitivity;
    bool by_default, with_sensitive;
  };
  // " critical" fails since the text is not trimmed, and "secret" because it names no level. Both
  // are left unsealed without an error.
  const Case cases[] = {
      {"critical", true, true},   {"CRITICAL", true, true},   {"Critical", true, true},
      {"sensitive", false, true}, {"public", false, false},   {" critical", false, false},
      {"secret", false, false},   {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sensitivity.value_or("<none>"));
    config->apply_to_levels = DEFAULT_ENCRYPT_LEVELS;
    EXPECT_EQ(manager.should_encrypt(c.sensitivity), c.by_default);
    config->apply_to_levels = {SensitivityLevel::SENSITIVE, SensitivityLevel::CRITICAL};
    EXPECT_EQ(manager.should_encrypt(c.sensitivity), c.with_sensitive);
    // Switching sealing off outranks the level set, which still contains the critical level here.
    config->enabled = false;
    EXPECT_FALSE(manager.should_encrypt(c.sensitivity));
    // Restored because all cases share the fixture's settings; otherwise the next case would start
    // with sealing off.
    config->enabled = true;
  }
  EXPECT_TRUE(manager.should_encrypt(SensitivityLevel::CRITICAL));
}

TEST_F(InMemoryManagerTest, WithoutALoopEveryOpeningIsResealedBeforeItReturns) {
  for (const char* id : {"a", "b", "c"}) manager.encrypt_content(id, id);
  clock.advance(1.0);
  EXPECT_EQ(manager.decrypt_content("b", "first").get_str(), "b");
  clock.advance(1.0);
  // The returned holder is dropped at once; opening and closing are recorded even when the content
  // is not read.
  manager.decrypt_content("b", "second");
  EXPECT_EQ(state_of(manager, "b"), EncryptedNodeState::ENCRYPTED);
  // The opening and closing times are equal since the re-seal happens inside the same call, at 1.0
  // and then at 2.0.
  EXPECT_THAT(manager.audit_log(), ElementsAre(DecryptionRecord{"b", "first", 1.0, 1.0},
                                               DecryptionRecord{"b", "second", 2.0, 2.0}));
  EXPECT_EQ(manager.get_entry("b")->last_encrypted_at, 2.0);
  const InMemoryEncryptionStats stats = manager.get_stats();
  // Both latencies are exactly zero because the fake clock stands still during each call.
  // Comparing the whole record also catches a counter that should not have moved.
  EXPECT_EQ(stats, (InMemoryEncryptionStats{.total_entries = 3,
                                            .currently_decrypted = 0,
                                            .total_encryptions = 3,
                                            .total_decryptions = 2,
                                            .total_re_encryptions = 2,
                                            .total_key_rotations = 0,
                                            .avg_decrypt_latency_ms = 0.0,
                                            .avg_encrypt_latency_ms = 0.0,
                                            .warnings_issued = 0}));
}

TEST_F(InMemoryManagerTest, OnALoopAnOpeningIsResealedAfterTheDelay) {
  manager.encrypt_content("n", "secret");
  // The loop must use the manager's clock, so that advancing it both makes the re-seal due and
  // sets the time the re-seal stamps.
  EventLoop loop(clock);
  run_on(loop, [&] {
    manager.decrypt_content("n");
    // The re-seal is a task of this same loop and cannot run before the body returns, so the open
    // state can be observed here.
    EXPECT_EQ(state_of(manager, "n"), EncryptedNodeState::PLAINTEXT);
    EXPECT_EQ(manager.get_stats().currently_decrypted, 1);
    // Exactly the default delay: a re-seal due at 0.5 must run at 0.5, not only after it.
    clock.advance(0.5);
  });
  EXPECT_EQ(state_of(manager, "n"), EncryptedNodeState::ENCRYPTED);
  EXPECT_EQ(manager.get_entry("n")->last_encrypted_at, 0.5);
  EXPECT_THAT(manager.audit_log(), ElementsAre(DecryptionRecord{"n", "", 0.0, 0.5}));
  EXPECT_EQ(manager.get_stats().currently_decrypted, 0);
  EXPECT_EQ(manager.get_stats().total_re_encryptions, 1);
}

TEST_F(InMemoryManagerTest, ANewerOpeningRestartsTheDelayAndOnlyItsRecordIsStamped) {
  manager.encrypt_content("n", "secret");
  EventLoop loop(clock);
  run_on(loop, [&] {
    // Opened at 0.0, so due at 0.5. The second opening at 0.3 cancels that re-seal and sets a new
    // one for 0.8, which is why the entry is still open at 0.55 and closed once the clock reaches
    // 0.85.
    manager.decrypt_content("n");
    clock.advance(0.3);
    manager.decrypt_content("n");
    clock.advance(0.25);  // the first opening's re-seal would be due now
  });
  EXPECT_EQ(state_of(manager, "n"), EncryptedNodeState::PLAINTEXT);
  // Runs the same loop again, as the second re-seal is still pending in it.
  run_on(loop, [&] { clock.advance(0.3); });
  EXPECT_EQ(state_of(manager, "n"), EncryptedNodeState::ENCRYPTED);
  const auto log = manager.audit_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].re_encrypted_at.has_value());
  // Compared with the clock's own reading, because 0.3 + 0.25 + 0.3 summed in binary need not
  // equal the literal 0.85.
  EXPECT_EQ(log[1].re_encrypted_at, clock.monotonic());
  EXPECT_EQ(manager.get_entry("n")->decrypt_count, 2);
  EXPECT_EQ(manager.get_stats().total_re_encryptions, 1);
}

TEST_F(InMemoryManagerTest, AnOpeningWithoutReschedulingStaysOpenUntilClosed) {
  manager.encrypt_content("n", "secret");
  EventLoop loop(clock);
  run_on(loop, [&] {
    manager.decrypt_content("n", "peek", false);
    // Twenty times the delay passes, so a re-seal scheduled by mistake would have closed the
    // entry.
    clock.advance(10.0);
  });
  EXPECT_EQ(state_of(manager, "n"), EncryptedNodeState::PLAINTEXT);
  manager.decrypt_content("n", "again", false);
  // The counter follows open entries, not openings: the second opening found "n" already open and
  // adds nothing.
  EXPECT_EQ(manager.get_stats().currently_decrypted, 1);  // counted once

  // No record is passed, so the entry closes but neither audit record is stamped, as the loop at
  // the end checks.
  manager.re_encrypt_now("n");
  EXPECT_EQ(state_of(manager, "n"), EncryptedNodeState::ENCRYPTED);
  EXPECT_EQ(manager.get_stats().total_re_encryptions, 1);
  manager.re_encrypt_now("n");        // already sealed: nothing
  manager.re_encrypt_now("absent");   // no entry: nothing
  EXPECT_EQ(manager.get_stats().total_re_encryptions, 1);
  for (const DecryptionRecord& r : manager.audit_log()) EXPECT_FALSE(r.re_encrypted_at.has_value());
}

TEST_F(InMemoryManagerTest, ADirectResealLeavesThePendingTaskNothingToDo) {
  manager.encrypt_content("n", "secret");
  EventLoop loop(clock);
  run_on(loop, [&] {
    manager.decrypt_content("n");
    // Closes the entry while its scheduled re-seal is outstanding. When the delay passes below,
    // that re-seal must neither count a second time nor stamp the record.
    manager.re_encrypt_now("n");
    clock.advance(1.0);
  });
  EXPECT_EQ(manager.get_stats().total_re_encryptions, 1);
  EXPECT_FALSE(manager.audit_log()[0].re_encrypted_at.has_value());
}

TEST_F(InMemoryManagerTest, EveryOpeningAtOrAboveTheThresholdWarns) {
  // With a threshold of 1, a single opening already warns, since the count includes the entry
  // being opened and the comparison is at-or-above.
  config->concurrent_warning_threshold = 1;
  manager.encrypt_content("n", "secret");
  manager.decrypt_content("n");
  // Without a loop the first opening has closed again, so the count is 1 here as well, and the
  // same message appears twice.
  manager.decrypt_content("n");
  EXPECT_EQ(manager.get_stats().warnings_issued, 2);
  EXPECT_THAT(capture.messages(kLogger), ElementsAre("[F18] 1 nodes currently decrypted (threshold: 1)",
                                                     "[F18] 1 nodes currently decrypted (threshold: 1)"));
  config->concurrent_warning_threshold = 2;
  // One open entry is below the raised threshold of 2, so the number of warnings stays at two.
  manager.decrypt_content("n");
  EXPECT_EQ(manager.get_stats().warnings_issued, 2);
}

TEST_F(InMemoryManagerTest, RotationResealsEveryEntryUnderTheNewKey) {
  for (const char* id : {"a", "b", "c"}) manager.encrypt_content(id, std::string("content ") + id);
  EventLoop loop(clock);
  std::int64_t rotated = 0;
  run_on(loop, [&] {
    // Rotation meets both kinds of open entry: "b" with a pending re-seal and "c" with none. Both
    // must come out sealed.
    manager.decrypt_content("b");  // pending re-seal, cancelled by the rotation
    manager.decrypt_content("c", "", false);
    const std::string before = manager.get_entry("a")->encrypted_data;
    std::string new_key = kKey2;
    rotated = manager.rotate_key(new_key);
    new_key.assign(32, 'Z');  // the caller's buffer is only copied
    EXPECT_NE(manager.get_entry("a")->encrypted_data, before);
    // Passes the time at which the re-seal of "b" was due; had it survived the rotation, it would
    // show in the re-seal counter or the audit record.
    clock.advance(1.0);
  });
  EXPECT_EQ(rotated, 3);
  for (const char* id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    const EncryptedContentEntry entry = manager.get_entry(id).value();
    EXPECT_EQ(entry.state, EncryptedNodeState::ENCRYPTED);
    EXPECT_EQ(decrypt_aes_gcm(entry.encrypted_data, kKey2, ByteView(std::string_view(id))).view().str(),
              std::string("content ") + id);
    // The old key must stop opening the entries, or the rotation would have left material readable
    // under it.
    EXPECT_THROW(decrypt_aes_gcm(entry.encrypted_data, kKey1, ByteView(std::string_view(id))), DecryptionError);
  }
  const InMemoryEncryptionStats stats = manager.get_stats();
  EXPECT_EQ(stats.total_key_rotations, 1);
  // Closing entries by rotation is not counted as a re-seal and stamps no audit record; only the
  // rotation counter moves.
  EXPECT_EQ(stats.total_re_encryptions, 0);
  EXPECT_EQ(stats.currently_decrypted, 0);
  for (const DecryptionRecord& r : manager.audit_log()) EXPECT_FALSE(r.re_encrypted_at.has_value());
  // The entry keeps its history: the one opening of "b" before the rotation is still counted.
  EXPECT_EQ(manager.get_entry("b")->decrypt_count, 1);
  EXPECT_EQ(open_text(manager, "a"), "content a");
  EXPECT_TRUE(capture.contains("[F18] Key rotated, 3 entries re-encrypted"));

  // Rotating to the key in use still makes new sealed bytes.
  const std::string now_a = manager.get_entry("a")->encrypted_data;
  EXPECT_EQ(manager.rotate_key(kKey2), 3);
  // Each re-seal draws a new nonce, so the bytes differ even though key and content are the same.
  EXPECT_NE(manager.get_entry("a")->encrypted_data, now_a);
}

TEST_F(InMemoryManagerTest, ARefusedRotationChangesNothing) {
  manager.encrypt_content("a", "first");
  manager.set_session_key(kKey2);
  // Entries are processed in insertion order, so "a" is re-sealed successfully before "b" fails.
  // That makes the check on "a" below meaningful: its new bytes must not have been installed.
  manager.encrypt_content("b", "sealed under another key");  // the middle entry will not open
  manager.set_session_key(kKey1);
  manager.encrypt_content("c", "third");
  const std::string a_before = manager.get_entry("a")->encrypted_data;

  for (const std::string& bad : {std::string(31, 'k'), std::string(33, 'k')}) {
    EXPECT_EQ(outcome([&] { manager.rotate_key(bad); }),
              "InvalidKeyError: Key must be 32 bytes (256 bits), got " + std::to_string(bad.size()) + " bytes");
  }
  EXPECT_EQ(outcome([&] { manager.rotate_key(kKey3); }), "DecryptionError: Decryption failed: authentication error");
  EXPECT_EQ(manager.get_entry("a")->encrypted_data, a_before);
  EXPECT_EQ(open_text(manager, "a"), "first");  // the old key stays in force
  EXPECT_EQ(open_text(manager, "c"), "third");
  EXPECT_EQ(manager.get_stats().total_key_rotations, 0);
  EXPECT_FALSE(capture.contains("Key rotated"));

  InMemoryEncryptionManager keyless;
  // A key of the wrong length on a manager without one reports the missing key, which is checked
  // first.
  EXPECT_THROW(keyless.rotate_key(std::string(31, 'k')), NoKeyError);
  InMemoryEncryptionManager empty;
  empty.set_session_key(kKey1);
  // With no entries there is nothing to open, yet the rotation still counts and logs, and the new
  // key is installed.
  EXPECT_EQ(empty.rotate_key(kKey2), 0);
  EXPECT_EQ(empty.get_stats().total_key_rotations, 1);
  EXPECT_TRUE(capture.contains("[F18] Key rotated, 0 entries re-encrypted"));
}

TEST_F(InMemoryManagerTest, ShutdownDropsEverythingOnceAndKeepsTheCounters) {
  manager.encrypt_content("a", "x");
  manager.encrypt_content("b", "y");
  // Made outside a loop, so it is closed at once and gives the single re-seal counted at the end.
  manager.decrypt_content("a");
  EventLoop loop(clock);
  TaskHandle done;
  run_on(loop, [&] {
    manager.decrypt_content("b");  // still open when the manager shuts down
    // Called from inside a loop task with a re-seal outstanding; shutdown completes on this
    // thread, so the handle is done without the loop running further.
    done = manager.shutdown();
    clock.advance(1.0);  // the cancelled re-seal ends quietly
  });
  EXPECT_TRUE(done.done());
  manager.shutdown_sync();
  manager.shutdown();
  // Three shutdown calls but one line: the repeated calls return without logging.
  EXPECT_THAT(capture.messages(kLogger), ElementsAre("[F18] InMemoryEncryptionManager shut down, all material wiped"));
  EXPECT_TRUE(manager.is_shutdown());
  EXPECT_FALSE(manager.has_key());
  EXPECT_EQ(manager.entry_count(), 0);
  EXPECT_THAT(manager.node_ids(), IsEmpty());
  EXPECT_THAT(manager.audit_log(), IsEmpty());
  EXPECT_FALSE(manager.remove_entry("a"));
  EXPECT_FALSE(manager.get_entry("a").has_value());
  // After shutdown this is a quiet no-op, unlike opening or sealing, which throw.
  manager.re_encrypt_now("a");
  const InMemoryEncryptionStats stats = manager.get_stats();
  EXPECT_EQ(stats.total_entries, 0);
  EXPECT_EQ(stats.currently_decrypted, 0);
  EXPECT_EQ(stats.total_encryptions, 2);
  EXPECT_EQ(stats.total_decryptions, 2);
  EXPECT_EQ(stats.total_re_encryptions, 1);  // only the opening made without a loop
  EXPECT_EQ(outcome([&] { manager.set_session_key(kKey1); }), "InMemoryEncryptionError: Manager is shut down");
}

// Replaces the fake clock with scripted readings, so that time passes inside a single sealing and
// the latency means become exact figures to check.
TEST(InMemoryStatsTest, SnapshotsAndLatencyMeans) {
  // A clock that answers a scripted series of readings.
  class ScriptedClock : public Clock {
   public:
    explicit ScriptedClock(std::deque<double> readings) : _readings(std::move(readings)) {}
    Timestamp now() const override { return Timestamp(); }
    double monotonic() const override {
      // The last reading is kept and repeated once the script runs out, so extra reads do not
      // empty the deque; front() on an empty deque is undefined. The script must therefore hold at
      // least one reading.
      const double value = _readings.front();
      if (_readings.size() > 1) _readings.pop_front();
      return value;
    }

   private:
    // Mutable because monotonic() is const in the Clock interface, yet has to consume a reading.
    mutable std::deque<double> _readings;
  };
  // Each seal reads the clock three times: start, the entry's stamp, end.
  ScriptedClock clock({0, 0, 0.001, 1, 1, 1.002, 2, 2, 2.006, 3, 3, 3.003});
  InMemoryEncryptionManager manager(nullptr, clock);
  EXPECT_EQ(manager.get_stats(), InMemoryEncryptionStats{});
  manager.set_session_key(kKey1);
  for (const char* id : {"a", "b", "c"}) manager.encrypt_content(id, id);
  // The three sealings take 1, 2 and 6 ms, so the mean is 9 / 3 = 3; a median would give 2. The
  // tolerance absorbs binary rounding of the differences.
  EXPECT_NEAR(manager.get_stats().avg_encrypt_latency_ms, 3.0, 1e-9);
  // Takes 3 ms, so the mean stays at 12 / 4 = 3, while an average of the last two samples would
  // give 4.5.
  manager.encrypt_content("d", "d");
  EXPECT_NEAR(manager.get_stats().avg_encrypt_latency_ms, 3.0, 1e-9);  // a mean over every sample

  InMemoryEncryptionStats copy = manager.get_stats();
  // Changing the copy must not reach the manager, since a snapshot is returned by value.
  copy.total_encryptions = 99;
  EXPECT_NE(manager.get_stats(), copy);
  EXPECT_EQ(manager.get_stats().total_encryptions, 4);
}

TEST(InMemoryKeyProtectionTest, APageLockedCopyIsKeptWhenAskedAndAllowed) {
  struct Case {
    std::string_view name;
    testing_hooks::MemoryLockFn lock;
    bool protected_;
  };
  const Case cases[] = {
      {"lock granted", [](const void*, std::size_t) { return 0; }, true},
      {"lock refused", [](const void*, std::size_t) { return -1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be in place before the key is set, because that is when the page-locked copy is made.
    testing_hooks::set_memory_lock_functions(c.lock, [](const void*, std::size_t) { return 0; });
    auto config = std::make_shared<InMemoryEncryptionConfig>();
    config->use_memory_protection = true;
    InMemoryEncryptionManager manager(config);
    manager.set_session_key(kKey1);
    // A refused lock costs only the protected copy; the session key itself is installed and
    // usable.
    EXPECT_TRUE(manager.has_key());
    // Even a granted lock gives protection only where the platform offers page locking, so the
    // expectation combines both conditions.
    EXPECT_EQ(manager.key_protected(), c.protected_ && MEMORY_LOCK_AVAILABLE.get());
    manager.rotate_key(kKey2);
    // Rotation has to build a protected copy of the new key, so the outcome must be the same as
    // after the first key.
    EXPECT_EQ(manager.key_protected(), c.protected_ && MEMORY_LOCK_AVAILABLE.get());
    manager.shutdown_sync();
    EXPECT_FALSE(manager.key_protected());
    // The hooks are global to the process and would otherwise carry over into later tests. The
    // manager is shut down first, so its key holder is released while the replacements are still
    // active.
    testing_hooks::reset_memory_lock_functions();
  }
  // Default settings do not ask for a page-locked copy, so none is held even though a key is set.
  InMemoryEncryptionManager plain;
  plain.set_session_key(kKey1);
  EXPECT_FALSE(plain.key_protected());
}

}  // namespace
}  // namespace vorna::crypto
