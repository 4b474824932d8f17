#pragma once

// Interruption of long commands: SIGINT and SIGTERM set a flag that the
// record loops check between records. The check throws InterruptedError,
// which every cleanup guard lets pass after doing its work and which no
// command catches as an ordinary failure; the command then says in one line
// what it left and ends with INTERRUPTED_STATUS.

#include <functional>
#include <memory>

#include "vorna/base/error.h"

namespace vorna {

// The user (or the system) asked the program to stop.
class InterruptedError : public Error {
 public:
  explicit InterruptedError(int signal_number);
  int signal_number() const noexcept { return _signal_number; }

 private:
  int _signal_number;
};

// The exit status of a command that SIGINT or SIGTERM ended between steps,
// after its one "[error]" line.
inline constexpr int INTERRUPTED_STATUS = 130;

// Routes SIGINT and SIGTERM to the flag. Called once by the program's entry.
void install_interrupt_handlers();

// Sets the flag as the signal handler does (async-signal-safe).
void request_interrupt(int signal_number) noexcept;

// The signal an interrupt was requested by, or 0: for a step that cannot
// throw (a prompt's read loop) or must word its own end.
int interrupt_requested() noexcept;

// A point between two records: runs the test hook when one is set, then
// throws InterruptedError when an interrupt was requested.
void interruption_point();

// While one lives (on any thread), the work of this process that may be
// cut off at any of its steps answers an interrupt at once rather than at
// its end: step_interruption_point() throws InterruptedError, and so does a
// long SQLite statement (vorna/storage/sqlite_util.h). For work that leaves
// nothing half-done when cut off: reads whose result is thrown away, and
// writes inside a transaction that a failure rolls back and the next run
// redoes. A daemon's start holds one, so that a ^C ends the start within a
// fraction of a second wherever it is. Scopes may nest and overlap; each
// costs two atomic operations.
class InterruptibleSteps {
 public:
  InterruptibleSteps() noexcept;
  ~InterruptibleSteps();
  InterruptibleSteps(const InterruptibleSteps&) = delete;
  InterruptibleSteps& operator=(const InterruptibleSteps&) = delete;
};

// Whether an InterruptibleSteps lives now and an interrupt was requested.
bool interrupting_steps() noexcept;

// A point between two steps of work that runs both inside an
// InterruptibleSteps and outside one (a graph's admission serves a start
// and a host's own load alike): throws InterruptedError when
// interrupting_steps(); else nothing. Cheap enough for every few thousand
// items of a loop.
void step_interruption_point();

// While it lives, runs `on_interrupt` once, on a thread of its own, as
// soon as an interrupt is requested (or at once when one was before it was
// made): for a step that cannot look at the flag itself while it runs (a
// database commit, a wait inside a library) but can be told to stop, or
// must be told about, from outside. The signal handler wakes the thread
// through a pipe; nothing polls. `on_interrupt` must be safe to run beside
// the step it watches and must not throw. The destructor stops and joins
// the thread: once it returns, `on_interrupt` is not running and never
// will. Any thread; watches may overlap.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> on_interrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Whether `on_interrupt` has run (or is running).
  bool fired() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// Clears the flag and the hook (tests).
void reset_interrupt_for_testing();
// Runs `hook` at every interruption point (tests raise an interrupt after N
// records with it). An empty function removes it.
void set_interruption_hook_for_testing(std::function<void()> hook);

}  // namespace vorna
