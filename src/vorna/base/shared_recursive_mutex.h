#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>

#include "vorna/base/error.h"

namespace vorna {

// Thrown when a thread that holds a lock only shared asks for it
// exclusively: waiting would never end, since its own shared hold keeps
// the exclusive one out.
class LockUpgradeError : public StateError {
 public:
  using StateError::StateError;
};

// A call whose contract forbids a lock the caller holds, because it waits
// for a thread that may be waiting for that lock (a flush, a stop that
// joins an agent's thread): raised at once, before anything is done.
class LockOrderError : public StateError {
 public:
  using StateError::StateError;
};

// A reader-writer mutex whose both sides are re-entrant on one thread.
//
// - lock/unlock: exclusive. The owner may take it again (and shared, which
//   then counts as part of its exclusive hold).
// - lock_shared/unlock_shared: shared with other threads' shared holds. A
//   thread that holds it shared may take it shared again without waiting,
//   even while a writer waits (the writer cannot get in before that thread
//   lets go anyway).
// - A thread holding it shared only that calls lock gets LockUpgradeError.
// - A writer that waits keeps new readers out, so a stream of readers does
//   not starve it.
// - An owner that lets its exclusive hold go while it still holds shared
//   holds taken inside it keeps them as an ordinary shared hold.
// - Hand-off: when an exclusive hold ends while others wait, those waiters
//   get in before the releasing thread comes back for the exclusive hold,
//   and before any lock_yielding caller that comes afterwards: a waiting
//   writer first, else every waiting reader. So a thread that lets go
//   between chunks of a long pass and takes it straight back holds a waiter
//   back for one chunk, not for the whole pass. Until the waiters are in,
//   try_lock refuses. Another thread that comes through lock meanwhile is
//   not held back: it waits as a writer at once, so it goes in before
//   yielding waiters and keeps readers that are not in yet waiting, as any
//   waiting writer does. (Waiters that have the turn may not be running
//   yet on a machine with more busy threads than cores; a write that had to
//   wait for them to be scheduled would wait that much longer.)
// - lock_yielding: exclusive like lock, but it stands back while a thread
//   waits for it through lock: a hold that only tends the mutex's holders'
//   own reads (a recall's retrieval) lets a write that waits go first. It
//   counts as a waiting writer otherwise (new readers wait for it, and it
//   has its turn after a hold ends), and it goes in once no lock caller
//   waits; a lock caller that comes back at once after its hold is held
//   back by the turn like any other, so a yielding caller is not starved.
//
// Works with std::lock_guard, std::unique_lock and std::scoped_lock (the
// exclusive side) and std::shared_lock (the shared side). Thread-safety:
// every member may be called from any thread; releasing a hold the calling
// thread does not have throws LockOwnershipError (declared in
// owned_mutex.h) instead of corrupting the state.
class SharedRecursiveMutex {
 public:
  SharedRecursiveMutex() = default;
  ~SharedRecursiveMutex() = default;
  SharedRecursiveMutex(const SharedRecursiveMutex&) = delete;
  SharedRecursiveMutex& operator=(const SharedRecursiveMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  // Released with unlock, like a hold lock took.
  void lock_yielding();
  // Exclusive like lock, but it gives up once `stop` is requested while it
  // waits: false, holding nothing. A thread that must be joinable whatever
  // lock its joiner holds waits this way.
  bool lock_unless_stopped(std::stop_token stop);

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // Whether the calling thread holds it exclusively.
  bool held_exclusively() const;
  // Whether the calling thread holds it at all (exclusively or shared).
  bool held() const;
  // The threads waiting for it now, on either side (a snapshot, for tests
  // and probes).
  std::size_t waiting() const;

 private:
  // Both require `_m` held.
  bool exclusive_free() const { return _owner == std::thread::id() && _readers == 0; }
  void enter_exclusive(std::thread::id self);
  // False only when `stop` (may be null) was requested before the hold.
  bool lock_exclusive(bool yielding, const std::stop_token* stop = nullptr);

  // Under `_m`: wakes one waiting writer when the exclusive hold may be
  // free for one, a plain one before a yielding one.
  void wake_a_writer();

  mutable std::mutex _m;
  // Each kind of waiter sleeps on its own condition, and a change wakes only
  // those that it can let in: one writer (only one can go in), or every
  // reader. Waking every waiter at each release would send a crowd of
  // threads that must wait on back to sleep, and a machine with more busy
  // threads than cores then schedules the one that can go in that much
  // later.
  std::condition_variable _writer_free;   // plain writers: the hold may be free
  std::condition_variable _yielder_free;  // yielding writers: the hold may be free
  std::condition_variable _reader_free;   // readers: an exclusive hold ended with no writer waiting
  std::condition_variable _turn_over;     // held back writers: the waiters' turn ended
  std::thread::id _owner;            // under _m
  std::size_t _depth = 0;            // the owner's exclusive holds, under _m
  std::size_t _readers = 0;          // threads holding it shared on their own, under _m
  std::size_t _writers_waiting = 0;  // under _m
  std::size_t _yielders_waiting = 0;  // those of them in lock_yielding, under _m
  std::size_t _readers_waiting = 0;  // under _m
  // Writers that came while the waiters have their turn; they queue as
  // writers once it is over. Under _m.
  std::size_t _writers_held_back = 0;
  // Who has the turn after an exclusive hold ended with others waiting: no
  // one, the writers that were waiting then, or the readers. Under _m.
  enum class Turn { NONE, WRITERS, READERS };
  Turn _turn = Turn::NONE;
  std::thread::id _turn_giver;  // the thread whose release began the turn, under _m
};

}  // namespace vorna
