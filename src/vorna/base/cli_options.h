#pragma once

// Command-line parsing shared by the programs (`vorna`, `vorna-server`): a
// CLI11 parser with the conventions our users expect. A long option may be
// written as any unambiguous prefix of its name, a repeated option keeps its
// last value, and every parse error ends in the usage and an error line on
// standard error with exit status 2.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace vorna {

// Exit status of a command line that could not be parsed.
inline constexpr int COMMAND_LINE_ERROR_STATUS = 2;

// "<program> <version>": what `--version` prints on every program.
std::string version_line(std::string_view program);

// A new parser named `name` (shown in usage and error lines) with the given
// description (empty for none) and a `--version` flag that prints
// version_line(name). Options added to it, and to subcommands added to it
// afterwards, keep the last value when given more than once.
std::unique_ptr<CLI::App> make_command_line(const std::string& name,
                                            const std::string& description = "");

// A transform for integer options: accepts base-10 integer text (surrounding
// white space, a sign and single underscores between digits allowed) and
// refuses everything else, hexadecimal and octal spellings included, with
// "invalid int value: '<text>'".
CLI::Validator decimal_integer();

// Parses `args` (without the program name) with `app`, after expanding
// unambiguous long-option prefixes. Returns nothing when the program should
// go on with the parsed values. Otherwise returns the exit status, having
// written what the user must see: 0 after `-h`/`--help` (the help of the
// selected command on `out`) or `--version`, COMMAND_LINE_ERROR_STATUS after
// a parse error (the usage and "<name>: error: <message>" on `err`). A word
// where a parser with commands expects its command, and that names none of
// them, or an option that only a command takes (or none), is refused with one
// line that names the word and lists the commands.
std::optional<int> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                      std::ostream& out, std::ostream& err);

// Reports an error found after parsing (a combination of values the program
// refuses) the way parse errors are reported: the usage of the deepest
// selected command of `app` and "<name>: error: <message>" on `err`.
// Returns COMMAND_LINE_ERROR_STATUS.
int report_command_line_error(const CLI::App& app, std::string_view message, std::ostream& err);

// The argument list with every unambiguous prefix of a long option replaced
// by the option's full name ("--data=x" becomes "--data-dir=x"); an exact
// name, an unknown name, option values and everything after "--" stay as
// they are. Options are looked up in the command that is current at that
// point of the list (the program, then each subcommand as its word
// appears). Throws InvalidValueError ("ambiguous option: --d could match
// --data-dir, --db") for a prefix that fits several options.
// A check for an option whose value must be one of a few words: `accepts`
// says whether a text is one; any other text is refused with
// "'<text>' is not <what>; give <choices>" (the option's name before it).
CLI::Validator one_of_words(std::function<bool(const std::string&)> accepts, std::string what, std::string choices);

std::vector<std::string> expand_option_prefixes(const CLI::App& app,
                                                const std::vector<std::string>& args);

}  // namespace vorna
