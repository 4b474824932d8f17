// The switch command: read an outside store, then report what would move or
// hand the records to the switch run with a writer, and print the outcome.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>

#include "vorna/base/error.h"
#include "vorna/base/interrupt.h"
#include "vorna/cli/cli.h"
#include "vorna/cli/cli_backup.h"
#include "vorna/interchange/foreign.h"
#include "vorna/interchange/writers.h"
#include "vorna/launcher/launcher.h"
#include "vorna/launcher/memory_client.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/store_file_check.h"

namespace vorna::cli {

namespace {

constexpr std::size_t FAILURES_SHOWN = 20;

// What --path names for the switch source `key`.
std::string source_description(const std::string& key) {
  for (const auto& entry : _SWITCH_SOURCES) {
    if (entry.key == key) return std::string(entry.description);
  }
  return "the source store";
}

// The line for a mem0 file whose history table could not be read: the
// database library's reason, nested in `error`, says whether the table or
// one of its columns is missing. Nothing for another reason (a busy or
// locked file), which the library's words say best.
std::optional<std::string> mem0_schema_line(const std::string& path, const interchange::ForeignStoreInvalid& error) {
  std::string reason;
  try {
    std::rethrow_if_nested(error);
  } catch (const storage::SqliteError& cause) {
    reason = cause.what();
  } catch (...) {
  }
  const std::string advice = ": give --path " + source_description("mem0") + ". Nothing was imported.";
  if (reason.starts_with("no such table")) {
    return path + " is not a mem0 store (it is a database without the 'history' table mem0 keeps its memories "
                  "in)" + advice;
  }
  constexpr std::string_view no_column = "no such column: ";
  if (reason.starts_with(no_column)) {
    return path + " is not a mem0 store this version reads (its 'history' table has no column '" +
           reason.substr(no_column.size()) + "')" + advice;
  }
  return std::nullopt;
}

// Closes the writer however the run ends.
struct CloseWriter {
  interchange::MemoryWriter& writer;
  ~CloseWriter() {
    try {
      writer.close();
    } catch (...) {
      // The run's own outcome (or its error) is what the user must see.
    }
  }
};

int dry_run(const CommandArgs& args, Console& console, const std::vector<interchange::MemoryRecord>& records,
            std::int64_t max_records) {
  std::set<std::string> gone = interchange::effective_deletions(records);
  std::map<std::string, std::int64_t> skipped{{"deleted", 0}, {"content_absent", 0}, {"empty", 0}};
  std::int64_t importable = 0;
  std::int64_t revisions = 0;
  std::int64_t limit = std::max<std::int64_t>(max_records, 0);
  for (std::size_t i = 0; i < records.size() && static_cast<std::int64_t>(i) < limit; ++i) {
    const auto& record = records[i];
    if (auto reason = interchange::_should_skip(record, args.include_deleted, gone)) {
      ++skipped[*reason];
      continue;
    }
    ++importable;
    if (record.supersedes && !record.supersedes->empty()) ++revisions;
  }
  std::ostream& out = console.out;
  out << "Dry run: " << args.source_system.value_or("") << " store at " << args.path.value_or("") << "\n";
  out << "  read        : " << records.size() << " records\n";
  out << "  would import: " << importable << " memories\n";
  out << "  revisions   : " << revisions << " would be carried across as supersessions\n";
  if (skipped["deleted"] != 0) {
    out << "  left behind : " << skipped["deleted"]
        << " marked deleted by the source (--include-deleted brings them in retracted)\n";
  }
  if (skipped["content_absent"] != 0) out << "  left behind : " << skipped["content_absent"] << " listed without their text\n";
  if (skipped["empty"] != 0) out << "  left behind : " << skipped["empty"] << " empty records\n";
  if (static_cast<std::int64_t>(records.size()) > max_records) {
    out << "  [notice] the cap (" << max_records << ") would bind; a real run would be INCOMPLETE\n";
  }
  out << "\nNothing was written." << std::endl;
  return 0;
}

}  // namespace

interchange::SwitchServices default_switch_services() {
  interchange::set_wire_client_factory([](const std::optional<std::string>& discovery_dir, double timeout_s) {
    return std::make_unique<launcher::MemoryClient>(discovery_dir, timeout_s);
  });
  interchange::SwitchServices services;
  services.available = true;
  services.parse = [](const std::string& parser_name, const std::string& path) {
    for (const auto& entry : _SWITCH_SOURCES) {
      if (entry.parser != parser_name) continue;
      if (auto parse = interchange::find_parser(entry.key)) return parse(std::filesystem::path(path));
    }
    throw InvalidValueError("unknown switch parser: " + parser_name);
  };
  services.open_engine_writer = [](const std::string& db_path) -> std::unique_ptr<interchange::MemoryWriter> {
    return interchange::EngineWriter::open(db_path);
  };
  services.connect_wire_writer =
      [](const std::optional<std::string>& discovery_dir) -> std::unique_ptr<interchange::MemoryWriter> {
    return interchange::WireWriter::connect(discovery_dir);
  };
  services.run = [](const std::vector<interchange::MemoryRecord>& records, interchange::MemoryWriter& writer,
                    bool include_deleted, std::int64_t max_records, const interchange::SwitchProgress& progress) {
    return interchange::switch_(records, writer, include_deleted, max_records, progress);
  };
  return services;
}

void SwitchTimeLeft::report(const interchange::SwitchStep& step, double now) {
  if (!_started) {
    _started = now;
    _first_records = step.records_done;
  }
  if (step.links_done == 0 && step.records_done >= step.records_total) _links_started = now;
  _step = step;
}

std::optional<double> SwitchTimeLeft::seconds_left(double now) const {
  if (!_started) return std::nullopt;
  const interchange::SwitchStep& s = _step;
  // The pace of the records, timed from the first report on.
  const double record_seconds = (_links_started ? *_links_started : now) - *_started;
  const std::int64_t timed_records = s.records_done - _first_records;
  if (timed_records <= 0 || record_seconds <= 0.0) return std::nullopt;
  const double record_pace = record_seconds / static_cast<double>(timed_records);
  const auto count = [](std::int64_t n) { return static_cast<double>(std::max<std::int64_t>(n, 0)); };
  const double close_left =
      count(s.records_total) * std::min(_weights.close * record_pace, _weights.close_at_most_s);
  double link_pace = std::min(_weights.link * record_pace, _weights.link_at_most_s);
  if (_links_started && s.links_done > 0) {
    const double link_seconds = now - *_links_started;
    if (link_seconds > 0.0 && (link_seconds >= 1.0 || s.links_done >= 100)) {
      link_pace = link_seconds / count(s.links_done);
    }
  }
  return count(s.records_total - s.records_done) * record_pace + count(s.links_total - s.links_done) * link_pace +
         close_left;
}

int _run_switch(const CommandArgs& args, Console& console, const interchange::SwitchServices& services) {
  if (!services.available) {
    console.err << "[error] switch is not available in this build yet" << std::endl;
    return 1;
  }
  const std::string source = args.source_system.value_or("");
  const std::string path = args.path.value_or("");
  std::string parser_name;
  for (const auto& entry : _SWITCH_SOURCES) {
    if (entry.key == source) parser_name = entry.parser;
  }
  if (parser_name.empty()) throw InvalidValueError("unknown switch source: " + source);

  std::int64_t max_records = args.max_records.value_or(interchange::DEFAULT_MAX_RECORDS);
  if (max_records < 0) {
    console.err << "[error] --max-records cannot be negative (got " << max_records << ")" << std::endl;
    return 2;
  }
  if (max_records == 0 && !args.dry_run) {
    // A run capped at nothing would only make an empty store.
    console.err << "[error] --max-records 0 would import nothing: give at least 1 (the default is "
                << interchange::DEFAULT_MAX_RECORDS << "). Nothing was written." << std::endl;
    return 2;
  }

  install_interrupt_handlers();
  std::vector<interchange::MemoryRecord> records;
  try {
    records = services.parse(parser_name, path);
  } catch (const InterruptedError&) {
    console.err << "[error] switch interrupted while reading " << path << "; nothing was imported." << std::endl;
    return INTERRUPTED_STATUS;
  } catch (const FileNotFoundError& error) {
    console.err << "[error] " << error.what() << std::endl;
    return 1;
  } catch (const storage::SqliteError& error) {
    if (!storage::is_damage_error(error)) {
      console.err << "[error] could not read the " << source << " store at " << path << ": " << error.what()
                  << std::endl;
    } else if (storage::starts_as_database_file(path)) {
      console.err << "[error] the " << source << " store at " << path
                  << " is damaged (part of the file is missing or overwritten), so it cannot be read. Nothing was "
                     "imported."
                  << std::endl;
    } else {
      console.err << "[error] " << path << " is not a " << source << " store (it is not a database file): give --path "
                  << source_description(source) << ". Nothing was imported." << std::endl;
    }
    return 1;
  } catch (const interchange::ForeignStoreInvalid& error) {
    if (const auto line = source == "mem0" ? mem0_schema_line(path, error) : std::nullopt) {
      console.err << "[error] " << *line << std::endl;
    } else {
      console.err << "[error] could not read the " << source << " store at " << path << ": " << error.what()
                  << std::endl;
    }
    return 1;
  } catch (const std::exception& error) {
    console.err << "[error] could not read the " << source << " store at " << path << ": " << error.what()
                << std::endl;
    return 1;
  }

  if (args.dry_run) return dry_run(args, console, records, max_records);

  std::unique_ptr<interchange::MemoryWriter> writer;
  try {
    if (args.wire) {
      writer = services.connect_wire_writer(args.discovery_dir);
    } else {
      // Said before the writer locks the path or reads it as a store.
      storage::check_store_file(args.db.value_or(""));
      writer = services.open_engine_writer(args.db.value_or(""));
    }
  } catch (const InterruptedError&) {
    console.err << "[error] switch interrupted before any memory was imported; run the same command again to "
                   "bring them in."
                << std::endl;
    return INTERRUPTED_STATUS;
  } catch (const storage::StoreFileError& error) {
    console.err << "[error] " << error.what() << " Nothing was imported." << std::endl;
    return 2;
  } catch (const std::exception& error) {
    std::string where = args.wire ? std::string("the running engine") : "the store at " + args.db.value_or("");
    console.err << "[error] could not open " << where << ": " << storage::unlock_refusal_words(error) << std::endl;
    return 2;
  }

  interchange::SwitchReport report;
  std::int64_t handled = 0;
  std::int64_t total = 0;
  // One line at a terminal, rewritten as the records go, then one as the
  // revision links go, each with the time the whole run still takes (the
  // links and the store's closing write counted); nothing where standard
  // error is no terminal.
  ProgressLine progress = command_progress(console, "switch", {});
  progress.rewrite_in_place();
  SwitchTimeLeft left(args.wire ? SWITCH_WIRE_WEIGHTS : SWITCH_WEIGHTS);
  try {
    // A store's refusal is this command's to say: a full disk in its own
    // line below, another with the failed record.
    QuietLogger quiet(std::string(BULK_WRITE_LOGGER), spdlog::level::critical);
    CloseWriter close{*writer};
    report = services.run(records, *writer, args.include_deleted, max_records,
                          [&](const interchange::SwitchStep& step) {
                            const double now = system_clock().monotonic();
                            left.report(step, now);
                            if (step.links_done == 0) {
                              if (handled == 0) progress.begin("bringing the records in", step.records_total);
                              handled = step.records_done;
                              total = step.records_total;
                              progress.advance(step.records_done, left.seconds_left(now));
                            } else {
                              if (step.links_done == 1) {
                                progress.begin("making the revision links", step.links_total);
                              }
                              progress.advance(step.links_done, left.seconds_left(now));
                            }
                            // Between two records: an interrupt ends the run here,
                            // after the record's write, outside the run's guards.
                            interruption_point();
                          });
    progress.end_line();
  } catch (const InterruptedError&) {
    progress.end_line();
    // What was written stays: each memory is whole, and a run of the same
    // command finds the ones already held and brings in only the rest.
    console.out.flush();
    const std::string where = args.wire ? std::string("the running engine") : args.db.value_or("");
    if (handled == 0) {
      console.err << "[error] switch interrupted before any memory was imported into " << where
                  << "; run the same command again to bring them in." << std::endl;
    } else if (handled == total) {
      // Every record was handled: the run was making the revision links.
      console.err << "[error] switch interrupted after all " << total << " records were brought into " << where
                  << ", before every revision link was made; run the same command again to make the rest (the "
                     "memories already here are not imported twice)."
                  << std::endl;
    } else {
      console.err << "[error] switch interrupted after " << handled << " of " << total
                  << " records: the memories among them are imported into " << where
                  << "; run the same command again to bring in the rest (the ones already here are not imported "
                     "twice)."
                  << std::endl;
    }
    return INTERRUPTED_STATUS;
  } catch (const interchange::DiskFullError&) {
    progress.end_line();
    // As after an interrupt: every memory written is whole, and a run of
    // the same command once there is room brings in only the rest.
    console.out.flush();
    const std::string where = args.wire ? std::string("the running engine") : args.db.value_or("");
    if (handled == 0) {
      console.err << "[error] switch stopped: the disk is full, before any memory was imported into " << where
                  << "; free some space and run the same command again." << std::endl;
    } else {
      console.err << "[error] switch stopped after " << handled << " of " << total
                  << " records: the disk is full. The memories among them are imported into " << where
                  << "; free some space and run the same command again to bring in the rest (the ones already "
                     "here are not imported twice)."
                  << std::endl;
    }
    return 1;
  }

  if (!report.failures.empty() && report.imported == 0) {
    console.out << "Switch from " << source << " IMPORTED NOTHING:\n";
  } else if (!report.failures.empty()) {
    console.out << "Switch from " << source << " finished WITH ERRORS:\n";
  } else if (report.cap_binding || report.skipped_unchecked != 0) {
    console.out << "Switch from " << source << " INCOMPLETE:\n";
  } else {
    console.out << "Switch from " << source << " complete:\n";
  }
  for (const auto& line : report.lines()) console.out << "  " << line << "\n";
  if (const auto deferred = writer->embedding_deferred(); deferred && report.imported > 0) {
    console.out << "[note] no embedding model could be loaded (" << *deferred
                << "), so the memories were stored without vectors: the daemon embeds them in the background at "
                   "its next start ("
                << launcher::status_hint_for(args.db.value_or(""))
                << " shows how many still wait), and recall finds each one once it is embedded.\n";
  }
  console.out.flush();

  int status = 0;
  if (!report.failures.empty()) {
    console.err << "\n[error] " << report.failures.size() << " record(s) failed:\n";
    for (std::size_t i = 0; i < report.failures.size() && i < FAILURES_SHOWN; ++i) {
      console.err << "  " << report.failures[i] << "\n";
    }
    if (report.failures.size() > FAILURES_SHOWN) {
      console.err << "  ... and " << report.failures.size() - FAILURES_SHOWN << " more\n";
    }
    console.err.flush();
    status = 1;
  }
  // Deleted records left out unchecked are work not done too; the
  // report's note says why and what brings them in.
  if (report.skipped_unchecked != 0) status = 1;
  if (report.cap_binding) {
    // Records left behind are work not done, not a success: the run says
    // how many and how to bring them in.
    console.err << "[error] the record cap (" << max_records << ") stopped this run after " << max_records << " of "
                << report.records_read << " records: " << report.records_read - max_records
                << " were not brought in. Run it again with --max-records " << report.records_read
                << " (or more); the memories already brought in are not imported twice." << std::endl;
    status = 1;
  }
  return status;
}

}  // namespace vorna::cli
