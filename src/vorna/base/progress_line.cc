/*
 * Turns reports of records done into timed text on a stream. begin() stores a stretch's name,
 * total and start time and prints no new text; advance() then has to pass the quiet time and the
 * spacing check before a name line or a counts line is written. Both work under one mutex, which
 * also guards the flag for a counts line still lacking its newline. begin() has to come first, as
 * a report without a stretch is dropped.
 */
#include "vorna/base/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "vorna/base/text.h"

namespace vorna {

std::string render_duration(double seconds) {
  // The negated test also catches NaN, which compares false with everything. Rounding comes before
  // the unit is chosen, so 59.7 becomes 60 and prints as "~1m", not "~60s".
  if (!(seconds >= 1)) return "<1s";
  const auto whole = static_cast<std::int64_t>(round_half_even(seconds));
  if (whole < 60) return "~" + std::to_string(whole) + "s";
  if (whole < 3600) {
    const std::int64_t m = whole / 60, s = whole % 60;
    return s == 0 ? fmt::format("~{}m", m) : fmt::format("~{}m{:02d}s", m, s);
  }
  return fmt::format("~{}h{:02d}m", whole / 3600, (whole % 3600) / 60);
}

std::string progress_counts_text(std::int64_t current, std::int64_t total, std::optional<double> records_per_second,
                                 std::optional<double> seconds_left) {
  std::string text = "  " + std::to_string(current) + "/" + std::to_string(total);
  if (records_per_second) {
    text += ", " + std::to_string(static_cast<std::int64_t>(std::llround(*records_per_second))) + " records/s";
  }
  if (seconds_left) text += ", about " + render_duration(*seconds_left) + " left";
  return text;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

ProgressLine::ProgressLine(std::ostream& err, std::string tag, bool enabled, const Clock& clock, double quiet_for,
                           double every, ProgressRateSample sample, std::vector<std::string> stages)
    : _err(&err),
      _tag(std::move(tag)),
      _enabled(enabled),
      _clock(&clock),
      _quiet_for(quiet_for),
      _every(every),
      _sample(sample),
      _stages(std::move(stages)),
      _started(clock.monotonic()) {}

ProgressLine::~ProgressLine() {
  // A destructor is noexcept by default, so an exception leaving it would end the process.
  try {
    end_line();
  } catch (...) {
    // A stream that fails at the end of the line: nothing more to show.
  }
}

void ProgressLine::end_line() {
  std::lock_guard lock(_mutex);
  end_line_locked();
}

void ProgressLine::end_line_locked() {
  if (!_open) return;
  // Cleared before the write, so a stream that throws is not written to again for the same line.
  _open = false;
  *_err << "\n" << std::flush;
}

void ProgressLine::begin(std::string_view what, std::int64_t total) {
  if (!_enabled) return;
  std::lock_guard lock(_mutex);
  end_line_locked();
  _what.assign(what);
  const auto stage = std::find(_stages.begin(), _stages.end(), _what);
  _stage = stage == _stages.end() ? 0 : static_cast<std::size_t>(stage - _stages.begin()) + 1;
  _total = std::max<std::int64_t>(total, 0);
  _stretch_started = _clock->monotonic();
  _named = false;
}

void ProgressLine::advance(std::int64_t done) { advance_with(done, std::nullopt); }

void ProgressLine::advance(std::int64_t done, std::optional<double> seconds_left) {
  advance_with(done, std::optional<std::optional<double>>(seconds_left));
}

void ProgressLine::advance_with(std::int64_t done, const std::optional<std::optional<double>>& given) {
  if (!_enabled) return;
  std::lock_guard lock(_mutex);
  if (_total < 0) return;
  const double now = _clock->monotonic();
  if (now - _started < _quiet_for) return;
  // _last_line is kept from one stretch to the next, so a new stretch may have to wait for its
  // name line too. A report that comes too early is dropped, not queued: with a spacing of 2 and a
  // line at 2.0, one at 3.5 is lost and one at 4.0 prints.
  if (_last_line && now - *_last_line < _every) return;
  _last_line = now;
  const std::int64_t shown = std::clamp<std::int64_t>(done, 0, _total);
  if (!_named) {
    _named = true;
    end_line_locked();
    if (_stage != 0) {
      *_err << _tag << " stage " << _stage << " of " << _stages.size() << ": " << _what << "\n";
    } else if (!_what.empty()) {
      *_err << _tag << " " << _what << "\n";
    }
  }
  std::optional<double> rate;
  std::optional<double> left;
  const double elapsed = std::max(now - _stretch_started, 1e-06);
  // The test for more than 0 keeps the rate above zero, since the time left is divided by it, even
  // when both sample bounds are 0.
  if (shown > 0 && shown >= _sample.records && elapsed >= _sample.seconds) {
    rate = static_cast<double>(shown) / elapsed;
    left = static_cast<double>(_total - shown) / *rate;
  }
  // The outer optional tells whether the caller gave an answer, the inner one what it was. Without
  // a rate the caller's time is held back too.
  if (given) left = rate ? *given : std::nullopt;
  std::string counts = progress_counts_text(shown, _total, rate, left);
  if (left && _stage != 0) counts += " in this stage";
  if (_rewrite) {
    *_err << "\r" << _tag << " " << counts << "\x1b[K" << std::flush;
    _open = true;
    return;
  }
  *_err << _tag << " " << counts << "\n" << std::flush;
}

}  // namespace vorna
