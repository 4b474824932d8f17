/*
 * Pins down the batch records: defaults, text forms, equality, and above all how a ticket's
 * status, stored result and event relate. The single-threaded tests set status and event
 * separately to show that is_done() follows one and wait() the other. The threaded tests block
 * waiters on a ticket and complete it from another thread, joining before they read plain shared
 * variables.
 */
#include "vorna/llm/batch_types.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/error.h"

namespace vorna::llm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The time stamp is fixed, so a response built here does not depend on the clock.
LLMResponse answer(std::string content) {
  LLMResponse r(std::move(content));
  r.timestamp = Timestamp::from_micros(1767225600000000);
  return r;
}

TEST(BatchStatusTest, MembersCompareEqualToTheirTexts) {
  EXPECT_TRUE(BatchStatus::COMPLETED == "completed");
  EXPECT_FALSE(BatchStatus::COMPLETED == "failed");
  EXPECT_EQ(to_string(BatchStatus::QUEUED), "queued");
  // Fails when a member is added to or removed from the traits table, a reminder to look at the
  // code that distinguishes states.
  EXPECT_EQ(enum_members<BatchStatus>().size(), 4u);
}

TEST(BatchRequestTest, DefaultsAndFreshMetadata) {
  BatchRequest a("id-1", "prompt");
  const BatchRequest b("id-2", "prompt");
  EXPECT_EQ(a.model, BATCH_DEFAULT_MODEL);
  EXPECT_EQ(a.model, "claude-haiku-4-5-20251101");
  EXPECT_DOUBLE_EQ(a.temperature, 0.3);
  EXPECT_EQ(a.max_tokens, 1024);
  EXPECT_FALSE(a.system_prompt.has_value());
  // Writing into one request's metadata must not show up in the other, so each needs its own
  // object.
  a.metadata["node_a_id"] = "n1";
  EXPECT_EQ(b.metadata, Json::object());
  // Compares the whole text, which fixes field order, the unquoted None and the number formats.
  EXPECT_EQ(to_string(b),
            "BatchRequest(custom_id='id-2', prompt='prompt', system_prompt=None, "
            "model='claude-haiku-4-5-20251101', temperature=0.3, max_tokens=1024, metadata={})");
}

TEST(BatchTicketTest, AFreshTicketIsQueuedAndNotDone) {
  const BatchTicket ticket("synthesis-abc");
  EXPECT_EQ(ticket.custom_id(), "synthesis-abc");
  EXPECT_EQ(ticket.status(), BatchStatus::QUEUED);
  EXPECT_FALSE(ticket.batch_id().has_value());
  EXPECT_FALSE(ticket.result().has_value());
  EXPECT_FALSE(ticket.error().has_value());
  EXPECT_FALSE(ticket.is_done());
  EXPECT_FALSE(ticket.event().is_set());
}

TEST(BatchTicketTest, IsDoneReadsTheStatusOnly) {
  struct Case {
    BatchStatus status;
    bool done;
  };
  for (const Case c : {Case{BatchStatus::QUEUED, false}, Case{BatchStatus::SUBMITTED, false},
                       Case{BatchStatus::COMPLETED, true}, Case{BatchStatus::FAILED, true}}) {
    SCOPED_TRACE(std::string(to_string(c.status)));
    BatchTicket ticket("t", c.status);
    EXPECT_EQ(ticket.is_done(), c.done);
    // Setting the event must not change the answer: a QUEUED ticket stays not done, a COMPLETED
    // one stays done.
    ticket.event().set();
    EXPECT_EQ(ticket.is_done(), c.done);
  }
}

TEST(BatchTicketTest, WaitWithoutTimeReturnsWhatIsStored) {
  BatchTicket ticket("t");
  // With a zero time-out and no event the call returns immediately and empty, without throwing.
  EXPECT_FALSE(ticket.wait(0).has_value());

  ticket.complete(BatchStatus::COMPLETED, answer("done"), std::nullopt);
  EXPECT_TRUE(ticket.event().is_set());
  EXPECT_TRUE(ticket.is_done());
  // The same call now finds the stored answer, since complete() has filled the result and set the
  // event.
  const auto result = ticket.wait(0);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content, "done");
}

TEST(BatchTicketTest, TheEventAndTheStatusAreIndependent) {
  // The event set while the status is still SUBMITTED: wait returns at once.
  BatchTicket early("t", BatchStatus::SUBMITTED);
  early.event().set();
  // The large time-out would hang the test if wait() looked at the status instead of the event.
  EXPECT_FALSE(early.wait(3600.0).has_value());
  EXPECT_FALSE(early.is_done());

  // FAILED without its event: done, but wait runs to its time-out.
  BatchTicket failed("t");
  failed.set_status(BatchStatus::FAILED);
  failed.set_error("expired");
  EXPECT_TRUE(failed.is_done());
  // Nothing sets the event here, so the short time-out is what ends this wait.
  EXPECT_FALSE(failed.wait(0.05).has_value());
  EXPECT_FALSE(failed.event().is_set());
}

TEST(BatchTicketTest, AWaitTooLongForTheClockHoldsUntilTheCompletion) {
  // 1e300 seconds is finite but far beyond what a clock's duration can hold, so it must behave
  // like infinity and not overflow into an immediate return.
  for (const double timeout : {1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(timeout);
    BatchTicket ticket("t", BatchStatus::SUBMITTED);
    // Atomic because the main thread reads it while the waiter may still be running. The result
    // beside it is a plain variable, read only after join().
    std::atomic<bool> returned{false};
    std::optional<LLMResponse> result;
    std::thread waiter([&] {
      result = ticket.wait(timeout);
      returned = true;
    });
    // Long enough for a wait that does not wait to have come back empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Still blocked, so the huge time-out was not taken as already expired.
    EXPECT_FALSE(returned.load());
    ticket.complete(BatchStatus::COMPLETED, answer("late"), std::nullopt);
    waiter.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->content, "late");
  }
}

TEST(BatchTicketTest, AWaitOfNegativeOrNanSecondsIsRefused) {
  BatchTicket ticket("t");
  // Completed beforehand, so a wait that wrongly accepted the value would return at once and reach
  // the failure below instead of blocking.
  ticket.complete(BatchStatus::COMPLETED, answer("done"), std::nullopt);
  // Negative infinity is caught by the comparison with zero, NaN by the separate isnan test.
  for (const double timeout : {-1.0, -std::numeric_limits<double>::infinity(), std::nan("")}) {
    SCOPED_TRACE(timeout);
    try {
      ticket.wait(timeout);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& error) {
      EXPECT_THAT(error.what(), HasSubstr("BatchTicket.wait timeout must be zero or more seconds"));
    }
  }
}

TEST(BatchTicketTest, OneCompletionReleasesEveryWaiter) {
  auto ticket = std::make_shared<BatchTicket>("t");
  constexpr int kWaiters = 4;
  // Makes the provider start only after every waiter thread is running. A waiter may still be just
  // short of wait() at that point, which is fine: a set event lets it through immediately.
  std::latch started(kWaiters);
  std::atomic<int> answered{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      started.count_down();
      const auto result = ticket->wait();
      if (result && result->content == "answer") answered.fetch_add(1);
      // Holds on waking because the status is stored before the event is set.
      EXPECT_TRUE(ticket->is_done());
    });
  }
  started.wait();
  // Walks the ticket through a provider's usual steps; only the last one releases the waiters.
  std::thread provider([ticket] {
    ticket->set_batch_id("batch-1");
    ticket->set_status(BatchStatus::SUBMITTED);
    ticket->complete(BatchStatus::COMPLETED, answer("answer"), std::nullopt);
  });
  provider.join();
  // The waiters use these locals by reference, so they have to be joined before the test ends.
  for (auto& w : waiters) w.join();
  // Each waiter adds one only if it saw the right content, so four means that none woke empty or
  // timed out.
  EXPECT_EQ(answered.load(), kWaiters);
  EXPECT_EQ(ticket->batch_id(), "batch-1");
}

TEST(BatchTicketTest, EqualityAndTextFormLeaveTheEventOut) {
  BatchTicket a("t", BatchStatus::FAILED, "b1", std::nullopt, "boom");
  BatchTicket b("t", BatchStatus::FAILED, "b1", std::nullopt, "boom");
  // From here the tickets differ only in their event, which neither equality nor the text may
  // reveal.
  a.event().set();
  EXPECT_TRUE(a == b);
  EXPECT_EQ(to_string(a), to_string(b));
  EXPECT_EQ(to_string(a),
            "BatchTicket(custom_id='t', status=<BatchStatus.FAILED: 'failed'>, batch_id='b1', result=None, "
            "error='boom')");
  EXPECT_THAT(to_string(a), Not(HasSubstr("event")));

  b.set_error("other");
  EXPECT_FALSE(a == b);
  // Differs from the first ticket in the custom id alone, which is enough to make them unequal.
  const BatchTicket c("u", BatchStatus::FAILED, "b1", std::nullopt, "boom");
  EXPECT_FALSE(a == c);

  BatchTicket with_result("t");
  with_result.set_result(answer("x"));
  // Matches only the start of the nested response, enough to show that it is written out in full
  // form and not as None.
  EXPECT_THAT(to_string(with_result), HasSubstr("result=LLMResponse(content='x', data={}, model=''"));
}

}  // namespace
}  // namespace vorna::llm
