#include "vorna/base/log.h"

#include "vorna/base/private_file.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <typeinfo>
#include <iterator>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/registry.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "vorna/base/error.h"
#include "vorna/base/text.h"

namespace vorna {
namespace {

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::optional<spdlog::level::level_enum> level_named(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "NOTSET") return spdlog::level::trace;
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "INFO") return spdlog::level::info;
  if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL" || upper == "FATAL") return spdlog::level::critical;
  return std::nullopt;
}

spdlog::level::level_enum parse_level(std::string_view text) {
  return level_named(text).value_or(spdlog::level::info);
}

// "2026-01-02 03:04:05,678 WARNING vorna.core.graph: text", local time with
// comma-separated milliseconds, as the daemon's log lines have always looked.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto since = msg.time.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    if (millis < 0) millis += 1000;
    std::time_t t = static_cast<std::time_t>(secs.count());
    if (millis > 0 && since.count() < 0) t -= 1;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(dest), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d} {} {}: {}\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec, static_cast<int>(millis), level_name(msg.level),
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                   std::string_view(msg.payload.data(), msg.payload.size()));
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// The message alone, as a command shows a warning among its own lines.
class MessageFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    fmt::format_to(std::back_inserter(dest), "{}\n", std::string_view(msg.payload.data(), msg.payload.size()));
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<MessageFormatter>(); }
};

// A logger with a record floor: records below it are dropped after the
// level check, so a level set on the logger still applies on top of it.
class FlooredLogger final : public spdlog::logger {
 public:
  FlooredLogger(std::string name, spdlog::sink_ptr sink) : spdlog::logger(std::move(name), std::move(sink)) {}
  void set_floor(spdlog::level::level_enum floor) noexcept { _floor.store(floor, std::memory_order_relaxed); }
  spdlog::level::level_enum floor() const noexcept { return _floor.load(std::memory_order_relaxed); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level < floor()) return;
    spdlog::logger::sink_it_(msg);
  }

 private:
  std::atomic<spdlog::level::level_enum> _floor{spdlog::level::trace};
};

// The process-wide logging set-up: one fan-out sink shared by every logger,
// so that a sink added later (a log file, a test capture) reaches loggers
// created earlier too.
struct LogState {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> stderr_sink;
  std::map<std::string, std::shared_ptr<spdlog::sinks::sink>> files;
  std::map<std::string, std::shared_ptr<FlooredLogger>, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;

  LogState() {
    stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderr_sink->set_formatter(std::make_unique<LineFormatter>());
    fan_out->add_sink(stderr_sink);
  }
};

// Whether spdlog's registry, a static of spdlog's own, still stands. It is
// made before the watch below, so it is destroyed after it: the watch's
// destructor marks it gone first. Constant-initialised and trivially
// destroyed, so it can be read to the process's very end.
std::atomic<bool> spdlog_registry_stands{false};

struct RegistryWatch {
  RegistryWatch() {
    spdlog::details::registry::instance();
    spdlog_registry_stands.store(true);
  }
  ~RegistryWatch() { spdlog_registry_stands.store(false); }
};

// Never destroyed: a logger may be asked for while the process's statics
// are destroyed (a host's global dropped at exit, after every static made
// since it), and it logs as any other.
LogState& state() {
  static LogState* const s = [] {
    static RegistryWatch watch;
    return new LogState;
  }();
  return *s;
}

}  // namespace

namespace {

// The logger `name`, made on first use; `s.mutex` is held.
std::shared_ptr<FlooredLogger> logger_locked(LogState& s, const std::string& name) {
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<FlooredLogger>(name, s.fan_out);
  logger->set_level(s.level);
  // Every line reaches its file at once, so nothing is lost when the
  // process dies.
  logger->flush_on(spdlog::level::trace);
  // Visible through spdlog::get as well; a logger of that name made
  // elsewhere gives way to this one. Once spdlog's registry is gone (the
  // process's statics are being destroyed) the logger is ours alone.
  if (spdlog_registry_stands.load()) {
    spdlog::drop(name);
    spdlog::register_logger(logger);
  }
  s.loggers.emplace(name, logger);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  LogState& s = state();
  std::lock_guard guard(s.mutex);
  return logger_locked(s, name);
}

void set_log_floor(const std::string& name, spdlog::level::level_enum floor) {
  LogState& s = state();
  std::lock_guard guard(s.mutex);
  logger_locked(s, name)->set_floor(floor);
}

spdlog::level::level_enum log_floor(const std::string& name) {
  LogState& s = state();
  std::lock_guard guard(s.mutex);
  auto it = s.loggers.find(name);
  return it == s.loggers.end() ? spdlog::level::trace : it->second->floor();
}

bool is_log_level_name(std::string_view text) { return level_named(text).has_value(); }

void configure_logging(std::string_view level) {
  LogState& s = state();
  std::lock_guard guard(s.mutex);
  s.level = parse_level(level);
  if (!s.stderr_sink) {
    s.stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s.stderr_sink->set_formatter(std::make_unique<LineFormatter>());
    s.fan_out->add_sink(s.stderr_sink);
  }
  // A command's terminal set-up, if one was made, gives way to the daemon's.
  s.stderr_sink->set_level(spdlog::level::trace);
  s.stderr_sink->set_formatter(std::make_unique<LineFormatter>());
  for (auto& [name, logger] : s.loggers) logger->set_level(s.level);
}

void configure_command_logging() {
  LogState& s = state();
  std::lock_guard guard(s.mutex);
  if (!s.stderr_sink) {
    s.stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s.fan_out->add_sink(s.stderr_sink);
  }
  s.stderr_sink->set_level(spdlog::level::warn);
  s.stderr_sink->set_formatter(std::make_unique<MessageFormatter>());
}

void add_log_file(const std::string& path) {
  LogState& s = state();
  std::lock_guard guard(s.mutex);
  if (s.files.count(path) != 0) return;
  std::shared_ptr<spdlog::sinks::sink> sink;
  // A log file is made private before the sink opens it for appending.
  create_private_file(path);
  try {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
  } catch (const spdlog::spdlog_ex& e) {
    throw Error("cannot open log file " + path + ": " + e.what());
  }
  sink->set_formatter(std::make_unique<LineFormatter>());
  s.fan_out->add_sink(sink);
  s.files.emplace(path, sink);
}

bool rotate_stdio_log(const std::string& path, std::int64_t max_bytes, int keep) noexcept {
  if (max_bytes < 1 || keep < 1) return false;
  struct stat err_st {};
  struct stat path_st {};
  if (::fstat(STDERR_FILENO, &err_st) != 0 || !S_ISREG(err_st.st_mode)) return false;
  if (::stat(path.c_str(), &path_st) != 0 || path_st.st_dev != err_st.st_dev || path_st.st_ino != err_st.st_ino) {
    return false;
  }
  if (err_st.st_size < max_bytes) return false;
  const auto numbered = [&](int n) { return path + "." + std::to_string(n); };
  for (int n = keep - 1; n >= 1; --n) (void)::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  if (::rename(path.c_str(), numbered(1).c_str()) != 0) return false;
  const int fresh = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, err_st.st_mode & 07777);
  if (fresh < 0) return false;
  // The mode asked for at creation passes through the umask: set it as it was.
  (void)::fchmod(fresh, err_st.st_mode & 07777);
  std::fflush(stdout);
  std::fflush(stderr);
  struct stat out_st {};
  const bool out_too =
      ::fstat(STDOUT_FILENO, &out_st) == 0 && out_st.st_dev == err_st.st_dev && out_st.st_ino == err_st.st_ino;
  bool moved = ::dup2(fresh, STDERR_FILENO) >= 0;
  if (out_too && ::dup2(fresh, STDOUT_FILENO) < 0) moved = false;
  ::close(fresh);
  return moved;
}

class LogCapture::Sink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    LogRecord record{std::string(msg.logger_name.data(), msg.logger_name.size()),
                     level_name(msg.level),
                     std::string(msg.payload.data(), msg.payload.size())};
    std::lock_guard guard(_mutex);
    _records.push_back(std::move(record));
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::vector<LogRecord> records() const {
    std::lock_guard guard(_mutex);
    return _records;
  }
  void clear() {
    std::lock_guard guard(_mutex);
    _records.clear();
  }

 private:
  mutable std::mutex _mutex;
  std::vector<LogRecord> _records;
};

LogCapture::LogCapture() : _sink(std::make_shared<Sink>()) { state().fan_out->add_sink(_sink); }

LogCapture::~LogCapture() { state().fan_out->remove_sink(_sink); }

std::vector<LogRecord> LogCapture::records() const { return _sink->records(); }

std::vector<std::string> LogCapture::messages(std::string_view logger) const {
  std::vector<std::string> out;
  for (auto& r : _sink->records()) {
    if (logger.empty() || r.logger == logger) out.push_back(std::move(r.message));
  }
  return out;
}

bool LogCapture::contains(std::string_view fragment) const {
  for (const auto& r : _sink->records()) {
    if (r.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() { _sink->clear(); }

std::string demangled_type_name(const std::type_info& type) noexcept {
  try {
    const char* mangled = type.name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
  } catch (...) {
    return {};
  }
}

std::string kind_name(const std::type_info& type) noexcept {
  try {
    std::string full = demangled_type_name(type);
    int depth = 0;
    std::size_t cut = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
      const char c = full[i];
      if (c == '<') ++depth;
      if (c == '>') --depth;
      if (depth == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') cut = i + 2;
    }
    return full.substr(cut);
  } catch (...) {
    return {};
  }
}

std::string exception_trace(const std::exception& error) noexcept {
  try {
    std::string text = demangled_type_name(typeid(error));
    text += ": ";
    text += error.what();
    return text;
  } catch (...) {
    return "exception";
  }
}

std::string error_words(const std::exception& error) noexcept {
  try {
    const auto* refusal = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
    if (refusal == nullptr) return error.what();
    std::string reason = refusal->code().message();
    if (!reason.empty()) reason.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(reason.front())));
    const std::filesystem::path& path = refusal->path1().empty() ? refusal->path2() : refusal->path1();
    const int code = refusal->code().value();
    if (code == EROFS || code == EACCES || code == EPERM) reason += " (give a place this user can write to)";
    return path.empty() ? reason : path.string() + ": " + reason;
  } catch (...) {
    return "an error that could not be described";
  }
}

std::string short_id(std::string_view id) { return utf8_cut(id, 8); }

}  // namespace vorna
