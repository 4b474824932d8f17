#pragma once

// `vorna rotate-key`: every record of a stopped encrypted store re-sealed
// under a new data key, with a new recovery key, an announcement with a
// time estimate, progress by phase and, at a terminal, one counts line, and
// the proof afterwards
// that the passphrase and the new recovery key both open the store. Runs on
// the caller's thread; keeps nothing between calls.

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

// Records re-sealed per second, the throughput the estimate assumes.
inline constexpr std::int64_t RECORDS_PER_SECOND = 6000;

// The prefix of the announcement and of every progress line.
inline constexpr std::string_view TAG = "[rotate-key]";

// A duration as short approximate text: "<1s", "~59s", "~1m01s", "~2h00m".
std::string render_duration(double seconds);

// Seconds to re-seal `records` records at RECORDS_PER_SECOND; never below 0.
double estimate_seconds(std::int64_t records);

// The progress printer a data-key rotation reports to: one line per
// announced phase, and for the four record loops (reading the memories and
// links, re-sealing them) one counts line over the whole rotation, given to
// `line`: its time left is that of all four loops, not of the one running.
// `records` is what the loops go through, each memory and link counted once
// per pass; with none known (0 or less), or no `line` (standard error is no
// terminal), no counts line is shown. Every phase line is flushed at once
// and first ends a counts line `line` left open. One printer serves one
// rotation, on its thread; it does not catch errors of its stream.
class Progress {
 public:
  Progress(std::ostream& err, ProgressLine* line, std::int64_t records);
  void operator()(const std::string& phase, std::int64_t current, std::int64_t total);
  void _say(const std::string& text);

 private:
  void _stride(const std::string& phase, std::int64_t current, std::int64_t total);
  // The record loop `loop` of `total` records begins.
  void _enter_loop(const std::string& loop, std::int64_t total);

  std::ostream* _err;
  ProgressLine* _line;
  std::int64_t _records;
  std::string _loop;             // the record loop under way, or empty
  std::int64_t _loop_total = 0;  // its records
  std::int64_t _done_before = 0;  // the records of the loops before it
  bool _begun = false;           // the counts line's stretch has begun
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
