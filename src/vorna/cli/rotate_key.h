#pragma once

// `vorna rotate-key`: every record of a stopped encrypted store re-sealed
// under a new data key, with a new recovery key, an announcement of the
// counts, progress by phase and, at a terminal, one counts line with the
// time the whole command still takes, and the proof afterwards that the
// passphrase and the new recovery key both open the store. Runs on the
// caller's thread; keeps nothing between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vorna/base/progress_line.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/base/time.h"

namespace vorna::rotate_key {

// Records re-sealed per second, a fixed throughput that estimate_seconds
// assumes. The command itself promises no time before it has measured its
// own pace (RotationTimeLeft).
inline constexpr std::int64_t RECORDS_PER_SECOND = 6000;

// The prefix of the announcement and of every progress line.
inline constexpr std::string_view TAG = "[rotate-key]";

// A duration as short approximate text: "<1s", "~59s", "~1m01s", "~2h00m".
std::string render_duration(double seconds);

// Seconds to re-seal `records` records at RECORDS_PER_SECOND; never below 0.
double estimate_seconds(std::int64_t records);

// What a data-key rotation goes through: its stored memories, links and
// sealed vectors, and how long one key derivation takes here (as the
// unlock before the rotation took it). The rotation derives twice before it
// re-seals, and the check of both doors once after its commit.
struct RotationWork {
  std::int64_t memories = 0;
  std::int64_t links = 0;
  std::int64_t vectors = 0;
  double derivation_seconds = 0.0;
};

// The time each part of a rotation takes per record, relative to each
// other (microseconds as measured): reading a memory, a link and a vector
// under the old key, re-sealing each under the new one, and the commit,
// per record of the store. Measured on a store of 100k memories with five
// links each and vectors of the default model's shape, on a busy machine
// (load 28 on 15 cores): re-sealing a memory makes its content tag too,
// and the commit writes the whole store again.
struct RotationWeights {
  double read_memory;
  double read_link;
  double read_vector;
  double seal_memory;
  double seal_link;
  double seal_vector;
  double commit;
};
inline constexpr RotationWeights ROTATION_WEIGHTS{3.9, 1.5, 4.4, 42.0, 7.6, 17.0, 3.4};

// The time a data-key rotation still takes, from its progress reports: the
// record work left, at the rate the record work so far went, by the
// weights, the commit included, and the key derivations still to come.
// Times are monotonic seconds given by the caller. One per rotation, on
// its thread.
class RotationTimeLeft {
 public:
  explicit RotationTimeLeft(const RotationWork& work, const RotationWeights& weights = ROTATION_WEIGHTS);
  // The report (phase, current, total) of the rotation, come at `now`.
  void report(const std::string& phase, std::int64_t current, std::int64_t total, double now);
  // The seconds the rotation and its check still take at `now`; nothing
  // before any record work was done.
  std::optional<double> seconds_left(double now) const;
  // Records the six record loops went through, and will in all: each
  // memory, link and vector once per pass.
  std::int64_t records_done() const;
  std::int64_t records_total() const { return 2 * (_counts[0] + _counts[1] + _counts[2]); }

 private:
  // The loop `phase` names (a stride or its begin report), or -1.
  static int loop_of(const std::string& phase);

  std::int64_t _counts[3];  // memories, links, vectors
  double _weights[6];       // the loops' per record, in their order
  double _commit_weight;
  double _derivation;
  int _loop = -1;                    // the loop under way (0..5), or -1
  std::int64_t _loop_done = 0;       // its records done
  std::optional<double> _started;    // the first report
  std::optional<double> _derive_started;
  std::optional<double> _derive_ended;
};

// The progress printer a data-key rotation reports to: one line per
// announced phase, and for the six record loops (reading the memories,
// links and vectors, re-sealing them) one counts line over the whole
// rotation, given to `line`: its time left is that of the whole command
// (RotationTimeLeft), not of the loop running. With no records (none
// known), or no `line` (standard error is no terminal), no counts line is
// shown. Every phase line is flushed at once and first ends a counts line
// `line` left open. One printer serves one rotation, on its thread; it does
// not catch errors of its stream.
class Progress {
 public:
  Progress(std::ostream& err, ProgressLine* line, const RotationWork& work, const Clock& clock = system_clock());
  void operator()(const std::string& phase, std::int64_t current, std::int64_t total);
  void _say(const std::string& text);

 private:
  std::ostream* _err;
  ProgressLine* _line;
  const Clock* _clock;
  RotationTimeLeft _left;
  bool _begun = false;  // the counts line's stretch has begun
};

// (memories, links, vectors): node rows, edge rows and node rows with a
// vector, read read-only; (-1, -1, -1) when the store cannot be read.
std::tuple<std::int64_t, std::int64_t, std::int64_t> _counts(const std::filesystem::path& db_path);

// The (id, sealed data) of one node row that is not archived, or nothing
// (no such rows, unreadable).
std::optional<std::pair<std::string, std::string>> _one_record(const std::filesystem::path& db_path);

// One door's outcome: (door, opened, why not).
using DoorResult = std::tuple<std::string, bool, std::string>;

// Reads the store's metadata first, again for some seconds while the read
// fails (a store the rotation's connections are still letting go); when it
// still fails, both doors say "could not read the store's key envelope:
// <why>" and nothing else is tried. Then opens the store once through the
// passphrase and once through the recovery
// key, each with a fresh manager locked again at once, and reads the same
// sample record through both. Always ("passphrase", ...) then
// ("recovery key", ...). Errors of the metadata read pass through, and so
// does an interrupt during the passphrase's key derivation
// (InterruptedError: no finding about either door).
std::vector<DoorResult> _prove_both_doors(const std::filesystem::path& db_path, const SecureBytes& passphrase,
                                          const std::string& recovery_key_display);

// The work of the command on the store at `db_path`, without probing for a
// daemon: the passphrase given, else from the key sources, else (with
// `prompt`) the terminal. Success and proof lines go to `out`, errors, the
// announcement and progress to `err` (null: the process's streams); the
// recovery-key banner and the closing notes always to standard output.
// Returns 0 on success with both doors proven, INTERRUPTED_STATUS after one
// "[error]" line when SIGINT or SIGTERM came before the commit (the signals
// are routed to the interrupt flag first, nothing is changed), else 1.
int rotate_store(const std::filesystem::path& db_path, const std::optional<SecureBytes>& passphrase = std::nullopt,
                 std::ostream* out = nullptr, std::ostream* err = nullptr, bool prompt = true);

// The command: 2 while a daemon answers on the data directory, else
// rotate_store's code for its store.
int rotate(const std::optional<std::string>& data_dir = std::nullopt);

}  // namespace vorna::rotate_key
