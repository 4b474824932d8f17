#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorna/storage/sqlite_util.h"

// The encrypted store's self-heal looks for rows still in plain text on every
// open, reading both tables whole, most often to find none. That read needs
// no key: the daemon starts it while the key is derived, and the open takes
// its rows instead of reading again.
namespace vorna::storage {

// The columns and the condition of the heal's read of each table: node rows
// whose content is not the sealed marker, edge rows whose data is plain JSON
// (sealed text is base64 and never begins with "{"). Both texts are this
// program's own SQL.
inline constexpr const char* PLAINTEXT_NODE_COLUMNS = "id, content, data, embedding";
inline constexpr const char* PLAINTEXT_EDGE_COLUMNS = "id, data";
std::string plaintext_node_condition();
std::string plaintext_edge_condition();

// Partial indexes of each table's plain rows under the conditions above, so
// that the heal finds them without reading the whole table. SQLite keeps
// them for every writer of the file, this program or another. The encrypted
// store creates them at its open; a file without them is read whole.
inline constexpr const char* PLAINTEXT_NODE_INDEX = "idx_plaintext_nodes";
inline constexpr const char* PLAINTEXT_EDGE_INDEX = "idx_plaintext_edges";
// Each index's name and the statement that creates it where it is missing.
struct PlaintextIndex {
  const char* name;
  std::string create;
};
std::vector<PlaintextIndex> plaintext_indexes();

// The rows the heal's read finds, each table in rowid order, columns as above.
struct PlaintextRows {
  std::vector<SqlRow> nodes;
  std::vector<SqlRow> edges;
};

// Both tables' plain rows through their indexes, in one read transaction of
// `db` (which must have none open). Nothing when either index is missing or
// the read fails: the caller then reads the tables whole, which reports any
// damage as it always has.
std::optional<PlaintextRows> read_plaintext_rows_by_index(Connection& db);

// Runs the heal's reads of both tables at once: `read_edges` on a thread of
// its own (after `read_nodes`, on this thread, when no thread can be had),
// `read_nodes` here. Answers whether each read ended (nodes, edges).
std::pair<bool, bool> read_both_tables(const std::function<bool()>& read_nodes, const std::function<bool()>& read_edges);

// One read of a store file for the heal, run on threads of its own from its
// start. It only reads (through read-only connections) and takes no lock of
// this process. Owned by the one that started it (a shared pointer, so it can
// travel with the store's settings); take() and the destructor are for that
// owner's thread.
class PlaintextHealScan {
 public:
  // Starts the read of the store file at `path`. Never throws: a read that
  // cannot start ends with nothing to take.
  static std::shared_ptr<PlaintextHealScan> start(const std::string& path);

  // Gives an unfinished read up and waits for its threads.
  ~PlaintextHealScan();
  PlaintextHealScan(const PlaintextHealScan&) = delete;
  PlaintextHealScan& operator=(const PlaintextHealScan&) = delete;

  // Waits for the read. Answers its rows when every part was read from one
  // state of the file and nothing was committed to the file since the read
  // began (by any connection, this process's own included), so they are the
  // rows a read now would find; nothing otherwise (the caller reads itself).
  // The rows are handed over once; later calls answer nothing.
  std::optional<PlaintextRows> take();
  // Waits for the read to end without taking its rows (tests order commits
  // against the read with it).
  void wait_until_read() const;

 private:
  explicit PlaintextHealScan(std::string path);
  std::optional<PlaintextRows> _read();

  std::string _path;
  std::atomic<bool> _give_up{false};
  // Opened before the read: PRAGMA data_version on it changes once another
  // connection commits.
  Connection _control;
  std::optional<std::int64_t> _version_before;
  std::future<std::optional<PlaintextRows>> _result;
};

}  // namespace vorna::storage
