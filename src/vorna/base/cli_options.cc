/*
 * Turns an argument list into parsed values or an exit status. parse_command_line first completes
 * shortened option names, then looks for a word that stands where a command should, and only then
 * lets CLI11 parse; the exceptions CLI11 throws become help, version or error text and a status.
 * Expansion keeps track of the current command itself, because CLI11 has not selected one yet.
 * Errors found after parsing read that selection instead, and both kinds are written by the same
 * usage writer.
 */
#include "vorna/base/cli_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "vorna/base/error.h"
#include "vorna/base/numbers.h"

namespace vorna {
namespace {

// The options a command accepts: its own and those of its option groups
// (nameless subcommands).
void collect_options(const CLI::App& app, std::vector<const CLI::Option*>& out) {
  // Collects pointers into `app`, which has to outlive the list. Groups can hold groups, hence the
  // recursion below.
  for (const CLI::Option* opt : app.get_options()) out.push_back(opt);
  for (const CLI::App* group :
       app.get_subcommands([](const CLI::App* sub) { return sub->get_name().empty(); })) {
    collect_options(*group, out);
  }
}

// Returns null when no enabled command answers to `word`. Nameless option groups are left out,
// since they are not typed by the user.
const CLI::App* find_subcommand(const CLI::App& app, const std::string& word) {
  auto found = app.get_subcommands([&](const CLI::App* sub) {
    return !sub->get_name().empty() && !sub->get_disabled() && sub->check_name(word);
  });
  return found.empty() ? nullptr : found.front();
}

bool takes_value(const CLI::Option* opt) { return opt->get_type_size_max() > 0; }

// The space-separated command path of `app` ("vorna start").
std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  // Walks up to the root and puts each name in front, so "backup" below "prog" gives "prog
  // backup". Nameless groups on the way add nothing.
  for (const CLI::App* up = app.get_parent(); up != nullptr; up = up->get_parent()) {
    if (!up->get_name().empty()) path = up->get_name() + " " + path;
  }
  return path;
}

// Follows the commands chosen by the last parse down to the innermost one. Before a parse nothing
// is selected and `app` itself comes back.
const CLI::App& deepest_selected(const CLI::App& app) {
  const CLI::App* current = &app;
  for (;;) {
    // Without a filter CLI11 returns the subcommands found on the parsed line; with a filter, as
    // elsewhere here, it searches all that are defined.
    auto selected = current->get_subcommands();
    auto named = std::find_if(selected.begin(), selected.end(),
                              [](const CLI::App* sub) { return !sub->get_name().empty(); });
    if (named == selected.end()) return *current;
    current = *named;
  }
}

// Writes two lines, for example "Usage: prog [OPTIONS] {start,backup} ..." and "prog: error: ...".
// The options part and the braces appear only when `scope` has options or enabled commands.
void write_usage_error(const CLI::App& scope, std::string_view message, std::ostream& err) {
  const std::string path = command_path(scope);
  err << "Usage: " << path;
  std::vector<const CLI::Option*> options;
  collect_options(scope, options);
  if (!options.empty()) err << " [OPTIONS]";
  auto subcommands = scope.get_subcommands([](const CLI::App* sub) {
    return !sub->get_name().empty() && !sub->get_disabled();
  });
  if (!subcommands.empty()) {
    err << " {";
    for (std::size_t i = 0; i < subcommands.size(); ++i) {
      err << (i ? "," : "") << subcommands[i]->get_name();
    }
    err << "} ...";
  }
  err << "\n" << path << ": error: " << message << "\n";
  err.flush();
}

// Carries the command in which the prefix was met, since expansion runs before the parse and
// deepest_selected could not tell yet. `scope` points into the caller's parser and must not
// outlive it. Callers outside this code catch it as InvalidValueError.
class AmbiguousOption : public InvalidValueError {
 public:
  AmbiguousOption(const std::string& message, const CLI::App& scope)
      : InvalidValueError(message), scope(&scope) {}
  const CLI::App* scope;
};

// Rebuilds the list word by word, looking names up in `scope`, which moves on as command words
// appear. Unknown words pass through unchanged, so that refusing them stays with the later steps.
std::vector<std::string> expand(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> result;
  result.reserve(args.size());
  const CLI::App* scope = &app;
  std::vector<const CLI::Option*> options;
  collect_options(*scope, options);

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      result.insert(result.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const auto eq = arg.find('=');
      // Only the first "=" splits: "--d=d=x" has the name "d", and "=d=x" is put back behind the
      // full name.
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const CLI::Option* exact = nullptr;
      std::vector<std::pair<std::string, const CLI::Option*>> candidates;
      for (const CLI::Option* opt : options) {
        for (const std::string& lname : opt->get_lnames()) {
          // An exact name wins over longer ones that start with it: "--db" is taken as it is
          // although "--db-path" fits too.
          if (lname == name) exact = opt;
          else if (!name.empty() && lname.compare(0, name.size(), name) == 0) candidates.emplace_back(lname, opt);
        }
      }
      // Stays null for an unknown name. The word after it is then looked at like any other instead
      // of being copied as a value.
      const CLI::Option* resolved = exact;
      if (exact != nullptr) {
        result.push_back(arg);
      } else if (candidates.size() == 1) {
        resolved = candidates.front().second;
        result.push_back("--" + candidates.front().first +
                         (eq == std::string::npos ? std::string() : arg.substr(eq)));
      } else if (candidates.size() > 1) {
        std::string message = "ambiguous option: --" + name + " could match ";
        for (std::size_t k = 0; k < candidates.size(); ++k) {
          message += (k ? ", --" : "--") + candidates[k].first;
        }
        throw AmbiguousOption(message, *scope);
      } else {
        result.push_back(arg);
      }
      // The next word is this option's value, whatever it looks like.
      if (resolved != nullptr && eq == std::string::npos && takes_value(resolved) && i + 1 < args.size()) {
        result.push_back(args[++i]);
      }
      continue;
    }
    // Only the two-character form is looked up for a value in the next word; a longer word with a
    // single dash is copied as it stands.
    if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
      result.push_back(arg);
      const std::string name(1, arg[1]);
      for (const CLI::Option* opt : options) {
        const auto& snames = opt->get_snames();
        if (std::find(snames.begin(), snames.end(), name) != snames.end() && takes_value(opt) &&
            i + 1 < args.size()) {
          result.push_back(args[++i]);
          break;
        }
      }
      continue;
    }
    result.push_back(arg);
    // The options of the new command replace those of its parent, so after "start" a prefix is
    // matched against the options of "start" alone.
    if (const CLI::App* sub = find_subcommand(*scope, arg)) {
      scope = sub;
      options.clear();
      collect_options(*scope, options);
    }
  }
  return result;
}

// The first word of `args` that `app` cannot take before its command, when
// `app` has commands and takes no positional words of its own: a word that
// names none of its commands, or an option it does not know. Options before
// it that take a value are skipped with it.
struct MisplacedWord {
  // For an option this is the name with its dashes but without any "=value".
  std::string word;
  bool option = false;
};

// Returns nothing when there is no word to refuse: a command comes first, "--" is met, or the list
// ends. A command missing altogether is left for CLI11 to report.
std::optional<MisplacedWord> word_before_command(const CLI::App& app, const std::vector<std::string>& args) {
  const auto commands = app.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
  if (commands.empty()) return std::nullopt;
  std::vector<const CLI::Option*> options;
  collect_options(app, options);
  for (const CLI::Option* opt : options) {
    // With positional words of its own, the program may rightly get a word that is no command.
    if (opt->get_positional()) return std::nullopt;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return std::nullopt;
    if (arg.size() > 1 && arg[0] == '-') {
      const std::string name = arg.substr(0, arg.find('='));
      const auto known = std::find_if(options.begin(), options.end(),
                                      [&](const CLI::Option* opt) { return opt->check_name(name); });
      if (known == options.end()) return MisplacedWord{name, true};
      // Equal sizes mean there was no "=", so the value is the next word. Without the skip, that
      // value would be taken for a misplaced command.
      if (name.size() == arg.size() && takes_value(*known)) ++i;
      continue;
    }
    if (find_subcommand(app, arg) != nullptr) return std::nullopt;
    return MisplacedWord{arg, false};
  }
  return std::nullopt;
}

}  // namespace

std::string version_line(std::string_view program) { return std::string(program) + " " + VORNA_VERSION; }

std::unique_ptr<CLI::App> make_command_line(const std::string& name, const std::string& description) {
  auto app = std::make_unique<CLI::App>(description, name);
  // Has to come before any option or subcommand is added, because CLI11 copies these defaults at
  // the moment of adding.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->set_version_flag("--version", version_line(name), "Print the program's version and exit.");
  return app;
}

CLI::Validator decimal_integer() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const auto value = parse_python_int(text);
        if (!value) return "invalid int value: '" + text + "'";
        // Rewrites the text in plain decimal for CLI11's own conversion, which comes later: "010"
        // becomes "10" and " +1_000 " becomes "1000". The empty string returned next means
        // accepted.
        text = std::to_string(*value);
        return {};
      },
      // No description of its own: the option's type name already says INT.
      "", "decimal_integer");
}

CLI::Validator one_of_words(std::function<bool(const std::string&)> accepts, std::string what, std::string choices) {
  return CLI::Validator(
      [accepts = std::move(accepts), what = std::move(what), choices = std::move(choices)](std::string& text) {
        // An empty result accepts the text; any other is the message CLI11 reports.
        return accepts(text) ? std::string() : "'" + text + "' is not " + what + "; give " + choices;
      },
      // No description of its own: the option's help names the words.
      "", "one_of_words");
}

std::vector<std::string> expand_option_prefixes(const CLI::App& app,
                                                const std::vector<std::string>& args) {
  return expand(app, args);
}

std::optional<int> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                      std::ostream& out, std::ostream& err) {
  std::vector<std::string> expanded;
  try {
    expanded = expand(app, args);
  } catch (const AmbiguousOption& e) {
    write_usage_error(*e.scope, e.what(), err);
    return COMMAND_LINE_ERROR_STATUS;
  }
  // Runs on the expanded list, so a shortened option of the program itself is already known by its
  // full name here.
  if (const auto misplaced = word_before_command(app, expanded)) {
    std::string list;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) {
           return !s->get_name().empty() && !s->get_disabled();
         })) {
      list += (list.empty() ? "" : ", ") + sub->get_name();
    }
    const std::string& name = app.get_name();
    err << name << ": error: ";
    if (misplaced->option) {
      // The options of a command come after its word.
      err << misplaced->word << " is not an option of " << name << " itself; give a command first, then its "
          << "options. The commands are " << list << " ('" << name << " --help' says what each does, '" << name
          << " <command> --help' what options it takes)\n";
    } else {
      err << "'" << misplaced->word << "' is not a " << name << " command; the commands are " << list << " ('"
          << name << " --help' says what each does)\n";
    }
    err.flush();
    return COMMAND_LINE_ERROR_STATUS;
  }
  // CLI11 takes the words in reverse order.
  std::reverse(expanded.begin(), expanded.end());
  // The help, version and missing-argument exceptions all derive from CLI::ParseError, so their
  // handlers must stand before the general one, which would otherwise turn a request for help into
  // status 2.
  try {
    app.parse(expanded);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    out.flush();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    out.flush();
    return 0;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    out.flush();
    return 0;
  } catch (const CLI::RequiredError& e) {
    const CLI::App& scope = deepest_selected(app);
    // CLI11 words a missing command "A subcommand is required".
    const bool no_command = !scope.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); })
                                 .empty() &&
                            std::string_view(e.what()).find("subcommand") != std::string_view::npos;
    // Only a missing command gets the friendlier wording; a missing required option also arrives
    // as RequiredError and keeps CLI11's text.
    write_usage_error(scope, no_command ? "give a command (listed above); '" + command_path(scope) +
                                              " --help' says what each does"
                                        : std::string(e.what()),
                      err);
    return COMMAND_LINE_ERROR_STATUS;
  } catch (const CLI::ParseError& e) {
    write_usage_error(deepest_selected(app), e.what(), err);
    return COMMAND_LINE_ERROR_STATUS;
  }
  return std::nullopt;
}

// Relies on an earlier parse of `app` for the selected command; after parsing "start" the usage
// names "prog start".
int report_command_line_error(const CLI::App& app, std::string_view message, std::ostream& err) {
  write_usage_error(deepest_selected(app), message, err);
  return COMMAND_LINE_ERROR_STATUS;
}

}  // namespace vorna
