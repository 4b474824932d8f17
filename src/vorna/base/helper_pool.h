#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace vorna {

// Threads kept parked for the life of the process that join a caller's
// work beside it, started as calls first need them: work cut into short
// shares (a scan split across cores, a few small encoder batches) then
// does not wait for threads to start and end. Calls from several threads
// share the threads, and there are never more of them than the pool's
// ceiling (by default one fewer than the cores the process may run on), so
// that many calls at once do not put several threads on every core. A free
// thread joins the oldest call that still has work and wants helpers; a
// call's own thread works on it from the start, so no call waits for
// another's whole pass. A pool is never destroyed (its destructor is
// deleted: make one with new and keep it), so that a thread still working
// while the process exits finds it whole; its parked threads end with the
// process.
// Thread-safety: run may be called from any number of threads at once.
// Lock order: the pool's mutex is a leaf; nothing else is locked under it
// and no share runs while it is held.
class HelperPool {
 public:
  // `name`: what the pool's threads are called. The ceiling is counted
  // from the cores the constructing thread may run on.
  explicit HelperPool(std::string name);
  // `max_threads`: the most threads the pool starts, 0 for none (every
  // call then runs on its caller alone). `nice`: how much lower than the
  // process's the scheduling priority of the pool's threads is (their nice
  // value raised by it), for long work that should give way to the threads
  // that answer short requests.
  HelperPool(std::string name, std::size_t max_threads, int nice = 0)
      : _name(std::move(name)), _max_threads(max_threads), _nice(nice) {}
  ~HelperPool() = delete;
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // Runs `share` on the calling thread and on up to `helpers` of the
  // pool's threads, each of them once, and returns once every thread that
  // joined has left it. Threads busy with other calls, beyond the ceiling,
  // or that cannot be started, leave the work to those that came, the
  // caller at the least: `share` takes pieces of the work until none is
  // left (from an atomic counter, say) and must not count on any number of
  // threads. Once one thread's `share` has returned, no other thread joins
  // the call. It runs on several threads at once and must not throw.
  void run(const std::function<void()>& share, std::size_t helpers);

  // As run, but the calling thread only waits while up to `helpers` of the
  // pool's threads run `share`: work that would otherwise keep a core from
  // the threads that serve other requests (a write's, say) stays within the
  // pool's ceiling however many callers there are. The caller runs `share`
  // itself when the pool has no thread to give (a ceiling of 0, none could
  // be started) and when it is one of the pool's own threads, so a call
  // from inside a share cannot wait for threads that wait for it.
  void run_on_helpers(const std::function<void()>& share, std::size_t helpers);

 private:
  // One call of run. The calling thread owns it; the pool's threads hold
  // it only between joining and leaving, both under `_mutex`.
  struct Call {
    const std::function<void()>* share = nullptr;
    std::size_t helpers_wanted = 0;  // `_mutex` guards this and the two below
    std::size_t helpers_joined = 0;
    std::size_t helpers_running = 0;
  };

  // Helpers that the queued calls still want, under `_mutex`.
  std::size_t helpers_short() const;
  // Starts threads, up to the ceiling, for the calls queued; under `_mutex`.
  void start_threads();
  void serve();

  const std::string _name;
  const std::size_t _max_threads;
  const int _nice = 0;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::condition_variable _left;
  std::deque<Call*> _calls;  // calls with work left that are short of helpers, oldest first
  std::size_t _busy = 0;     // threads inside a call
  std::size_t _started = 0;  // threads started, busy or parked
};

// The process's pool, named "vornahelper", which every piece of work split
// across cores runs on (the exact scans' ranges, the encoders' batches), so
// that together they keep to one ceiling.
HelperPool& helper_pool();

}  // namespace vorna
