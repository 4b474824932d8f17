#pragma once

// The launcher behind `vorna start`, `vorna stop` and `vorna status`: the
// layout of a data directory, the client side of the discovery file and of
// the wire protocol, the foreground unlock before a daemon is spawned, the
// detached spawn with its log, and the stop and status reports. Everything
// runs on the caller's thread; the functions keep no state between calls
// and take no lock (the daemon is another process; they share only the
// files of the data directory and the wire protocol).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/process.h"
#include "vorna/base/store_lock.h"
#include "vorna/server/setup.h"
#include "vorna/storage/storage_key_source.h"

namespace vorna {
class Clock;
}  // namespace vorna

namespace vorna::launcher {

inline constexpr std::string_view DEFAULT_DATA_DIR = "data/vorna";
inline constexpr std::string_view DISCOVERY_FILENAME = ".vorna_daemon.json";
inline constexpr std::string_view LOG_FILENAME = "vorna-server.log";

// The beginning of the line that opens each launch's section of the log.
inline constexpr std::string_view RUN_MARKER = "=== vorna start ";

// Seconds `start` waits for the daemon to answer, counted from the spawn.
inline constexpr double READY_TIMEOUT_S = 180.0;
// Seconds after the spawn beyond which `start` prints its one notice.
inline constexpr double SLOW_START_NOTICE_S = 20.0;
// Longest wait of `stop`, after its shutdown request, for the daemon to go.
inline constexpr double STOP_TIMEOUT_S = 20.0;
// The most bytes `wire_call` takes in for one answer.
inline constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024 * 1024;

// Where a data directory keeps its store, its discovery file and the
// daemon's log. A plain value; equal fields make equal records.
struct Paths {
  std::filesystem::path data_dir;
  std::filesystem::path db_path;         // <data_dir>/db/vorna_memory.db
  std::filesystem::path discovery_dir;   // <data_dir>/runtime
  std::filesystem::path discovery_path;  // <discovery_dir>/.vorna_daemon.json
  std::filesystem::path log_path;        // <discovery_dir>/vorna-server.log

  bool operator==(const Paths&) const = default;
};

// The layout of `data_dir` (DEFAULT_DATA_DIR when absent or empty), taken
// exactly as written: no "~" expansion, not made absolute, not normalised.
// Touches nothing on disk.
Paths resolve_paths(const std::optional<std::string>& data_dir = std::nullopt);

// "vorna <verb>", followed by "--data-dir <dir>" when a data directory was
// given and is not empty (quoted for a shell where it needs it): the
// command a message asks the user to run on the same store.
std::string command_for(std::string_view verb, const std::optional<std::string>& data_dir);

// "vorna <verb> --data-dir <dir>" for the store at `db_path` when it lies
// where the data directory <dir> keeps its store (<dir>/db/vorna_memory.db),
// else "vorna <verb> --db <db_path>", each quoted for a shell where it needs
// it: the command a message asks the user to run on that store, for a verb
// that needs its store named.
std::string store_command_for(std::string_view verb, const std::filesystem::path& db_path);

// Where a message sends the user to see how many memories still wait for
// their vectors in the store at `db_path`: "'vorna status --data-dir <dir>'"
// (quoted for a shell where it needs it) when the store lies where the
// data directory <dir> keeps it, else the status of the daemon that serves
// it, in words.
std::string status_hint_for(const std::filesystem::path& db_path);

// The launcher's own error: a daemon answer that cannot be used, or no
// daemon program to start. Carries its message only.
class ServiceError : public StateError {
 public:
  using StateError::StateError;
};

// An operating-system error of the network (connection refused, time-out,
// reset, a host that does not resolve). `code()` is the errno value, or 0
// for a name-resolution failure.
class NetworkError : public StateError {
 public:
  NetworkError(int code, const std::string& message) : StateError(message), _code(code) {}
  int code() const noexcept { return _code; }

 private:
  int _code;
};

// The discovery record that the bytes of a discovery file hold: the JSON
// object, or nothing for bytes that are not UTF-8 JSON or not an object.
std::optional<Json> _parse_discovery(std::string_view bytes);

// The discovery record at `paths.discovery_path`, or nothing (no file, an
// unreadable one, anything but a JSON object). Never throws.
std::optional<Json> read_discovery(const Paths& paths);

// How to reach the daemon of a discovery record.
struct ConnectionValues {
  std::string host;   // "127.0.0.1" when the member counts as empty
  int port = 0;       // 0 when the member counts as empty
  std::string token;  // "" when the member counts as empty
};

// The connection values of `record`. A member that is missing or holds an
// empty value (null, false, 0, "", [] or {}) takes its default; host and
// token that are not text take their printed form; a numeric port is cut
// toward zero and a text port must be a whole number (blanks around it
// allowed). Throws InvalidValueError or WrongTypeError for a port that is
// no whole number or lies outside 0..65535.
ConnectionValues connection_values(const Json& record);

// The discovery record when a daemon answers "ping" with a result, else
// nothing: no record, an empty one, a refused or timed-out connection, an
// unusable port, an unreadable answer or an error answer (a refused token).
// An empty record is refused without any network traffic.
std::optional<Json> probe(const Paths& paths, double timeout_s = 3.0);

// What the launcher finds about the daemon a discovery record names, for a
// record whose daemon did not answer.
struct RecordCheck {
  std::optional<std::int64_t> pid;  // the record's "pid", when it is a positive integer
  bool pid_gone = false;            // no process has that pid any more
  StoreLock::State lock = StoreLock::State::UNKNOWN;  // not tested once the pid is gone

  // The record is stale when its process is gone or nothing holds the
  // store; a record that is not stale belongs to a live daemon.
  bool stale() const noexcept { return pid_gone || lock == StoreLock::State::FREE; }
  // What was found, as the middle of a sentence ("process 12 is running
  // and holds the store").
  std::string found() const;
};

// Looks for the process of `record` and at the lock of `paths.db_path`.
// Creates, writes and deletes nothing. Never throws.
RecordCheck check_record(const Paths& paths, const Json& record);

// The response object in the bytes a daemon sent: the bytes before the
// first line feed (all of them when there is none). Throws ServiceError
// "the engine closed the connection without answering" when that is empty,
// "the engine sent something unreadable: <reason>" for bytes that are not
// UTF-8 JSON, and "the engine sent something unreadable" for JSON that is
// not an object.
Json _parse_wire_answer(std::string_view received);

// Sends one request {"id": 1, "method", "auth_token", "params"} (the token
// before the parameters, so the daemon knows the owner before a large
// request is in) on a connection of its own and answers the daemon's
// response object, unchanged. A connect to a loopback address that finds no
// local port free (EADDRNOTAVAIL: another program's connections towards it
// hold them all) is tried again from other source addresses of
// 127.0.0.0/8, each with ports of its own. `timeout_s` bounds the connection attempt, the sending of the
// request and each receive. Throws NetworkError for a failure of the
// network, ServiceError "the engine sent more than 67108864 bytes without
// a line feed" once MAX_ANSWER_BYTES arrived without one, and ServiceError
// as _parse_wire_answer does. The connection is closed on every path.
Json wire_call(const std::string& host, int port, const std::string& token, const std::string& method,
               const Json& params = Json::object(), double timeout_s = 5.0);

// Whether the store file holds a non-empty wrapped data key. A missing or
// empty file, one that is no SQLite store, a store without the row and
// every database error give false. Opens the store read-only.
bool _store_is_encrypted(const std::filesystem::path& db_path);

// The environment handed to the daemon: variable name to value.
using EnvMap = std::map<std::string, std::string>;

// Time constants of the launcher's waits, replaceable by tests.
struct Timing {
  double ready_timeout_s = READY_TIMEOUT_S;
  double slow_start_notice_s = SLOW_START_NOTICE_S;
  double stop_timeout_s = STOP_TIMEOUT_S;
  double poll_s = 0.25;                // the pause between two probes of a wait
  double first_probe_timeout_s = 3.0;  // the probe before start, stop and status act
  double ready_probe_timeout_s = 2.0;  // each probe while start waits
  double stop_probe_timeout_s = 1.0;   // each probe while stop waits
  double call_timeout_s = 10.0;        // the "shutdown" and "sdk_status" requests
};

// What the launcher's commands use of the outside world. `process()` gives
// the real one: the process's streams, the system clock, a real sleep, the
// terminal prompt and the daemon program found by server_command.
// Sleeps `seconds`, or less when an interrupt is requested before or
// while it sleeps (vorna::interrupt_requested; the interrupt handlers do not
// restart an interrupted call). The real launcher's sleep.
void _sleep_unless_interrupted(double seconds);

struct Launcher {
  std::ostream* out;
  std::ostream* err;
  const Clock* clock;
  std::function<void(double seconds)> sleep;
  server::PromptFn prompt;
  std::function<std::vector<std::string>()> server_command;
  Timing timing;
  // How the foreground unlock runs a key command (the system's defaults).
  storage::KeyCommandLimits key_command_limits{};

  static Launcher process();
};

// The foreground unlock before a spawn. First, a path where no store of
// ours can be read (a folder, a file of another program, a store cut short
// or overwritten: what storage::check_store_file refuses) is refused with
// its sentence after "[error] " and " Nothing was started." on
// `launcher.err`, and 3, before anyone is asked for a passphrase for it.
// Then it obtains the passphrase from the key
// sources or, failing that, through `launcher.prompt` (the first-boot double
// entry when the store holds no wrapped data key); a typed passphrase goes
// into `env` as VORNA_STORAGE_PASSWORD. A first boot, or a recovery (a
// non-blank VORNA_RECOVERY_KEY, else KELO_RECOVERY_KEY, in `env`), runs the
// storage boot here and prints its recovery banner on `launcher.out`; the
// store is closed again. So does an unlock with a passphrase of a store
// whose first boot was cut off before it showed its recovery key: the
// banner shows that key. Then both recovery variables leave `env`. Returns
// 0, or 3 after printing a storage refusal on `launcher.err`, or 130 after
// the line "[error] start interrupted before Vorna was started; nothing is
// running." when an interrupt was requested at the prompt or during the
// storage step (its key derivation ends at once; a first boot's key, once
// its envelope is committed, is shown before). An ExitRequest of the
// prompt passes to the caller; so does any other error of the storage step. Sets VORNA_STORAGE_PASSWORD in this process's
// environment when it runs the storage step with a known passphrase.
int _prepare_secrets(const Paths& paths, EnvMap& env, const Launcher& launcher);

// The daemon program: "vorna-server" beside the running executable, else
// the first "vorna-server" on PATH. Throws ServiceError naming how to
// reinstall when there is neither.
std::vector<std::string> server_command();

// Starts `command` detached (a new session, standard input from /dev/null,
// standard output and error appended to `log_path`, exactly `env`), after
// appending the marker "\n=== vorna start <local time> ===\n". The log's
// directory is created private (0700) and the log with mode 0600. The
// returned handle can be polled; destroying it leaves the daemon running.
// Throws ProcessError when the log cannot be prepared or the child started.
ChildProcess _spawn(const std::vector<std::string>& command, const std::filesystem::path& log_path,
                    const EnvMap& env, const Clock& clock);

// The last `lines` lines of the newest launch's section of the log (after
// the last marker line; the whole file when there is none), blank lines
// then dropped, joined by line feeds. Empty when the log cannot be read.
std::string _log_tail(const std::filesystem::path& log_path, int lines = 25);

// `vorna start`: makes sure one daemon serves the data directory. Returns
// 0 when one answers, 1 when none could be started or none answered in
// time, or when a live daemon holds the directory without answering (its
// record is kept and what was found is said), or the foreground unlock's
// code. Only a stale record is deleted. The spawned daemon is never
// stopped here. An error of the spawn itself passes to the caller. With
// `log_level` the daemon is started with that --log-level. Once it answers,
// a daemon that cannot load its embedding model is named with a
// "[warning]" line saying why and what to do (nothing is said when it does
// not answer "sdk_status" in time). SIGINT and SIGTERM are taken over from
// the start: an interrupt before the spawn ends it with 130 and nothing
// running (see _prepare_secrets); one after it sends SIGTERM to the daemon,
// which leaves its start at its next step, waits for it and ends with 130
// and "[error] start interrupted; the daemon it began was stopped.".
int start(const std::optional<std::string>& data_dir, std::optional<std::int64_t> port,
          const Launcher& launcher = Launcher::process(), const std::optional<std::string>& log_level = std::nullopt);

// `vorna stop`: "shutdown", a wait, and SIGTERM to the recorded process
// when the daemon keeps answering or stays alive. A live daemon that does
// not answer is asked and waited for in the same way. Deletes a record
// only once it is stale. 0 when the daemon is gone or was not running; 1
// when the forced stop had no usable process id, was refused, or the
// process still held the store a stop wait after the SIGTERM (its record
// kept).
int stop(const std::optional<std::string>& data_dir, const Launcher& launcher = Launcher::process());

// `vorna status`: 0 and the block of facts when the daemon answers, 1 when
// it does not (saying what was found when a live daemon holds its record).
int status(const std::optional<std::string>& data_dir, const Launcher& launcher = Launcher::process());

// SIGTERM to `pid`; true when the operating system accepted it.
bool _terminate(std::int64_t pid);

// The one-line backup verdict of <data_dir>/backups for the status block.
std::string _backup_line(const std::filesystem::path& data_dir);

}  // namespace vorna::launcher
