#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "vorna/base/error.h"

namespace vorna {

// The logger of one module, named as the module is ("vorna.core.graph").
// Created on first use with the process-wide sinks and level; cheap to call
// again. Never log memory content, passphrases, keys or tokens.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Puts a floor under the logger `name` (made when it does not exist yet):
// every record emitted on that logger itself below `floor` is dropped,
// whatever level the logger is set to, now or later (configure_logging and
// set_level change the level, never the floor). Records of other loggers,
// those whose names merely start with `name` included, are not affected.
// The floor stays for the life of the process; a later call replaces it.
void set_log_floor(const std::string& name, spdlog::level::level_enum floor);

// The floor of the logger `name`: spdlog::level::trace when it has none.
spdlog::level::level_enum log_floor(const std::string& name);

// The level names a user is offered, as help and refusals list them.
inline constexpr std::string_view LOG_LEVEL_CHOICES = "DEBUG, INFO, WARNING, ERROR or CRITICAL";

// Whether `text` names a level, in any letter case: DEBUG, INFO, WARNING
// (or WARN), ERROR, CRITICAL (or FATAL), or NOTSET (every record).
bool is_log_level_name(std::string_view text);

// Sets the process-wide line format to the daemon's:
//   2026-01-02 03:04:05,678 WARNING vorna.core.graph: text
// written to standard error, and the level ("DEBUG", "INFO", "WARNING",
// "ERROR", "CRITICAL"; anything else means INFO: the programs refuse such a
// name on their command line, see is_log_level_name). Applies to existing
// loggers too.
void configure_logging(std::string_view level = "INFO");

// The logging of a command run by hand ('vorna' and its verbs), whose own
// lines are its output: records at WARNING and above reach standard error
// as bare message lines; informational ones are not shown there. Loggers
// keep their level, so other sinks (a log file, a capture) see what they
// saw. configure_logging undoes it.
void configure_command_logging();

// Adds a file sink (appending) with the same format to every logger; a path
// already added is left as it is. Throws vorna::Error when the file cannot be
// opened.
void add_log_file(const std::string& path);

// The daemon's log is its standard output and error, opened on a file by
// whoever started it. Once that file holds `max_bytes` or more, this moves
// it aside ("<path>.1", the older ones one number up, at most `keep` kept,
// the oldest dropped) and points standard output and error at a new file
// at `path` with the old file's mode. Does nothing (false) when standard
// error is not the file at `path`, when the file is smaller, when `keep` or
// `max_bytes` is below 1, or when a step fails. Never throws.
bool rotate_stdio_log(const std::string& path, std::int64_t max_bytes, int keep) noexcept;

// The name of `type` as source code spells it ("vorna::StateError"); the
// mangled name when it cannot be demangled. Never throws.
std::string demangled_type_name(const std::type_info& type) noexcept;

// The type's name without its namespaces ("StateError", "runtime_error"),
// cut at the last "::" outside template arguments: the kind name of an
// error in events, statistics and log lines.
std::string kind_name(const std::type_info& type) noexcept;

// The text a log line attaches for a caught exception: its type, demangled,
// then ": " and what() ("vorna::StateError: the bus is closed"). Never throws.
std::string exception_trace(const std::exception& error) noexcept;

// What a user is told of a caught exception: what() in general, but a file
// system's refusal in our words, the path and then what is wrong with it
// ("/mnt/backup/x: read-only file system"). Never throws.
std::string error_words(const std::exception& error) noexcept;

// An id as log lines show it: its first 8 characters (code points).
std::string short_id(std::string_view id);

// One captured log line.
struct LogRecord {
  std::string logger;
  std::string level;  // "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"
  std::string message;
};

// Collects every line logged while it lives, for tests. Installs itself on
// every logger (existing and future) and removes itself when destroyed.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Messages only, optionally of one logger.
  std::vector<std::string> messages(std::string_view logger = {}) const;
  bool contains(std::string_view fragment) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> _sink;
};

}  // namespace vorna
