#include "vorna/base/interrupt.h"

#include <atomic>
#include <csignal>
#include <string>
#include <utility>

#include <unistd.h>

namespace vorna {

namespace {

// Written by the signal handler (or a test) and read by every thread that
// reaches an interruption point: a lock-free atomic is safe for both.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The InterruptibleSteps alive now, on every thread.
std::atomic<int> g_interruptible_steps{0};

std::function<void()>& hook_slot() {
  static std::function<void()> hook;
  return hook;
}

extern "C" void on_interrupt_signal(int signal_number) { g_signal = signal_number; }

}  // namespace

InterruptedError::InterruptedError(int signal_number)
    : Error("interrupted by signal " + std::to_string(signal_number)), _signal_number(signal_number) {}

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void request_interrupt(int signal_number) noexcept { g_signal = signal_number; }

int interrupt_requested() noexcept { return g_signal.load(); }

void interruption_point() {
  if (auto& hook = hook_slot()) hook();
  const int signal_number = g_signal.load();
  if (signal_number != 0) throw InterruptedError(signal_number);
}

InterruptibleSteps::InterruptibleSteps() noexcept { g_interruptible_steps.fetch_add(1, std::memory_order_relaxed); }

InterruptibleSteps::~InterruptibleSteps() { g_interruptible_steps.fetch_sub(1, std::memory_order_relaxed); }

bool interrupting_steps() noexcept {
  return g_interruptible_steps.load(std::memory_order_relaxed) > 0 && g_signal.load(std::memory_order_relaxed) != 0;
}

void step_interruption_point() {
  if (interrupting_steps()) throw InterruptedError(g_signal.load());
}

void reset_interrupt_for_testing() {
  g_signal = 0;
  hook_slot() = nullptr;
}

void set_interruption_hook_for_testing(std::function<void()> hook) { hook_slot() = std::move(hook); }

}  // namespace vorna
