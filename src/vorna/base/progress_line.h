#pragma once

// Progress of a long command on the user's terminal: the counts line that
// rotate-key prints ("  current/total, about ~12s left") made in one place,
// and a printer that long record loops report to from any thread, which
// prints such a line at most once every two seconds and only once the work
// has run for two seconds.

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/time.h"

namespace vorna {

// A duration as short approximate text: "<1s", "~59s", "~1m01s", "~2h00m".
std::string render_duration(double seconds);

// The counts part of a progress line: two blanks, "current/total", then
// ", N records/s" when a rate is given and ", about <render_duration> left"
// when a time left is given.
std::string progress_counts_text(std::int64_t current, std::int64_t total, std::optional<double> records_per_second,
                                 std::optional<double> seconds_left);

// What a long record loop reports to. A stretch is one pass over records
// (reading a store, sealing a container, writing a new store); `advance`
// gives the records of the current stretch done so far. Both may be called
// from any thread; a report for no stretch is ignored.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void begin(std::string_view what, std::int64_t total) = 0;
  virtual void advance(std::int64_t done) = 0;
};

// Reports to `sink` when there is one; nothing otherwise.
inline void progress_begin(ProgressSink* sink, std::string_view what, std::int64_t total) {
  if (sink != nullptr) sink->begin(what, total);
}
inline void progress_advance(ProgressSink* sink, std::int64_t done) {
  if (sink != nullptr) sink->advance(done);
}

// Whether standard error is a terminal.
bool stderr_is_terminal();

// The least sample of a stretch a progress line gives a rate from.
struct ProgressRateSample {
  double seconds = 1.0;
  std::int64_t records = 100;
};

// The terminal printer of a command's progress. Off (`enabled` false, as
// for a standard error that is no terminal) it prints nothing at all. On, it
// prints nothing until the command has run for `quiet_for` seconds, then at
// most one line every `every` seconds: before the first counts line of a
// stretch "<tag> <what>", then "<tag>   done/total, N records/s, about ~Xs
// left", the rate and the time left measured from the start of the stretch.
// The rate and the time left are left out until the stretch has run for
// `sample.seconds` and done `sample.records`: a shorter sample (the first
// piece of a stretch can come from a buffer at once) says nothing of the
// rate. `stages` names the stretches the command runs, in their order: a
// stretch of one of them is named "<tag> stage k of n: <what>" and its time
// left is "about ~Xs left in this stage", so that nobody takes the end of
// one stage for the end of the command; a stretch of another name has no
// number. Every line is flushed at once. Thread-safe; the stream's errors
// are not caught.
class ProgressLine final : public ProgressSink {
 public:
  static constexpr double QUIET_SECONDS = 2.0;
  static constexpr double EVERY_SECONDS = 2.0;

  ProgressLine(std::ostream& err, std::string tag, bool enabled, const Clock& clock = system_clock(),
               double quiet_for = QUIET_SECONDS, double every = EVERY_SECONDS, ProgressRateSample sample = {},
               std::vector<std::string> stages = {});

  // Ends a counts line that rewrite_in_place() left open.
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void begin(std::string_view what, std::int64_t total) override;
  void advance(std::int64_t done) override;
  // As advance(done), with the time left that the caller worked out
  // (nothing: none shown) in place of the one of the stretch's rate: for a
  // command whose records cost unequal times, or whose work goes on past
  // its last record. The rate is still that of the stretch's records.
  void advance(std::int64_t done, std::optional<double> seconds_left);

  // From now on each counts line replaces the one before it on the
  // terminal ("\r", the line, the rest of the terminal line cleared)
  // instead of starting a line of its own; the name line of a stretch still
  // has a line of its own. Call before the first report.
  void rewrite_in_place() { _rewrite = true; }
  // Ends a counts line left open by rewriting, so that what is written next
  // starts on a line of its own; nothing when none is open. Thread-safe.
  void end_line();

 private:
  // end_line() with the mutex held.
  void end_line_locked();
  // advance(done), with the caller's time left when `given` holds one.
  void advance_with(std::int64_t done, const std::optional<std::optional<double>>& given);

  std::ostream* _err;
  std::string _tag;
  bool _enabled;
  const Clock* _clock;
  double _quiet_for;
  double _every;
  ProgressRateSample _sample;
  std::mutex _mutex;
  std::vector<std::string> _stages;
  double _started;                       // monotonic seconds at construction
  std::optional<double> _last_line;      // when the last counts line was printed
  std::string _what;                     // the stretch's name
  std::size_t _stage = 0;                // 1-based among _stages; 0: not one of them
  std::int64_t _total = -1;              // -1: no stretch
  double _stretch_started = 0;
  bool _named = false;                   // the stretch's name line is out
  bool _rewrite = false;                 // counts lines replace each other
  bool _open = false;                    // a rewritten counts line has no end of line yet
};

}  // namespace vorna
