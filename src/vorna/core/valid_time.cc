/*
 * Relates memory nodes to time: it reads ISO dates and "as of" phrases into instants, tells
 * whether a node was known and in force at an instant, and orders recalled rows by date. A period
 * in an "as of" phrase stands for its last microsecond, so all of it is included. Questions are
 * cleared of quotations and title-like names before the search for order words. chronological_view
 * reorders rows only if links between them, or shared words when there are no links, join some
 * into a group whose dates lie apart. Rows reach their nodes through a lookup that may return
 * null.
 */
#include "vorna/core/valid_time.h"

#include <algorithm>
#include <array>
#include <functional>
#include <queue>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "vorna/base/error.h"
#include "vorna/base/regex.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"

namespace vorna::core {
namespace {

// ---- Calendar --------------------------------------------------------------------------

constexpr std::int64_t kMicrosPerHour = 3600LL * 1000000LL;
// The last instant that a date of years 1 to 9999 can hold.
constexpr std::int64_t kMaxMicros = 253402300799999999LL;

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, because it indexes the table without a test here.
std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Throws for a date that does not exist: 29 February passes for 2024 and 2000 but not for 1900.
// The month test has to come before the day test, which looks the month up.
void check_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (year < 1 || year > 9999) throw InvalidValueError(fmt::format("year {} is out of range", year));
  if (month < 1 || month > 12) throw InvalidValueError("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) throw InvalidValueError("day is out of range for month");
}

// A checked date at the given time of day, through the one calendar of the base.
Timestamp at_time(std::int64_t year, std::int64_t month, std::int64_t day, std::string_view time_of_day) {
  check_date(year, month, day);
  auto t = ::vorna::parse_iso(fmt::format("{:04d}-{:02d}-{:02d}T{}", year, month, day, time_of_day));
  if (!t) throw InvalidValueError("day is out of range for month");
  return *t;
}

Timestamp first_instant(std::int64_t year, std::int64_t month) { return at_time(year, month, 1, "00:00:00"); }

// ---- Unicode digits --------------------------------------------------------------------------

// The value of a decimal digit of any script, or -1.
int digit_value(char32_t c) {
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

// The integer that a run of decimal digits (any script) writes.
std::int64_t digits_value(std::u32string_view digits) {
  // Needs a run of digits only, as a -1 from digit_value would silently spoil the sum. There is no
  // overflow check; the runs passed in this file have at most four digits.
  std::int64_t value = 0;
  for (char32_t c : digits) value = value * 10 + digit_value(c);
  return value;
}

std::int64_t digits_value(std::string_view utf8) { return digits_value(utf8_decode(utf8)); }

bool all_digits(std::u32string_view text) {
  // Also true for empty text, so callers test the length first.
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return digit_value(c) >= 0; });
}

// The text form that parse_iso reads of a request value.
std::string text_form(const Json& value) {
  // A number is read through its text, so the JSON integer 2024 means the year 2024, just like the
  // string.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return json_dump(value);
  if (value.is_number_float()) return python_float_repr(value.get<double>());
  return python_repr(value);
}

// ---- As-of phrases ------------------------------------------------------------------------------

// Month words: each month's full name, then its abbreviation ("may" once).
const std::vector<std::pair<std::string, int>>& months() {
  static const std::vector<std::pair<std::string, int>> table = [] {
    static constexpr std::array<std::string_view, 12> kNames = {"january", "february", "march",     "april",
                                                                "may",     "june",     "july",      "august",
                                                                "september", "october", "november", "december"};
    std::vector<std::pair<std::string, int>> out;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      const int number = static_cast<int>(i) + 1;
      // The first three letters of "may" are the whole word, so its second entry is skipped and
      // the table ends with 23 entries.
      for (std::string word : {std::string(kNames[i]), std::string(kNames[i].substr(0, 3))}) {
        bool seen = std::any_of(out.begin(), out.end(), [&](const auto& entry) { return entry.first == word; });
        if (!seen) out.emplace_back(word, number);
      }
    }
    return out;
  }();
  return table;
}

std::optional<int> month_number(std::string_view word) {
  std::string lower = unicode_lower(word);
  for (const auto& [name, number] : months()) {
    if (name == lower) return number;
  }
  return std::nullopt;
}

const Regex& as_of_re() {
  static const Regex re = [] {
    std::vector<std::string> words;
    for (const auto& entry : months()) words.push_back(entry.first);
    // Longer words go first, so that "march" is tried before "mar".
    std::stable_sort(words.begin(), words.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string alt;
    for (const auto& word : words) alt += (alt.empty() ? "" : "|") + word;
    // The alternatives are tried in order, and the ISO form has to precede the bare year, which
    // would otherwise match the 2024 of "as of 2024-05-01". Each form has its own group names, so
    // parse_as_of can tell from the groups that are set which one matched. The pattern checks the
    // shape only: 2024-13-45 matches here and is turned down later.
    std::string date = "(?:(?P<iso>\\d{4}-\\d{2}-\\d{2})|(?P<dmy_day>\\d{1,2})(?:st|nd|rd|th)?\\s+(?P<dmy_month>" +
                       alt + ")\\.?\\s+(?P<dmy_year>\\d{4})|(?P<mdy_month>" + alt +
                       ")\\.?\\s+(?P<mdy_day>\\d{1,2})(?:st|nd|rd|th)?,?\\s+(?P<mdy_year>\\d{4})|(?P<my_month>" + alt +
                       ")\\.?\\s+(?P<my_year>\\d{4})|(?P<year>\\d{4}))";
    return Regex("\\bas\\s+(?:of|at)\\s+(?:the\\s+)?" + date, REGEX_IGNORECASE);
  }();
  return re;
}

// ---- Chronological questions --------------------------------------------------------------------

const Regex& chrono_re() {
  // The lookahead leaves out "in order to" and "in order for", which state a purpose and not a
  // sequence.
  static const Regex re(
      "\\bin\\s+chronological\\s+order\\b|\\bchronologically\\b|\\bin\\s+order\\b(?!\\s+(?:to|for)\\b)|"
      "\\bin\\s+sequence\\b|\\bsuccessively\\b",
      REGEX_IGNORECASE);
  return re;
}

const Regex& quoted_re() {
  // A straight single quote counts only if no ASCII letter or digit touches its outer side, so the
  // apostrophe in "don't" does not open a quotation.
  static const Regex re(
      "\"[^\"]*\"|(?<![A-Za-z0-9])'[^']*'(?![A-Za-z0-9])|\u201c[^\u201d]*\u201d|\u2018[^\u2019]*\u2019");
  return re;
}

// Neither a word character nor white space. Blanked text therefore breaks a title run and keeps
// its neighbours apart: "in 'x' order" does not turn into "in order".
constexpr char32_t kBlank = U'#';

// Letters are ASCII only, so an accented letter ends a word and, not being white space, also
// breaks a title run.
bool is_word_char(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'\'' ||
         c == U'\u2019' || c == U'-';
}

// One ASCII capital with no further capitals after it: "Order", "Well-known" and the single letter
// "I" qualify, "NASA" and "Twenty-One" do not.
bool is_title_word(std::u32string_view word) {
  if (word.empty() || word[0] < U'A' || word[0] > U'Z') return false;
  return std::all_of(word.begin() + 1, word.end(), [](char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'\'' || c == U'\u2019' || c == U'-';
  });
}

std::string lower_ascii_word(std::u32string_view word) { return unicode_lower(utf8_encode(word)); }

// Small words that may stand inside a title, as "of" in "The Order of Things". Case is ignored, so
// "The" is both a joiner and a title word.
bool is_joiner(std::u32string_view word) {
  static const std::set<std::string, std::less<>> kJoiners = {
      "a",  "an", "and", "as", "at", "but", "by", "for", "from", "in",
      "into", "nor", "of", "on", "or", "over", "the", "to", "with"};
  return kJoiners.count(lower_ascii_word(word)) > 0;
}

// A run made up of these words alone is not taken for a name, so a question written with "In
// Chronological Order" is still recognised.
bool is_chrono_word(std::u32string_view word) {
  static const std::set<std::string, std::less<>> kWords = {"in",       "chronological", "order", "chronologically",
                                                            "sequence", "successively"};
  return kWords.count(lower_ascii_word(word)) > 0;
}

// start and end are character positions, end exclusive. text is a view into the decoded source,
// which has to outlive the word.
struct Word {
  std::size_t start;
  std::size_t end;
  std::u32string_view text;
};

void blank_span(std::u32string& chars, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end; ++i) chars[i] = kBlank;
}

// For every byte offset of `utf8` (and its end), the index of the character
// it falls in.
std::vector<std::size_t> char_index_of_bytes(std::string_view utf8) {
  // Regex matches give byte offsets while blanking works on characters. For "aéb" the bytes 0 to 3
  // give 0, 1, 1, 2, and the end gives 3.
  std::vector<std::size_t> index(utf8.size() + 1, 0);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // A character begins at every byte that is not a continuation byte.
    if (i > 0 && (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ++chars;
    index[i] = chars;
  }
  index[utf8.size()] = utf8.empty() ? 0 : chars + 1;
  return index;
}

// ---- Rows ------------------------------------------------------------------------------------------

const std::string& row_node_id(const Json& row) {
  // A row without a usable id is an error and not skipped. The reference returned points into the
  // row and lives only as long as it does.
  if (!row.is_object()) throw Error("a recall row must be a map");
  auto it = row.find("node_id");
  if (it == row.end()) throw Error("'node_id'");
  if (!it->is_string()) throw WrongTypeError("a row's node_id must be text, got " + python_repr(*it));
  return it->get_ref<const std::string&>();
}

constexpr std::int64_t kSequenceMinGapMicros = 24 * kMicrosPerHour;
// A share of the smaller row's tokens: one shared token is enough for a row of four, but not for a
// row of five.
constexpr double kSequenceMinOverlap = 0.25;
constexpr std::size_t kLexicalMinLen = 3;

const std::set<std::string, std::less<>>& lexical_stopwords() {
  static const std::set<std::string, std::less<>> words = {
      "a",     "about", "all",   "an",    "and",   "any",   "are",   "as",    "at",    "be",    "been",  "being",
      "both",  "but",   "by",    "can",   "could", "did",   "do",    "does",  "don",   "each",  "few",   "for",
      "from",  "had",   "has",   "have",  "he",    "her",   "here",  "his",   "how",   "i",     "if",    "in",
      "into",  "is",    "it",    "its",   "may",   "me",    "might", "more",  "most",  "must",  "my",    "no",
      "not",   "now",   "of",    "on",    "only",  "or",    "other", "our",   "over",  "own",   "same",  "she",
      "should", "so",   "some",  "such",  "than",  "that",  "the",   "their", "them",  "then",  "there", "these",
      "they",  "this",  "those", "to",    "too",   "under", "very",  "was",   "we",    "were",  "what",  "when",
      "where", "which", "who",   "whom",  "whose", "why",   "will",  "with",  "would", "you",   "your"};
  return words;
}

// Every position grouped under its root, positions ascending; only groups
// of two or more.
std::vector<std::vector<std::size_t>> linked_groups(std::size_t size,
                                                    const std::vector<std::pair<std::size_t, std::size_t>>& links) {
  std::map<std::size_t, std::vector<std::size_t>> groups;
  // _components lists positions in ascending order, which keeps the members sorted. A position
  // without links is its own root and falls out below as a group of one.
  for (const auto& [position, root] : _components(size, links)) groups[root].push_back(position);
  std::vector<std::vector<std::size_t>> out;
  for (auto& [root, members] : groups) {
    if (members.size() >= 2) out.push_back(std::move(members));
  }
  return out;
}

}  // namespace

// ---- ISO times ------------------------------------------------------------------------------

std::optional<Timestamp> parse_iso(const Json& value, bool end) {
  // A null or blank value gives no date, while text that cannot be read throws. Only the reduced
  // forms look at end: "2024-02" gives 1 February at midnight or, with end set, 29 February at
  // 23:59:59.999999.
  if (value.is_null()) return std::nullopt;
  std::string text = py_strip(text_form(value));
  if (text.empty()) return std::nullopt;

  // The reduced forms YYYY and YYYY-MM, digits of any script.
  std::u32string chars = utf8_valid(text) ? utf8_decode(text) : std::u32string();
  // Text that is not valid UTF-8 left chars empty, so neither length fits and the full parser
  // decides. Lengths are in characters, since a digit outside ASCII takes several bytes.
  if ((chars.size() == 4 && all_digits(chars)) ||
      (chars.size() == 7 && chars[4] == U'-' && all_digits(std::u32string_view(chars).substr(0, 4)) &&
       all_digits(std::u32string_view(chars).substr(5, 2)))) {
    std::int64_t year = digits_value(std::u32string_view(chars).substr(0, 4));
    if (chars.size() == 4) return end ? _end_of_year(year) : first_instant(year, 1);
    std::int64_t month = digits_value(std::u32string_view(chars).substr(5, 2));
    // Tested here so that the error quotes the text as given, for example 2024-13.
    if (month < 1 || month > 12) throw InvalidValueError("not an ISO-8601 date: " + text);
    return end ? _end_of_month(year, month) : first_instant(year, month);
  }

  std::string replaced;
  for (char c : text) {
    if (c == 'Z') {
      replaced += "+00:00";
    } else {
      replaced += c;
    }
  }
  std::optional<Timestamp> read = ::vorna::parse_iso(replaced);
  // An offset may carry the instant out of the years 1 to 9999.
  if (!read || read->micros() < NO_DATE.micros() || read->micros() > kMaxMicros) {
    // 0001-01-01T00:00:00+01:00 is such a case: in UTC it lies an hour before year 1.
    throw InvalidValueError("not an ISO-8601 date: " + text);
  }
  return read;
}

std::optional<Timestamp> parse_iso(Timestamp value, bool /*end*/) { return value; }

std::optional<std::string> isoz(std::optional<Timestamp> value) {
  if (!value) return std::nullopt;
  return format_iso(*value);
}

Timestamp _end_of_year(std::int64_t year) { return _end_of_day(year, 12, 31); }

Timestamp _end_of_month(std::int64_t year, std::int64_t month) {
  // Has to run before days_in_month, which would read outside its table for a month such as 13.
  check_date(year, month, 1);
  return _end_of_day(year, month, days_in_month(year, month));
}

Timestamp _end_of_day(std::int64_t year, std::int64_t month, std::int64_t day) {
  return at_time(year, month, day, "23:59:59.999999");
}

// ---- As-of phrases ----------------------------------------------------------------------------

std::optional<Timestamp> parse_as_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string subject = utf8_valid(text) ? std::string(text) : utf8_sanitize(text);
  try {
    // Only the first phrase counts. If its date is impossible, as in "as of 31 April 2024", the
    // result is no date, and later phrases are not tried.
    std::optional<RegexMatch> m = as_of_re().search(subject);
    if (!m) return std::nullopt;
    if (auto iso = m->group("iso")) {
      // Decoded so that the offsets 0, 5 and 8 count characters and not bytes, which differ for
      // digits outside ASCII.
      std::u32string chars = utf8_decode(*iso);
      return _end_of_day(digits_value(std::u32string_view(chars).substr(0, 4)),
                         digits_value(std::u32string_view(chars).substr(5, 2)),
                         digits_value(std::u32string_view(chars).substr(8, 2)));
    }
    for (const char* prefix : {"dmy", "mdy"}) {
      std::string p(prefix);
      // A year group that is set means that its whole alternative matched, so the month and day
      // groups read below are set too. "as of March 5th, 2024" takes the mdy form and gives the
      // end of 2024-03-05.
      if (auto year = m->group(p + "_year")) {
        auto month = month_number(*m->group(p + "_month"));
        if (!month) return std::nullopt;
        return _end_of_day(digits_value(*year), *month, digits_value(*m->group(p + "_day")));
      }
    }
    if (auto year = m->group("my_year")) {
      auto month = month_number(*m->group("my_month"));
      if (!month) return std::nullopt;
      return _end_of_month(digits_value(*year), *month);
    }
    if (auto year = m->group("year")) return _end_of_year(digits_value(*year));
    return std::nullopt;
  } catch (const InvalidValueError&) {
    // An impossible date, or a match over the regex limits.
    return std::nullopt;
  }
}

// ---- Chronological questions --------------------------------------------------------------------

bool is_chronological(std::string_view text) {
  if (text.empty()) return false;
  try {
    // Without the blanking, "Who wrote In Order of Merit?" would count as a question about order
    // because of its title.
    return chrono_re().contains(strip_names(text));
  } catch (const InvalidValueError&) {
    return false;  // over the regex limits: no match
  }
}

std::string strip_names(std::string_view text) {
  if (text.empty()) return std::string(text);
  std::string subject = utf8_valid(text) ? std::string(text) : utf8_sanitize(text);
  std::u32string chars = utf8_decode(subject);
  std::vector<std::size_t> index = char_index_of_bytes(subject);
  try {
    // index turns the byte offsets of a match into character positions. Blanking replaces one
    // character by one, so the positions of later matches stay right.
    for (const RegexMatch& m : quoted_re().find_all(subject)) blank_span(chars, index[m.begin()], index[m.end()]);
  } catch (const InvalidValueError&) {
    // Over the regex limits: the quotations found so far are not known
    // either, so blank none of them and go on with the title runs.
    chars = utf8_decode(subject);
  }
  return _blank_title_runs(utf8_encode(chars));
}

std::string _blank_title_runs(std::string_view text) {
  std::u32string chars = utf8_decode(text);
  // The words are views into this unchanged copy, while the blanking writes to chars.
  const std::u32string source = chars;
  std::u32string_view view(source);

  std::vector<Word> words;
  for (std::size_t i = 0; i < source.size();) {
    if (!is_word_char(source[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < source.size() && is_word_char(source[i])) ++i;
    words.push_back({start, i, view.substr(start, i - start)});
  }

  std::vector<Word> run;
  auto lower_joiner = [](const Word& word) { return is_joiner(word.text) && !is_title_word(word.text); };
  // Closes a run: joiners not in title form are trimmed from both ends, and the rest is blanked if
  // it has two title words or more and is not made of order words alone. In "The Order of Things
  // in order" the run is "The Order of Things in"; the last "in" is trimmed, so "in order" is
  // still there to be found.
  auto flush = [&] {
    std::size_t first = 0;
    std::size_t last = run.size();
    while (last > first && lower_joiner(run[last - 1])) --last;
    while (first < last && lower_joiner(run[first])) ++first;
    std::size_t titles = 0;
    bool all_chrono = true;
    for (std::size_t i = first; i < last; ++i) {
      if (is_title_word(run[i].text)) ++titles;
      if (!is_chrono_word(run[i].text)) all_chrono = false;
    }
    if (titles >= 2 && !all_chrono) blank_span(chars, run[first].start, run[last - 1].end);
    run.clear();
  };

  bool have_prev = false;
  std::size_t prev_end = 0;
  for (const Word& word : words) {
    // Anything but white space between two words breaks the run, so a comma or a blanked quotation
    // separates two names.
    bool broken = have_prev && std::any_of(source.begin() + static_cast<std::ptrdiff_t>(prev_end),
                                           source.begin() + static_cast<std::ptrdiff_t>(word.start),
                                           [](char32_t c) { return !is_py_whitespace(c); });
    bool title = is_title_word(word.text);
    bool joiner = is_joiner(word.text);
    if (!broken && (title || (joiner && !run.empty()))) {
      run.push_back(word);
    } else {
      flush();
      // A title word starts a new run even after a break. A joiner that starts one is trimmed
      // again by flush unless it is in title form.
      if (title || (joiner && !broken)) run.push_back(word);
    }
    have_prev = true;
    prev_end = word.end;
  }
  flush();
  return utf8_encode(chars);
}

// ---- Validity -------------------------------------------------------------------------------------

std::optional<Timestamp> _observed(const MemoryNode* node) {
  if (node == nullptr) return std::nullopt;
  // Creation time stands in where no observation time is set.
  return node->temporal.observed_at ? node->temporal.observed_at : node->temporal.created_at;
}

bool known_at(const MemoryNode* node, Timestamp t) {
  std::optional<Timestamp> observed = _observed(node);
  return observed && *observed <= t;
}

// The period includes valid_from but not valid_to, so where one fact ends at the instant the next
// begins, only the next one holds. A missing bound is open. A node not yet observed at t is not
// valid, even if its period covers t.
bool valid_at(const MemoryNode* node, Timestamp t) {
  if (!known_at(node, t)) return false;
  const TemporalMetadata& temporal = node->temporal;
  if (temporal.valid_from && *temporal.valid_from > t) return false;
  if (temporal.valid_to && t >= *temporal.valid_to) return false;
  return true;
}

// The flag is true for a date stated on the node and false for the fallback to its creation time;
// _spans_time asks less of stated dates.
std::pair<std::optional<Timestamp>, bool> _key_and_source(const MemoryNode* node) {
  if (node == nullptr) return {std::nullopt, false};
  if (node->temporal.valid_from) return {node->temporal.valid_from, true};
  if (node->temporal.observed_at) return {node->temporal.observed_at, true};
  return {node->temporal.created_at, false};
}

// A missing node or one without dates gets NO_DATE, the lowest instant parse_iso accepts, and so
// sorts ahead of later dates.
Timestamp time_key(const MemoryNode* node) { return _key_and_source(node).first.value_or(NO_DATE); }

// No row is dropped: those not valid at t, or whose node is not found, follow the valid ones, and
// both parts keep their input order.
std::vector<Json> partition_by_validity(const std::vector<Json>& rows, const RowNodeLookup& get_node, Timestamp t) {
  std::vector<Json> valid;
  std::vector<Json> rest;
  for (const Json& row : rows) {
    std::shared_ptr<const MemoryNode> node = get_node(row_node_id(row));
    if (node && valid_at(node.get(), t)) {
      valid.push_back(row);
    } else {
      rest.push_back(row);
    }
  }
  valid.insert(valid.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return valid;
}

// ---- Chronological order ---------------------------------------------------------------------------

std::vector<Json> chronological_order(const std::vector<Json>& rows, const RowNodeLookup& get_node) {
  // Sorts by time key, then lets supersession override it, so that a row comes after the one it
  // supersedes. If A of January supersedes B of March and C is of February, the sort gives A, C, B
  // and the result is C, B, A.
  const std::size_t n = rows.size();
  std::vector<std::shared_ptr<const MemoryNode>> nodes;
  std::vector<Timestamp> keys;
  nodes.reserve(n);
  keys.reserve(n);
  for (const Json& row : rows) {
    nodes.push_back(get_node(row_node_id(row)));
    keys.push_back(time_key(nodes.back().get()));
  }
  // sorted[k] is the input index of the row at sorted position k.
  std::vector<std::size_t> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = i;
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  std::unordered_map<std::string, std::size_t> present;
  // For an id that occurs twice, the later sorted position wins.
  for (std::size_t pos = 0; pos < n; ++pos) present[row_node_id(rows[sorted[pos]])] = pos;

  std::vector<bool> has_predecessor(n, false);
  std::vector<std::vector<std::size_t>> successors(n);
  for (std::size_t pos = 0; pos < n; ++pos) {
    const auto& node = nodes[sorted[pos]];
    if (!node || !node->supersedes || node->supersedes->empty()) continue;
    auto it = present.find(*node->supersedes);
    // A pointer to a row that is not among these, or to the row itself, sets no order.
    if (it == present.end() || it->second == pos) continue;
    // A node names at most one row that it supersedes, so a flag serves instead of a count: once
    // that row is emitted, this one is ready.
    has_predecessor[pos] = true;
    successors[it->second].push_back(pos);
  }

  // The earliest position that may go next always goes next.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t pos = 0; pos < n; ++pos) {
    if (!has_predecessor[pos]) ready.push(pos);
  }
  std::vector<bool> seen(n, false);
  std::vector<std::size_t> emitted;
  emitted.reserve(n);
  while (!ready.empty()) {
    std::size_t pos = ready.top();
    ready.pop();
    if (seen[pos]) continue;
    seen[pos] = true;
    emitted.push_back(pos);
    for (std::size_t next : successors[pos]) {
      if (!seen[next]) ready.push(next);
    }
  }
  // Rows caught in a supersession cycle (or behind one), in time-key order.
  for (std::size_t pos = 0; pos < n; ++pos) {
    // With this pass each position is emitted exactly once, so the output has as many rows as the
    // input.
    if (!seen[pos]) emitted.push_back(pos);
  }

  std::vector<Json> out;
  out.reserve(n);
  for (std::size_t pos : emitted) out.push_back(rows[sorted[pos]]);
  return out;
}

std::pair<std::vector<Json>, bool> chronological_view(const std::vector<Json>& rows, const RowNodeLookup& get_node,
                                                      const EdgeLister& edges) {
  // The flag says that the rows went through the ordering, even if their order came out the same.
  if (is_subject_sequence(rows, get_node, edges)) return {chronological_order(rows, get_node), true};
  return {rows, false};
}

// ---- Subject sequences ---------------------------------------------------------------------------

const std::set<std::string, std::less<>>& subject_edge_kinds() {
  static const std::set<std::string, std::less<>> kinds = {"causal",        "part_of",      "semantic",
                                                           "similar_to",    "contradicts",  "is_variant_of",
                                                           "derives_from",  "supports"};
  return kinds;
}

// Splits at every byte other than an ASCII letter or digit. "The cache-size is 64" gives cache and
// size: "the" is a stopword, and "is" and "64" are shorter than three characters.
std::set<std::string> _content_tokens(std::string_view text) {
  std::set<std::string> tokens;
  if (text.empty()) return tokens;
  std::string lower = unicode_lower(text);
  std::string piece;
  auto keep = [&] {
    if (piece.size() >= kLexicalMinLen && lexical_stopwords().count(piece) == 0) tokens.insert(piece);
    piece.clear();
  };
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      piece += c;
    } else {
      keep();
    }
  }
  keep();
  return tokens;
}

// The share is taken of the smaller set, so a short note can match a long one: 1 shared token
// between sets of 4 and 40 gives 0.25. The early return for empty sets also avoids a division by
// zero.
double _lexical_overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0;
  std::size_t shared = 0;
  for (const auto& token : a) shared += b.count(token);
  return static_cast<double>(shared) / static_cast<double>(std::min(a.size(), b.size()));
}

std::map<std::size_t, std::size_t> _components(std::size_t size,
                                              const std::vector<std::pair<std::size_t, std::size_t>>& links) {
  // Union-find: links 0-1 and 1-2 put 0 and 2 under one root too. Which member becomes the root
  // depends on the order of the links, so it serves only as a group key. Both ends of a link must
  // be below size.
  std::vector<std::size_t> parent(size);
  for (std::size_t i = 0; i < size; ++i) parent[i] = i;
  auto find = [&](std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  for (const auto& [i, j] : links) {
    std::size_t ri = find(i);
    std::size_t rj = find(j);
    if (ri != rj) parent[ri] = rj;
  }
  std::map<std::size_t, std::size_t> roots;
  for (std::size_t i = 0; i < size; ++i) roots[i] = find(i);
  return roots;
}

// Two different stated dates are enough, however close: 09:00 and 10:00 on one day pass. Otherwise
// the group's dates, creation times included, must span at least 24 hours, so rows merely saved an
// hour apart are no sequence. Undated rows are skipped.
bool _spans_time(const std::vector<std::size_t>& group, const std::vector<std::optional<Timestamp>>& keys,
                 const std::vector<bool>& declared) {
  std::vector<Timestamp> stated;
  std::vector<Timestamp> dated;
  for (std::size_t pos : group) {
    if (!keys[pos]) continue;
    dated.push_back(*keys[pos]);
    if (declared[pos]) stated.push_back(*keys[pos]);
  }
  std::sort(stated.begin(), stated.end());
  if (stated.size() >= 2 && stated.back() > stated.front()) return true;
  std::sort(dated.begin(), dated.end());
  return dated.size() >= 2 && dated.back().micros() - dated.front().micros() >= kSequenceMinGapMicros;
}

// Works in two stages: pointers, clusters and edges first, and shared words only if those give no
// link at all. A single structural link therefore settles the answer by its groups alone, even
// when that answer is no.
bool is_subject_sequence(const std::vector<Json>& rows, const RowNodeLookup& get_node, const EdgeLister& edges) {
  if (rows.size() < 2) return false;
  const std::size_t n = rows.size();
  std::vector<std::string> ids;
  ids.reserve(n);
  for (const Json& row : rows) ids.push_back(row_node_id(row));
  std::vector<std::shared_ptr<const MemoryNode>> nodes;
  nodes.reserve(n);
  for (const auto& id : ids) nodes.push_back(get_node(id));

  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t pos = 0; pos < n; ++pos) index[ids[pos]] = pos;

  std::vector<std::optional<Timestamp>> keys(n);
  std::vector<bool> declared(n, false);
  for (std::size_t pos = 0; pos < n; ++pos) {
    auto [key, is_declared] = _key_and_source(nodes[pos].get());
    keys[pos] = key;
    declared[pos] = is_declared;
  }

  std::vector<std::pair<std::size_t, std::size_t>> structural;
  // Ignores an id that is not among the rows, and a link from a position to itself.
  auto link_to = [&](std::size_t pos, const std::string& id) {
    auto it = index.find(id);
    if (it != index.end() && it->second != pos) structural.emplace_back(pos, it->second);
  };
  for (std::size_t pos = 0; pos < n; ++pos) {
    const auto& node = nodes[pos];
    if (!node) continue;
    // Both directions are read, so the link is found if only one of the two nodes records it. If
    // both do, the second link changes nothing in the grouping.
    for (const auto* pointer : {&node->supersedes, &node->superseded_by}) {
      if (*pointer && !(*pointer)->empty()) link_to(pos, **pointer);
    }
    if (node->cluster_id && !node->cluster_id->empty()) {
      for (std::size_t other = 0; other < n; ++other) {
        if (other != pos && nodes[other] && nodes[other]->cluster_id == node->cluster_id) {
          structural.emplace_back(pos, other);
        }
      }
    }
    if (edges) {
      std::vector<std::pair<std::string, std::string>> touching;
      // A failed lookup costs only this row's own edges. Its pointer and cluster links stay, and
      // the other rows are still asked.
      try {
        touching = edges(ids[pos]);
      } catch (const std::exception&) {
        touching.clear();  // this row contributes no edge links
      }
      for (const auto& [other_id, relation] : touching) {
        if (subject_edge_kinds().count(relation) > 0) link_to(pos, other_id);
      }
    }
  }

  if (!structural.empty()) {
    for (const auto& group : linked_groups(n, structural)) {
      if (_spans_time(group, keys, declared)) return true;
    }
    return false;
  }

  // Tokens as sorted ids, so the quadratic pair loop compares integers; the
  // overlap is _lexical_overlap's, computed the same way.
  std::unordered_map<std::string, std::uint32_t> dictionary;
  std::vector<std::vector<std::uint32_t>> tokens(n);
  for (std::size_t pos = 0; pos < n; ++pos) {
    if (!nodes[pos]) continue;
    for (const std::string& token : _content_tokens(nodes[pos]->content)) {
      // A new token gets the next free number. Numbers follow first appearance, not the alphabet,
      // so each list needs the sort below: with beta and zeta as 0 and 1, a row of alpha and zeta
      // gets 2, 1. The merge in overlap counts correctly only on ascending lists.
      auto [it, added] = dictionary.try_emplace(token, static_cast<std::uint32_t>(dictionary.size()));
      tokens[pos].push_back(it->second);
    }
    std::sort(tokens[pos].begin(), tokens[pos].end());
  }
  auto overlap = [](const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    // A row without a node or without tokens scores 0 and so is never linked.
    if (a.empty() || b.empty()) return 0.0;
    std::size_t shared = 0;
    for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
      if (*x < *y) {
        ++x;
      } else if (*y < *x) {
        ++y;
      } else {
        ++shared;
        ++x;
        ++y;
      }
    }
    return static_cast<double>(shared) / static_cast<double>(std::min(a.size(), b.size()));
  };
  std::vector<std::pair<std::size_t, std::size_t>> lexical;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // Links carry over in the grouping, so two rows that share no token can still meet in one
      // group through a third.
      if (overlap(tokens[i], tokens[j]) >= kSequenceMinOverlap) lexical.emplace_back(i, j);
    }
  }
  if (lexical.empty()) return false;
  for (const auto& group : linked_groups(n, lexical)) {
    if (_spans_time(group, keys, declared)) return true;
  }
  return false;
}

}  // namespace vorna::core
