#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

struct sqlite3_stmt;

// Whole-table reads of a store file split by rowid over several threads, for
// the boot's large reads: each part of the rowid range is read on its own
// thread through its own read-only connection, and the caller decodes the
// rows in the same pass, straight from the statement's typed columns.
namespace vorna::storage {

class Connection;

// More threads for a ranged read under way, for the one who waits for it: a
// read begun on few threads beside other work may take every core once that
// work ends. The threads added take parts no thread has taken yet, each on
// a connection of its own, as the read's own threads do, and the read
// returns once they too are done. Shared by the read (RangeScan::extra) and
// the one who asks. Its mutex is held only to add threads or to close, never
// while another lock is awaited.
class ExtraReaders {
 public:
  ExtraReaders() = default;
  ~ExtraReaders();
  ExtraReaders(const ExtraReaders&) = delete;
  ExtraReaders& operator=(const ExtraReaders&) = delete;

  // Adds up to `count` threads to the read: at once while it runs, at its
  // start when it has not begun; nothing once it has ended. Never throws: a
  // thread that cannot be had is left out.
  void add(std::size_t count);

  // For the read itself: `work` is what each added thread runs, until the
  // read calls close(), which adds no thread after and joins those added.
  void open(std::function<void()> work);
  void close();

 private:
  void _start_locked(std::size_t count);

  std::mutex _mutex;
  std::function<void()> _work;  // set while the read runs
  bool _closed = false;
  std::size_t _asked = 0;  // asked for before the read began
  std::vector<std::thread> _threads;
};

// One ranged read: "SELECT <columns> FROM <table>" in rowid order. Both texts
// are this program's own SQL, never outside input.
struct RangeScan {
  std::string table;
  std::string columns;
  // Optional: an SQL condition a row must meet as well to be handed over
  // (rows that fail it are still read by SQLite, but go no further).
  std::string where = {};
  // The number of parts the rowid range is cut into (parts are numbered from
  // 0 in rowid order); a table of few rows is read as one part.
  std::size_t parts = 1;
  // The fewest rowids a part spans: a smaller table is cut into fewer parts,
  // since threads and connections cost more than they save there.
  std::int64_t min_rowids_per_part = 4096;
  // The threads that read the parts, each on one connection of its own,
  // taking the next part no thread has taken yet: a thread that ends its
  // part early (a faster core, a quieter one) reads more of the table.
  // 0 for one thread per part.
  std::size_t threads = 0;
  // About the most bytes of the file a reader keeps mapped at once: a part
  // is read in stretches of rowids that span about this much of the file
  // (its size over the rowid range), and the pages a stretch touched are
  // let go before the next. A reader that kept a large part mapped whole
  // would hold it resident beside the rows made of it, and few parts of a
  // small table on many threads held most of the file at once.
  std::int64_t map_window_bytes = std::int64_t{4} << 20;
  double busy_timeout_s = 30.0;
  // Optional: called on a part's thread before its first row with the
  // part's number and the rowids it spans, the most rows it can hand over
  // (for the caller to size what it gathers).
  std::function<void(std::size_t part, std::int64_t rowids)> on_part = nullptr;
  // Optional: where more threads may be asked for while the read runs.
  std::shared_ptr<ExtraReaders> extra = nullptr;
};

// Sets `scan` to be read on `threads` threads (at least one), in several
// parts each: the threads then end close together even when some of them
// run on slower or busier cores.
inline void read_balanced(RangeScan& scan, std::size_t threads) {
  constexpr std::size_t PARTS_PER_THREAD = 32;
  scan.threads = std::max<std::size_t>(1, threads);
  scan.parts = scan.threads * PARTS_PER_THREAD;
}

// Receives one row of part `part` on the thread that reads that part (one
// thread per part, which may go on to read other parts), positioned on the
// statement; answers false to give the whole read up.
using RangeRowSink = std::function<bool(std::size_t part, sqlite3_stmt* stmt)>;

// Reads every row of `scan.table` of the store file at `path`, calling
// `on_row` for each, in rowid order within a part. Answers true when every
// row was handed over and the parts together stand for one read of one
// state of the file. Answers false, and the caller discards what `on_row`
// gathered and reads the rows another way, when: the file cannot be opened
// read-only, SQLite reports any error (a damaged page among them), a sink
// gave up, or another connection committed to the file while the parts ran
// (they might then have seen different states; a commit through another
// connection of this process counts too). The threads here take no lock.
// What `on_row` or `scan.on_part` throws propagates once every thread is
// joined.
bool scan_rowid_ranges(const std::string& path, const RangeScan& scan, const RangeRowSink& on_row);

// What a ranged read's sink keeps for one part, on cache lines of its own:
// the sink writes it at every row from the thread reading that part, and
// the states of neighbouring parts, read at the same time on other cores,
// would otherwise share lines with it and pass them back and forth at every
// write. 128 bytes: some cores fetch lines in pairs.
template <class T>
struct alignas(128) PartState {
  T value{};
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
  T& operator*() { return value; }
  const T& operator*() const { return value; }
};

// Room in `rows` for what one rowid part can hand over, up to a bound: a
// part that spans many unused rowids grows past it as its rows come.
template <class T>
void reserve_for_part(std::vector<T>& rows, std::int64_t rowids) {
  constexpr std::int64_t MOST = std::int64_t{1} << 20;
  rows.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(rowids, 0, MOST)));
}

// PRAGMA data_version on `conn`: it changes once another connection (this
// process's own included) commits to the file. Nothing when it cannot be read.
std::optional<std::int64_t> data_version(Connection& conn);

// The rows of a read's parts, in part order, as one list, where
// `rows_of(part)` is the vector of a part's rows; each is freed once its
// rows have moved.
template <typename Part, typename RowsOf>
auto join_parts(std::vector<Part>& parts, RowsOf rows_of) {
  using Rows = std::remove_reference_t<decltype(rows_of(parts.front()))>;
  std::size_t total = 0;
  for (Part& part : parts) total += rows_of(part).size();
  Rows rows;
  rows.reserve(total);
  for (Part& part : parts) {
    Rows& own = rows_of(part);
    std::move(own.begin(), own.end(), std::back_inserter(rows));
    own = Rows();
  }
  return rows;
}

template <typename Row>
std::vector<Row> join_parts(std::vector<std::vector<Row>>& parts) {
  return join_parts(parts, [](std::vector<Row>& part) -> std::vector<Row>& { return part; });
}

}  // namespace vorna::storage
