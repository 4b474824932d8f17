#include "vorna/base/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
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

// The write end of the pipe that wakes InterruptWatch threads, or -1
// until the first watch makes it. The handler writes one byte to it and
// nothing reads it: it stays readable once an interrupt came, for every
// watch. Made once and kept for the process's life.
std::atomic<int> g_notice_write{-1};
int g_notice_read = -1;
static_assert(std::atomic<int>::is_always_lock_free);

// Sets the flag, then wakes the watches (async-signal-safe).
void note_interrupt(int signal_number) noexcept {
  g_signal = signal_number;
  const int fd = g_notice_write.load();
  if (fd < 0) return;
  const int saved = errno;
  const char byte = 1;
  // A full pipe already wakes every watch: the write may fail unnoticed.
  [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  errno = saved;
}

extern "C" void on_interrupt_signal(int signal_number) { note_interrupt(signal_number); }

// The read end of the notice pipe, made at the first call; -1 when no pipe
// could be made (the watches then look at the flag in short turns).
int notice_read_fd() {
  static std::once_flag made;
  std::call_once(made, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_notice_read = fds[0];
    g_notice_write.store(fds[1]);
  });
  return g_notice_read;
}

}  // namespace

struct InterruptWatch::State {
  std::function<void()> on_interrupt;
  int stop_read = -1;
  int stop_write = -1;
  std::atomic<bool> fired{false};
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : _state(std::make_unique<State>()) {
  _state->on_interrupt = std::move(on_interrupt);
  const int notice = notice_read_fd();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    _state->stop_read = fds[0];
    _state->stop_write = fds[1];
  }
  State* state = _state.get();
  _state->thread = std::thread([state, notice] {
    pollfd waits[2] = {{notice, POLLIN, 0}, {state->stop_read, POLLIN, 0}};
    // Without a pipe (none could be made) the flag is looked at every 20 ms.
    const int turn_ms = notice < 0 || state->stop_read < 0 ? 20 : -1;
    for (;;) {
      if (g_signal.load() != 0) {
        state->fired = true;
        state->on_interrupt();
        return;
      }
      const int ready = ::poll(waits, 2, turn_ms);
      if (ready < 0 && errno != EINTR) return;
      if (waits[1].revents != 0) return;  // stopped
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (_state->stop_write >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(_state->stop_write, &byte, 1);
  }
  if (_state->thread.joinable()) _state->thread.join();
  if (_state->stop_read >= 0) ::close(_state->stop_read);
  if (_state->stop_write >= 0) ::close(_state->stop_write);
}

bool InterruptWatch::fired() const noexcept { return _state->fired.load(); }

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

void request_interrupt(int signal_number) noexcept { note_interrupt(signal_number); }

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
  // The notice pipe is emptied too, so that a watch made next sleeps.
  if (g_notice_read >= 0) {
    char bytes[64];
    while (::read(g_notice_read, bytes, sizeof bytes) > 0) {
    }
  }
}

void set_interruption_hook_for_testing(std::function<void()> hook) { hook_slot() = std::move(hook); }

}  // namespace vorna
