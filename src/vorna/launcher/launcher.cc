#include "vorna/launcher/launcher.h"

#include "vorna/base/log.h"
#include "vorna/base/store_lock.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "vorna/backup/backup_ledger.h"
#include "vorna/base/env.h"
#include "vorna/base/fd.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/plaintext_gate.h"
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/protocol.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/storage/store_files.h"

namespace vorna::launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STORAGE_PASSWORD = "VORNA_STORAGE_PASSWORD";

// A value as Python's str() prints it: text as it is, anything else in its
// printed form (None for a missing member).
std::string printed(const Json* value) {
  if (value == nullptr || value->is_null()) return "None";
  if (value->is_string()) return value->get<std::string>();
  return python_repr(*value);
}

std::string printed_member(const Json& record, const char* name) {
  if (!record.is_object()) return "None";
  auto it = record.find(name);
  return printed(it == record.end() ? nullptr : &*it);
}

// A label column of the status and start blocks: five blanks, the label
// left-aligned in nine characters.
std::string label(std::string_view name) { return fmt::format("     {:<9}", name); }

std::string local_stamp(const Clock& clock) {
  const std::time_t seconds = static_cast<std::time_t>(clock.now().micros() / 1000000);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

[[noreturn]] void throw_network(int code, const std::string& what) {
  throw NetworkError(code, fmt::format("{}: {}", what, std::strerror(code)));
}

void set_socket_timeout(int fd, double timeout_s) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_s);
  tv.tv_usec = static_cast<suseconds_t>((timeout_s - static_cast<double>(tv.tv_sec)) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "never time out"
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected socket to one address, or the errno of the failed attempt;
// from `source` (its port chosen at the connect) when one is given.
UniqueFd connect_one(const addrinfo& address, double timeout_s, int& error, const sockaddr_in* source = nullptr) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
  if (!fd) {
    error = errno;
    return {};
  }
  if (source != nullptr) {
    // The port is taken at the connect, where it need only be free towards
    // this destination.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(source), sizeof *source) != 0) {
      error = errno;
      return {};
    }
  }
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
      return {};
    }
    pollfd p{fd.get(), POLLOUT, 0};
    const auto timeout_ms = static_cast<int>(std::min(timeout_s * 1000.0, 2147483647.0));
    int ready;
    do {
      ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR && interrupt_requested() == 0);
    if (ready == 0) {
      error = ETIMEDOUT;
      return {};
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (ready < 0 || so_error != 0) {
      error = ready < 0 ? errno : so_error;
      return {};
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  set_socket_timeout(fd.get(), timeout_s);
  return fd;
}

bool is_loopback(const addrinfo& address) {
  if (address.ai_family != AF_INET || address.ai_addrlen < sizeof(sockaddr_in)) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(address.ai_addr);
  return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
}

// A connect to a loopback address found every local port of its source
// address taken towards it: tries again from other addresses of
// 127.0.0.0/8 (all of it is this machine's, and each has ports of its
// own), picked at random so that two clients seldom pick the same.
UniqueFd connect_from_other_loopback(const addrinfo& address, double timeout_s, int& error) {
  constexpr int TRIES = 8;
  std::random_device seed;
  std::mt19937 pick(seed());
  // 127.0.1.0 up to 127.255.255.254: 127.0.0.x is left to the addresses in common use.
  std::uniform_int_distribution<std::uint32_t> host_part(0x000100u, 0xfffffeu);
  for (int i = 0; i < TRIES; ++i) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127u << 24) | host_part(pick));
    if (UniqueFd fd = connect_one(address, timeout_s, error, &source)) return fd;
    if (error != EADDRNOTAVAIL && error != EADDRINUSE) return {};
  }
  return {};
}

UniqueFd connect_to(const std::string& host, int port, double timeout_s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw NetworkError(rc == EAI_SYSTEM ? errno : 0,
                       fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc)));
  }
  int error = ECONNREFUSED;
  UniqueFd fd;
  for (const addrinfo* a = found; a != nullptr && !fd; a = a->ai_next) {
    fd = connect_one(*a, timeout_s, error);
    if (!fd && error == EADDRNOTAVAIL && is_loopback(*a)) fd = connect_from_other_loopback(*a, timeout_s, error);
  }
  ::freeaddrinfo(found);
  if (!fd) throw_network(error, fmt::format("cannot connect to {}:{}", host, port));
  return fd;
}

bool is_timeout(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

}  // namespace

// ---- layout, discovery and the wire client -------------------------------------

Paths resolve_paths(const std::optional<std::string>& data_dir) {
  Paths p;
  p.data_dir = fs::path(data_dir && !data_dir->empty() ? *data_dir : std::string(DEFAULT_DATA_DIR));
  p.db_path = p.data_dir / "db" / "vorna_memory.db";
  p.discovery_dir = p.data_dir / "runtime";
  p.discovery_path = p.discovery_dir / DISCOVERY_FILENAME;
  p.log_path = p.discovery_dir / LOG_FILENAME;
  return p;
}

std::string command_for(std::string_view verb, const std::optional<std::string>& data_dir) {
  std::string command = "vorna " + std::string(verb);
  if (data_dir && !data_dir->empty()) command += " --data-dir " + shell_word(*data_dir);
  return command;
}

std::string store_command_for(std::string_view verb, const fs::path& db_path) {
  const fs::path folder = db_path.parent_path();
  if (db_path.filename() == "vorna_memory.db" && folder.filename() == "db") {
    const fs::path data_dir = folder.parent_path();
    return "vorna " + std::string(verb) + " --data-dir " + shell_word(data_dir.empty() ? "." : data_dir.string());
  }
  return "vorna " + std::string(verb) + " --db " + shell_word(db_path.string());
}

std::string status_hint_for(const fs::path& db_path) {
  const fs::path folder = db_path.parent_path();
  if (db_path.filename() == "vorna_memory.db" && folder.filename() == "db") {
    return "'" + store_command_for("status", db_path) + "'";
  }
  return "the status of the daemon started on it";
}

Json wire_call(const std::string& host, int port, const std::string& token, const std::string& method,
               const Json& params, double timeout_s) {
  Json request = Json::object();
  request["id"] = 1;
  request["method"] = method;
  request["auth_token"] = token;
  request["params"] = params.is_object() ? params : Json::object();
  const std::string line = json_dump(request) + "\n";

  UniqueFd fd = connect_to(host, port, timeout_s);
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupt ends the call: the command answers it next.
      if (errno == EINTR && interrupt_requested() == 0) continue;
      const int code = is_timeout(errno) ? ETIMEDOUT : errno;
      throw_network(code, "cannot send the request");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  std::vector<char> chunk(65536);
  for (;;) {
    const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EINTR && interrupt_requested() == 0) continue;
      const int code = is_timeout(errno) ? ETIMEDOUT : errno;
      throw_network(code, "no answer from the engine");
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // Only the new bytes are searched: the ones before held no line feed.
    if (std::memchr(chunk.data(), '\n', got) != nullptr) {
      received.append(chunk.data(), got);
      break;
    }
    if (received.size() + got > MAX_ANSWER_BYTES) {
      throw ServiceError(fmt::format("the engine sent more than {} bytes without a line feed", MAX_ANSWER_BYTES));
    }
    received.append(chunk.data(), got);
  }
  fd.reset();
  return _parse_wire_answer(received);
}

std::optional<Json> probe(const Paths& paths, double timeout_s) {
  auto info = read_discovery(paths);
  if (!info || info->empty()) return std::nullopt;
  try {
    const ConnectionValues c = connection_values(*info);
    const Json answer = wire_call(c.host, c.port, c.token, "ping", Json::object(), timeout_s);
    if (answer.contains("result")) return info;
  } catch (const Error&) {
    // refused, timed out, an unusable port, an unreadable answer: not running
  }
  return std::nullopt;
}

std::string RecordCheck::found() const {
  const std::string process = pid ? "process " + std::to_string(*pid) : std::string();
  if (pid_gone) return process + " is gone";
  switch (lock) {
    case StoreLock::State::HELD:
      return pid ? process + " is running and holds the store" : "a running process holds the store";
    case StoreLock::State::FREE:
      return "nothing holds the store";
    case StoreLock::State::UNKNOWN:
      break;
  }
  return pid ? process + " is running (whether it holds the store could not be read)"
             : "whether a process holds the store could not be read";
}

RecordCheck check_record(const Paths& paths, const Json& record) {
  RecordCheck check;
  if (record.is_object()) {
    // JSON true is no process id, even where a language counts it as 1.
    const auto pid = record.find("pid");
    if (pid != record.end() && pid->is_number_integer() && json_big_integer(*pid).empty()) {
      const auto value = pid->get<std::int64_t>();
      if (value > 0 && value <= std::numeric_limits<pid_t>::max()) check.pid = value;
    }
  }
  if (check.pid && ::kill(static_cast<pid_t>(*check.pid), 0) != 0 && errno == ESRCH) {
    check.pid_gone = true;
    return check;
  }
  check.lock = StoreLock::state(paths.db_path);
  return check;
}

// ---- foreground unlock --------------------------------------------------------

bool _store_is_encrypted(const fs::path& db_path) {
  std::error_code ec;
  const auto size = fs::file_size(db_path, ec);
  if (ec || size == 0) return false;
  try {
    auto conn = storage::open_store_read_only(db_path, 10.0);
    const auto value = conn.query_value("SELECT value FROM metadata WHERE key = 'wrapped_dek'");
    if (!value) return false;
    const auto text = storage::sql_as_text(*value);
    return text && !text->empty();
  } catch (const storage::SqliteError&) {
    return false;
  }
}

namespace {

// Whether the store keeps a recovery key that its first boot was cut off
// before showing (see server::UNSHOWN_RECOVERY_KEY_ROW); false on every
// database error, as for _store_is_encrypted.
bool _store_keeps_an_unshown_recovery_key(const fs::path& db_path) {
  try {
    auto conn = storage::open_store_read_only(db_path, 10.0);
    return conn.query_value("SELECT 1 FROM metadata WHERE key = ?",
                            storage::SqlParams{std::string(server::UNSHOWN_RECOVERY_KEY_ROW)})
        .has_value();
  } catch (const storage::SqliteError&) {
    return false;
  }
}

// The end of a start interrupted before it spawned a daemon.
int interrupted_before_the_daemon(std::ostream& err) {
  err << "[error] start interrupted before Vorna was started; nothing is running." << std::endl;
  return INTERRUPTED_STATUS;
}

}  // namespace

int _prepare_secrets(const Paths& paths, EnvMap& env, const Launcher& launcher) {
  // Read as a store would be here: a damaged store looks unencrypted to the
  // test below, and would be asked a new passphrase twice.
  try {
    storage::check_store_file(paths.db_path);
  } catch (const storage::StoreFileError& refusal) {
    *launcher.err << "[error] " << refusal.what() << " Nothing was started." << std::endl;
    return 3;
  } catch (const storage::SqliteError&) {
    // Not readable now (a lock, a file that cannot be opened): the storage
    // step that meets it says what it is.
  }
  const bool encrypted = _store_is_encrypted(paths.db_path);
  // The daemon would show such a key only into its log: the unlock that
  // shows it runs here, where the user sees it.
  const bool key_unshown = encrypted && _store_keeps_an_unshown_recovery_key(paths.db_path);

  std::string recovery;
  if (auto it = env.find(std::string(server::ENV_RECOVERY_KEY)); it != env.end() && !it->second.empty()) {
    recovery = it->second;
  } else if (auto legacy = env.find(std::string(server::LEGACY_ENV_RECOVERY_KEY)); legacy != env.end()) {
    recovery = legacy->second;
  }
  const bool recovering = !py_strip(recovery).empty();

  std::optional<SecureBytes> passphrase;
  try {
    auto secret = storage::resolve_storage_password(std::nullopt, /*required=*/false, launcher.key_command_limits);
    if (secret && !secret->empty() && utf8_valid(secret->view().str())) passphrase = std::move(secret);
  } catch (const Error&) {
    // A failing key source leads to the prompt, without a message here.
  }
  const auto interrupted = [&launcher] { return interrupted_before_the_daemon(*launcher.err); };
  if (!passphrase && launcher.prompt) {
    passphrase = launcher.prompt(!encrypted);
    // A Ctrl-C at the prompt ends the start, with nothing done.
    if (interrupt_requested() != 0) return interrupted();
    if (passphrase) env[std::string(STORAGE_PASSWORD)] = passphrase->copy_to_string();
  }

  const bool first_boot = !encrypted && passphrase.has_value();
  if (first_boot || recovering || (key_unshown && passphrase)) {
    // The storage boot resolves the passphrase itself, from this process's
    // environment (or the key command again).
    if (passphrase) env_set(STORAGE_PASSWORD, passphrase->view().str());
    passphrase.reset();
    // The daemon takes this lock for its life once it runs; the foreground
    // boot holds it meanwhile, so no daemon writes the store it sets up.
    std::optional<StoreLock> store_lock;
    try {
      store_lock.emplace(StoreLock::acquire(paths.db_path));
    } catch (const StoreLockedError& refusal) {
      *launcher.err << "[error] " << refusal.what() << std::endl;
      return 5;
    }
    storage::sweep_dead_import_staging(paths.db_path, /*lock_held=*/true);
    std::shared_ptr<server::StorageBoot> boot;
    try {
      boot = server::open_server_storage(paths.db_path.string(), nullptr,
                                         [&launcher](std::string_view key, bool rebound) {
                                           server::print_recovery_banner(key, rebound, "", *launcher.out);
                                         });
    } catch (const InterruptedError&) {
      // The key derivation ends at the interrupt, before the store is
      // written; an interrupt while a new key envelope is committed waits
      // until its key is shown (above), and the store then opens with it.
      return interrupted();
    } catch (const storage::StorageEncryptionError& refusal) {
      *launcher.err << refusal.what() << std::endl;
      return 3;
    } catch (const storage::PlaintextRefused& refusal) {
      *launcher.err << refusal.what() << std::endl;
      return 3;
    } catch (const storage::StoreFileError& refusal) {
      // The file changed since the check above.
      *launcher.err << "[error] " << refusal.what() << " Nothing was started." << std::endl;
      return 3;
    }
    struct CloseBackend {
      std::shared_ptr<storage::StorageBackend> backend;
      ~CloseBackend() {
        if (backend) backend->close();
      }
    } closer{boot->backend};
    if (interrupt_requested() != 0) return interrupted();
  }
  env.erase(std::string(server::ENV_RECOVERY_KEY));
  env.erase(std::string(server::LEGACY_ENV_RECOVERY_KEY));
  return 0;
}

// ---- start ----------------------------------------------------------------------

std::vector<std::string> server_command() {
  std::error_code ec;
  const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (!ec) {
    for (const char* name : {"vorna-server.exe", "vorna-server"}) {
      const fs::path candidate = here / name;
      std::error_code exists_ec;
      if (fs::exists(candidate, exists_ec)) return {candidate.string()};
    }
  }
  const std::string path_list = env_get("PATH").value_or("");
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = path_list.find(':', begin);
    const std::string dir = path_list.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "vorna-server";
    std::error_code file_ec;
    if (fs::is_regular_file(candidate, file_ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return {candidate.string()};
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  throw ServiceError(
      "cannot find the 'vorna-server' program that came with Vorna. It is installed alongside 'vorna', so this "
      "usually means the install is incomplete or only part of it is on your PATH. Reinstall with: scripts/start");
}

ChildProcess _spawn(const std::vector<std::string>& command, const fs::path& log_path, const EnvMap& env,
                    const Clock& clock) {
  try {
    create_private_directories(log_path.parent_path());
  } catch (const fs::filesystem_error& error) {
    throw ProcessError(error.code().value(), fmt::format("cannot create {}: {}", log_path.parent_path().string(),
                                                         error.code().message()));
  }
  // The log is private: it holds everything the daemon prints, a recovery
  // banner of a first boot it did itself included.
  UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) {
    const int code = errno;
    throw ProcessError(code, fmt::format("cannot open {}: {}", log_path.string(), std::strerror(code)));
  }
  const std::string marker = fmt::format("\n{}{} ===\n", RUN_MARKER, local_stamp(clock));
  std::size_t written = 0;
  while (written < marker.size()) {
    const ssize_t n = ::write(log.get(), marker.data() + written, marker.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      throw ProcessError(code, fmt::format("cannot write {}: {}", log_path.string(), std::strerror(code)));
    }
    written += static_cast<std::size_t>(n);
  }
  SpawnOptions options;
  options.argv = command;
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  options.env = std::move(entries);
  options.group = ProcessGroup::NEW_SESSION;
  options.stdout_fd = log.get();
  options.stderr_fd = log.get();
  options.detached = true;
  return ChildProcess(options);
}

void _sleep_unless_interrupted(double seconds) {
  timespec left{};
  left.tv_sec = static_cast<time_t>(seconds);
  left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
  // The interrupt handlers do not restart a call, so a signal that comes
  // while this sleeps ends the sleep with EINTR.
  while (interrupt_requested() == 0 && ::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

Launcher Launcher::process() {
  Launcher l;
  l.out = &std::cout;
  l.err = &std::cerr;
  l.clock = &system_clock();
  l.sleep = [](double seconds) { _sleep_unless_interrupted(seconds); };
  l.prompt = &server::tty_passphrase_prompt;
  l.server_command = &launcher::server_command;
  return l;
}

namespace {

// The "[warning]" line of a started daemon that cannot embed, or nothing:
// from its "sdk_status" (an answer that does not come, or says nothing of
// the model, gives nothing).
std::optional<std::string> model_warning(const Json& info, double timeout_s,
                                         const std::optional<std::string>& data_dir) {
  Json status;
  try {
    const ConnectionValues c = connection_values(info);
    status = wire_call(c.host, c.port, c.token, "sdk_status", Json::object(), timeout_s);
  } catch (const Error&) {
    return std::nullopt;
  }
  const auto result = status.find("result");
  if (result == status.end() || !result->is_object()) return std::nullopt;
  const auto available = result->find("embedding_available");
  if (available == result->end() || !available->is_boolean() || available->get<bool>()) return std::nullopt;
  // The error's last line is the cause ("... is not in the model cache at
  // DIR, and HF_HUB_OFFLINE is set"); the lines above it are how it was met.
  std::string why = printed_member(*result, "embedding_error");
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  if (const auto at = why.rfind('\n'); at != std::string::npos) why = why.substr(at + 1);
  constexpr std::string_view worker_prefix = "vorna-embed-worker: error: ";
  if (why.rfind(worker_prefix, 0) == 0) why = why.substr(worker_prefix.size());
  return "[warning] the embedding model " + printed_member(*result, "embedding_model") +
         " could not be loaded, so new memories cannot be stored until it is (" + why +
         "). Put the model into the model cache ($HF_HOME/hub; see the README's Models), or let this machine reach "
         "the model hub, then run '" +
         command_for("stop", data_dir) + "' and '" + command_for("start", data_dir) + "'.";
}

}  // namespace

int start(const std::optional<std::string>& data_dir, std::optional<std::int64_t> port, const Launcher& launcher,
          const std::optional<std::string>& log_level) {
  std::ostream& out = *launcher.out;
  std::ostream& err = *launcher.err;
  const Clock& clock = *launcher.clock;
  const Timing& t = launcher.timing;
  const Paths paths = resolve_paths(data_dir);
  if (const auto problem = storage::data_dir_problem(paths.data_dir)) {
    err << "[error] " << *problem << " Nothing was started." << std::endl;
    return 1;
  }
  // From here a ^C or SIGTERM is answered at the next step: at the prompt
  // and during the foreground unlock with nothing started, and once the
  // daemon is spawned by stopping it, so that none is left booting behind a
  // command that ended.
  install_interrupt_handlers();

  if (auto running = probe(paths, t.first_probe_timeout_s)) {
    out << "[ok] Vorna is already running on " << printed_member(*running, "host") << ":"
        << printed_member(*running, "port") << "." << std::endl;
    return 0;
  }
  if (const auto record = read_discovery(paths)) {
    const RecordCheck check = check_record(paths, *record);
    if (!check.stale()) {
      err << "[error] Vorna does not answer, but " << check.found() << "; its record "
          << paths.discovery_path.string() << " is kept. Check on it with '" << command_for("status", data_dir)
          << "', or stop it with '" << command_for("stop", data_dir) << "'." << std::endl;
      return 1;
    }
    remove_quietly(paths.discovery_path);
  }

  EnvMap env = env_snapshot();
  const int prepared = _prepare_secrets(paths, env, launcher);
  if (prepared != 0) return prepared;

  std::vector<std::string> command;
  try {
    command = launcher.server_command();
  } catch (const ServiceError& error) {
    err << "[error] " << error.what() << std::endl;
    return 1;
  }
  command.insert(command.end(), {"--data-dir", paths.data_dir.string(), "--port",
                                 std::to_string(port.value_or(0))});
  if (log_level) command.insert(command.end(), {"--log-level", *log_level});

  if (interrupt_requested() != 0) return interrupted_before_the_daemon(err);
  out << "Starting Vorna..." << std::endl;
  ChildProcess process = _spawn(command, paths.log_path, env, clock);
  const double started_at = clock.monotonic();
  const double deadline = started_at + t.ready_timeout_s;
  bool notified = false;
  const auto interrupted = [&]() -> std::optional<int> {
    try {
      interruption_point();
    } catch (const InterruptedError&) {
      process.send_signal(SIGTERM);
      if (process.wait_for(std::chrono::seconds(60))) {
        err << "[error] start interrupted; the daemon it began was stopped." << std::endl;
      } else {
        err << "[error] start interrupted; the daemon it began (pid " << process.pid()
            << ") is still stopping. Check on it with '" << command_for("status", data_dir) << "'." << std::endl;
      }
      return INTERRUPTED_STATUS;
    }
    return std::nullopt;
  };
  while (clock.monotonic() < deadline) {
    if (auto code = interrupted()) return *code;
    if (auto info = probe(paths, t.ready_probe_timeout_s)) {
      out << "[ok] Vorna is running.\n"
          << label("Address") << printed_member(*info, "host") << ":" << printed_member(*info, "port") << "\n"
          << label("Store") << paths.db_path.string() << "\n"
          << label("Log") << paths.log_path.string() << "\n"
          << "Stop it with '" << command_for("stop", data_dir) << "'. Check on it with '"
          << command_for("status", data_dir) << "'." << std::endl;
      if (const auto warning = model_warning(*info, t.call_timeout_s, data_dir)) err << *warning << std::endl;
      return 0;
    }
    if (auto code = process.poll()) {
      err << "[error] Vorna did not start (exit code " << *code << ")." << std::endl;
      const std::string tail = _log_tail(paths.log_path);
      if (!tail.empty()) err << tail << "\n";
      err << "[note] full log: " << paths.log_path.string() << std::endl;
      return 1;
    }
    if (!notified && clock.monotonic() - started_at > t.slow_start_notice_s) {
      notified = true;
      out << "     still starting; unlocking a store takes a moment." << std::endl;
    }
    if (auto code = interrupted()) return *code;
    launcher.sleep(t.poll_s);
  }
  err << "[error] Vorna did not answer within " << static_cast<std::int64_t>(t.ready_timeout_s)
      << " seconds. It may still be starting; see " << paths.log_path.string() << "." << std::endl;
  return 1;
}

// ---- stop and status ----------------------------------------------------------

bool _terminate(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

namespace {

// Whether the daemon of `paths` is gone: nothing answers, and its record
// is gone or stale.
bool daemon_gone(const Paths& paths, double probe_timeout_s) {
  if (probe(paths, probe_timeout_s)) return false;
  const auto record = read_discovery(paths);
  return !record || check_record(paths, *record).stale();
}

}  // namespace

int stop(const std::optional<std::string>& data_dir, const Launcher& launcher) {
  std::ostream& out = *launcher.out;
  std::ostream& err = *launcher.err;
  const Clock& clock = *launcher.clock;
  const Timing& t = launcher.timing;
  const Paths paths = resolve_paths(data_dir);

  auto info = probe(paths, t.first_probe_timeout_s);
  if (!info) {
    auto record = read_discovery(paths);
    if (!record) {
      out << "[ok] Vorna is not running." << std::endl;
      return 0;
    }
    const RecordCheck check = check_record(paths, *record);
    if (check.stale()) {
      remove_quietly(paths.discovery_path);
      out << "[ok] Vorna was not running; a leftover record was cleared." << std::endl;
      return 0;
    }
    // A live daemon that does not answer (busy, or its places taken): it is
    // asked and waited for like one that answers, and its record stays.
    err << "[warning] Vorna does not answer, but " << check.found() << "; asking it to stop." << std::endl;
    info = std::move(record);
  }
  try {
    const ConnectionValues c = connection_values(*info);
    wire_call(c.host, c.port, c.token, "shutdown", Json::object(), t.call_timeout_s);
  } catch (const Error&) {
    // The wait below decides whether the daemon went.
  }
  // Stopped means gone from the wire AND the store let go: the daemon stops
  // answering before it has closed its store, and a start (or a key
  // command) right after this must find the store free.
  const auto store_free_by = [&](double deadline) {
    while (clock.monotonic() < deadline) {
      if (!StoreLock::is_held(paths.db_path)) return true;
      launcher.sleep(t.poll_s);
    }
    return false;
  };
  const double deadline = clock.monotonic() + t.stop_timeout_s;
  while (clock.monotonic() < deadline) {
    if (daemon_gone(paths, t.stop_probe_timeout_s)) {
      if (store_free_by(deadline)) {
        out << "[ok] Vorna is stopped." << std::endl;
        return 0;
      }
      break;
    }
    launcher.sleep(t.poll_s);
  }
  const RecordCheck recorded = check_record(paths, *info);
  if (recorded.pid && _terminate(*recorded.pid)) {
    // The record goes only once the store is free (so the record is stale),
    // never while the process still holds the store.
    if (!store_free_by(clock.monotonic() + t.stop_timeout_s)) {
      err << "[error] Vorna (process " << printed_member(*info, "pid")
          << ") was told to stop but still holds its store. See " << paths.log_path.string() << "." << std::endl;
      return 1;
    }
    remove_quietly(paths.discovery_path);
    err << "[warning] Vorna did not answer, so it was stopped abruptly. Nothing is lost: memories are written as "
           "they are made."
        << std::endl;
    return 0;
  }
  err << "[error] could not stop Vorna (process " << printed_member(*info, "pid") << "). See "
      << paths.log_path.string() << "." << std::endl;
  return 1;
}

std::string _backup_line(const fs::path& data_dir) {
  Json verdict;
  // The verdict is this line: the warnings the status query logs on a
  // stall would only say it again, unasked, around the report.
  const std::string ledger_logger = "vorna.backup_schedule";
  const spdlog::level::level_enum floor = log_floor(ledger_logger);
  set_log_floor(ledger_logger, spdlog::level::err);
  try {
    verdict = backup_status(default_dest_dir(data_dir));
  } catch (const std::exception& error) {
    set_log_floor(ledger_logger, floor);
    return std::string("UNKNOWN (") + error.what() + ")";
  }
  set_log_floor(ledger_logger, floor);
  const Json stalled = verdict.value("stalled", Json(nullptr));
  if (stalled.is_null()) return "UNKNOWN -- " + printed_member(verdict, "reason");
  if (json_truthy(stalled)) return "NONE RECENT -- " + printed_member(verdict, "reason");
  const Json age = verdict.value("last_success_age_hours", Json(nullptr));
  const std::string age_text =
      age.is_number() ? fmt::format("{:.0f}", round_half_even(age.get<double>())) : printed(&age);
  return printed_member(verdict, "container_count") + " kept, newest " + age_text + "h old";
}

int status(const std::optional<std::string>& data_dir, const Launcher& launcher) {
  std::ostream& out = *launcher.out;
  const Timing& t = launcher.timing;
  const Paths paths = resolve_paths(data_dir);

  const auto info = probe(paths, t.first_probe_timeout_s);
  if (!info) {
    const auto record = read_discovery(paths);
    if (record) {
      if (const RecordCheck check = check_record(paths, *record); !check.stale()) {
        out << "Vorna does not answer, but " << check.found() << ".\n"
            << label("Record") << paths.discovery_path.string() << "\n"
            << label("Store") << paths.db_path.string() << "\n"
            << label("Log") << paths.log_path.string() << "\n"
            << "Try again in a moment, or stop it with '" << command_for("stop", data_dir) << "'." << std::endl;
        return 1;
      }
    }
    out << "Vorna is not running.\n";
    if (record) {
      out << "     (a leftover record at " << paths.discovery_path.string() << " points at nothing)\n";
    }
    out << label("Store") << paths.db_path.string() << "\n"
        << "Start it with '" << command_for("start", data_dir) << "'." << std::endl;
    return 1;
  }
  out << "Vorna is running.\n"
      << label("Address") << printed_member(*info, "host") << ":" << printed_member(*info, "port") << "\n";
  Json detail = Json::object();
  try {
    const ConnectionValues c = connection_values(*info);
    const Json answer = wire_call(c.host, c.port, c.token, "sdk_status", Json::object(), t.call_timeout_s);
    if (auto result = answer.find("result"); result != answer.end() && json_truthy(*result)) detail = *result;
  } catch (const Error&) {
    // The block goes out without the counts.
  }
  fs::path store = paths.db_path;
  if (detail.is_object() && detail.contains("node_count")) {
    out << label("Memories") << printed_member(detail, "node_count") << "\n"
        << label("Links") << printed_member(detail, "edge_count") << "\n";
    if (auto backlog = detail.find("embedding_backlog");
        backlog != detail.end() && backlog->is_number_integer() && backlog->get<std::int64_t>() > 0) {
      const std::int64_t waiting = backlog->get<std::int64_t>();
      out << label("Waiting") << waiting << (waiting == 1 ? " memory is" : " memories are") << " being embedded\n";
    }
    if (auto owed = detail.find("pending_purges");
        owed != detail.end() && owed->is_number_integer() && owed->get<std::int64_t>() > 0) {
      const std::int64_t pending = owed->get<std::int64_t>();
      out << label("Purging") << pending << (pending == 1 ? " forgotten memory awaits its" : " forgotten memories await their")
          << " purge from the store's files\n";
    }
    if (auto loading = detail.find("loading"); loading != detail.end() && loading->is_array()) {
      // What a fresh start is still reading in: the counts above stand as
      // read so far.
      std::string parts;
      for (const Json& part : *loading) {
        if (part.is_string()) parts += (parts.empty() ? "" : ", ") + part.get<std::string>();
      }
      if (!parts.empty()) {
        out << label("Loading") << parts << ": the start is still reading these in; the counts stand as read so far\n";
      }
    }
    if (auto available = detail.find("embedding_available");
        available != detail.end() && available->is_boolean() && !available->get<bool>()) {
      out << label("Model") << "unavailable: " << printed_member(detail, "embedding_error") << "\n";
    }
    if (auto path = detail.find("storage_path"); path != detail.end() && json_truthy(*path)) {
      store = fs::path(printed(&*path));
    }
  }
  out << label("Storage") << (_store_is_encrypted(store) ? "encrypted" : "not encrypted") << "\n"
      << label("Store") << store.string() << "\n"
      << label("Log") << paths.log_path.string() << "\n"
      << label("Backups") << _backup_line(paths.data_dir) << "\n"
      << "Stop it with '" << command_for("stop", data_dir) << "'." << std::endl;
  return 0;
}

}  // namespace vorna::launcher
