/*
 * Checks the time helpers mostly through tables of inputs with exact expected results, so a new
 * edge case usually means a new table row. Times are written as ISO text: T turns it into
 * instants, and iso turns results back into text, with a marker for no result. Validity, ordering
 * and sequence tests build nodes by hand, store them in a Nodes object where they need a lookup,
 * and pass that lookup to the function along with rows that name the ids. Tests share no state, so
 * they can run in whatever order the runner picks.
 */
#include "vorna/core/valid_time.h"

#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "vorna/core/engine_node.h"

#include "vorna/base/error.h"
#include "vorna/base/text.h"

namespace vorna::core {
namespace {

// Calls the base reader by its qualified name, since the unqualified one is a function under test
// here. Text it yields nothing for throws at once, so a mistyped literal stops the test instead of
// passing as an absent time.
Timestamp T(std::string_view text) {
  auto t = ::vorna::parse_iso(text);
  if (!t) throw std::logic_error("bad test time");
  return *t;
}

// Gives an absent time a text of its own, so one string column in a table can hold both instants
// and "nothing".
std::string iso(std::optional<Timestamp> t) { return t ? format_iso(*t) : "<none>"; }

// ---- parse_iso and isoz ---------------------------------------------------------------------

TEST(ParseIsoTest, ReadsReducedAndFullForms) {
  struct Case {
    Json value;
    bool end;
    std::string expected;  // "<none>" for nothing
  };
  // The end flag moves only the reduced forms: "2024-02" ends on the 29th because 2024 is a leap
  // year, while the full date "2024-07-15" stays at midnight even with the flag set. An offset is
  // subtracted to reach UTC and can change the day: 01:00 at +02:00 on the 15th is 23:00 on the
  // 14th.
  const Case cases[] = {
      {nullptr, false, "<none>"},
      {"", true, "<none>"},
      {" \t\n", false, "<none>"},
      {"2024", false, "2024-01-01T00:00:00+00:00"},
      {"2024", true, "2024-12-31T23:59:59.999999+00:00"},
      {2024, true, "2024-12-31T23:59:59.999999+00:00"},
      {"2024-02", true, "2024-02-29T23:59:59.999999+00:00"},
      {"2023-02", true, "2023-02-28T23:59:59.999999+00:00"},
      {"2024-07", false, "2024-07-01T00:00:00+00:00"},
      {"  2024-07  ", false, "2024-07-01T00:00:00+00:00"},
      {"\u0662\u0660\u0662\u0664", true, "2024-12-31T23:59:59.999999+00:00"},  // Arabic-Indic digits
      {"0001", false, "0001-01-01T00:00:00+00:00"},
      {"2024-07-15", true, "2024-07-15T00:00:00+00:00"},
      {"2024-07-15T10:30:00Z", false, "2024-07-15T10:30:00+00:00"},
      {"2024-07-15T10:30:00+02:00", false, "2024-07-15T08:30:00+00:00"},
      {"2024-07-15T01:00:00+02:00", false, "2024-07-14T23:00:00+00:00"},
      {"2024-07-15T10:30:00", false, "2024-07-15T10:30:00+00:00"},
      {"2024-07-15 10:30:00.5", false, "2024-07-15T10:30:00.500000+00:00"},
      {"9999-12-31T23:59:59.999999", false, "9999-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) {
    // The JSON dump keeps the quotes of a string, so a failure trace tells the integer 2024 from
    // the text "2024".
    SCOPED_TRACE(json_dump(c.value) + (c.end ? " end" : ""));
    EXPECT_EQ(iso(parse_iso(c.value, c.end)), c.expected);
  }
  // The instant overload must ignore the end flag: the value comes back unchanged, not moved to
  // the end of its day.
  Timestamp given = T("2024-07-15T08:30:00Z");
  EXPECT_EQ(parse_iso(given, true), given);
}

TEST(ParseIsoTest, RefusesWithTheStrippedText) {
  // The float fails because its text "2024.0" is no year, although the integer 2024 is accepted.
  // The last two rows are well-formed but leave the calendar once moved to UTC: 00:30 at +01:00 on
  // the first day of year 1 falls in year 0, and 23:30 at -01:00 on the last day of 9999 falls in
  // year 10000.
  const std::pair<Json, std::string> cases[] = {
      {"2024-13", "not an ISO-8601 date: 2024-13"},
      {"2024-00", "not an ISO-8601 date: 2024-00"},
      {" 2024-7 ", "not an ISO-8601 date: 2024-7"},
      {"yesterday", "not an ISO-8601 date: yesterday"},
      {2024.0, "not an ISO-8601 date: 2024.0"},
      {true, "not an ISO-8601 date: True"},
      {"2024-02-30", "not an ISO-8601 date: 2024-02-30"},
      {"2024-07-15t10:30:00z", "not an ISO-8601 date: 2024-07-15t10:30:00z"},
      {"0001-01-01T00:30:00+01:00", "not an ISO-8601 date: 0001-01-01T00:30:00+01:00"},
      {"9999-12-31T23:30:00-01:00", "not an ISO-8601 date: 9999-12-31T23:30:00-01:00"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(message);
    // A try block rather than EXPECT_THROW, because the message is part of the contract. An error
    // of another type is not caught here and fails the test.
    try {
      parse_iso(value);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Year 0000 of the reduced form: the calendar's own message.
  try {
    // The reduced form matches "0000" and only the calendar step refuses it, hence a message
    // without the "not an ISO-8601 date" prefix.
    parse_iso("0000", true);
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "year 0 is out of range");
  }
}

TEST(IsozTest, WritesUtcAndReadsBack) {
  EXPECT_FALSE(isoz(std::nullopt).has_value());
  EXPECT_EQ(isoz(T("2024-07-15T10:30:00+02:00")), "2024-07-15T08:30:00+00:00");
  EXPECT_EQ(isoz(T("2024-07-15T10:30:00.000001")), "2024-07-15T10:30:00.000001+00:00");
  EXPECT_EQ(isoz(parse_iso("2024", true)), "2024-12-31T23:59:59.999999+00:00");
  EXPECT_EQ(isoz(NO_DATE), "0001-01-01T00:00:00+00:00");

  // The fixed seed makes the engine repeat the same sequence on each run. The range goes from year
  // 1 to the last microsecond of 9999, the whole span the text form can carry, so microseconds and
  // both far ends are open to the round trip.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> micros(NO_DATE.micros(), 253402300799999999LL);
  for (int i = 0; i < 2000; ++i) {
    Timestamp t = Timestamp::from_micros(micros(random));
    // ASSERT rather than EXPECT: the loop stops at the first mismatch and prints its text, instead
    // of reporting up to 2000 failures.
    ASSERT_EQ(parse_iso(*isoz(t)), t) << *isoz(t);
  }
}

TEST(EndOfTest, EndsFollowTheCalendarAndRefuseImpossibleDates) {
  // 1900 is divisible by 100 but not by 400, so its February has 28 days; 2000 is divisible by 400
  // and has 29. A plain divide-by-four rule would fail the first line.
  EXPECT_EQ(format_iso(_end_of_month(1900, 2)), "1900-02-28T23:59:59.999999+00:00");
  EXPECT_EQ(format_iso(_end_of_month(2000, 2)), "2000-02-29T23:59:59.999999+00:00");
  EXPECT_THROW(_end_of_day(2024, 4, 31), InvalidValueError);
  EXPECT_THROW(_end_of_day(2024, 13, 1), InvalidValueError);
  EXPECT_THROW(_end_of_day(2024, 1, 0), InvalidValueError);
  EXPECT_THROW(_end_of_year(10000), InvalidValueError);
}

// ---- parse_as_of --------------------------------------------------------------------------------

TEST(ParseAsOfTest, PhrasesAndTheirInstants) {
  // A phrase with no readable date is passed over, so "as of yesterday, or as of 2021" gives 2021,
  // but an impossible full date ends the search with nothing: "as of 2024-02-30" does not fall
  // back to its year. Text that is not a full date can still yield its first four digits, so
  // "2024-1-5" and "20245" both give the end of 2024.
  const std::pair<std::string, std::string> cases[] = {
      {"", "<none>"},
      {"what did we know in March 2024", "<none>"},
      {"what did we know as of March 2024", "2024-03-31T23:59:59.999999+00:00"},
      {"as at the 5th May 2023", "2023-05-05T23:59:59.999999+00:00"},
      {"as of March 5, 2024", "2024-03-05T23:59:59.999999+00:00"},
      {"as of March 5th 2024", "2024-03-05T23:59:59.999999+00:00"},
      {"as of 5 Mar. 2024", "2024-03-05T23:59:59.999999+00:00"},
      {"as of 05 march 2024", "2024-03-05T23:59:59.999999+00:00"},
      {"AS OF 2024", "2024-12-31T23:59:59.999999+00:00"},
      {"as of the 2024", "2024-12-31T23:59:59.999999+00:00"},
      {"as of Feb 2024", "2024-02-29T23:59:59.999999+00:00"},
      {"as of Feb 2023", "2023-02-28T23:59:59.999999+00:00"},
      {"as of 2024-01-31", "2024-01-31T23:59:59.999999+00:00"},
      {"as of 2024-02-30", "<none>"},
      {"as of 31 April 2024", "<none>"},
      {"as of 2024-1-5", "2024-12-31T23:59:59.999999+00:00"},
      {"as of 20245", "2024-12-31T23:59:59.999999+00:00"},
      {"as of Sept. 2024", "<none>"},
      {"as of the 5th of March 2024", "<none>"},
      {"as of: 2024", "<none>"},
      {"has of 2024", "<none>"},
      {"as of 2020, not as of 2021", "2020-12-31T23:59:59.999999+00:00"},
      {"as of yesterday, or as of 2021", "2021-12-31T23:59:59.999999+00:00"},
      {"as of 0000", "<none>"},
      {"as of September 2024", "2024-09-30T23:59:59.999999+00:00"},
      {"as\u00a0of\u2003\u0662\u0660\u0662\u0664", "2024-12-31T23:59:59.999999+00:00"},  // Unicode blanks, digits
      {"as of Augu\u017ft 2024", "<none>"},  // a long s matches "s" caselessly, yet is no month word
      {"\xff as of 2024", "2024-12-31T23:59:59.999999+00:00"},  // invalid UTF-8 never raises
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(iso(parse_as_of(text)), expected);
  }
}

// ---- Chronological questions ----------------------------------------------------------------------

TEST(IsChronologicalTest, PhrasesQuotationsAndTitleRuns) {
  // "in order" followed by the word "to" or "for" states a purpose and does not count, yet "in
  // order tomorrow" does, so the follower must be a whole word, and a comma before it breaks the
  // link. An unclosed quotation mark hides nothing. "In Order" alone still counts, while a longer
  // title such as "In Order Of Appearance" is blanked as a name before the phrases are searched.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"list my trips in order", true},
      {"what happened, in order?", true},
      {"in order to save time, what did I decide?", false},
      {"in order for the plan to work", false},
      {"In order to save time", false},
      {"in order   to save time", false},
      {"in order\nto save time", false},
      {"in order tomorrow", true},
      {"in order forward", true},
      {"sort them in order, to be safe", true},
      {"in chronological order to compare", true},
      {"in sequence to check", true},
      {"within order", false},
      {"what did I say about \u201cin order\u201d", false},
      {"what did I say about \"in order\"", false},
      {"what did I say about \u2018in order\u2019", false},
      {"what did I say about 'in order'", false},
      {"the kids' toys in order", true},
      {"what about \u201cin order", true},
      {"Did I finish Chronologically Speaking yet?", false},
      {"Chronologically, what did I do?", true},
      {"Tell me about In Order Of Appearance", false},
      {"In Order Of Appearance", false},
      {"In Chronological Order", true},
      {"In Order", true},
      {"see In Sequence", true},
      {"Order in Sequence", true},
      {"In Order to win", false},
      {"Show The Garden of Stone notes in order", true},
      {"List My Trips In Order", false},
      {"IN ORDER", true},
      {"succe\u017f\u017fively", true},  // Unicode case folding: the long s is an s
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_chronological(text), expected);
  }
}

TEST(StripNamesTest, BlanksCharacterForCharacter) {
  // A run needs at least two title-case words, and a small word such as "of" may stand inside it
  // but not open it: "the" before "Mount Everest" survives. Apostrophes within words do not open a
  // quotation, so "it's" and "O'Brien" stay while 'x' is blanked.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Did I finish Chronologically Speaking yet?", "##### finish ######################## yet?"},
      {"Show The Garden of Stone notes in order", "######################## notes in order"},
      {"the Mount Everest trip", "the ############# trip"},
      {"say \u201cin order\u201d now", "say ########## now"},
      {"Caf\u00e9 Society", "Caf\u00e9 Society"},
      {"Paris - London", "Paris - London"},
      {"Paris London", "############"},
      {"a \"qu\u00f6te \U0001F600\" b", "a ######### b"},
      {"it's 'x' and O'Brien McDonald", "it's ### and O'Brien McDonald"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::string out = strip_names(text);
    EXPECT_EQ(out, expected);
    // Lengths are compared in characters, not bytes. The quotation holding an umlaut and an emoji
    // takes 13 bytes but 9 characters, and is replaced by 9 signs.
    EXPECT_EQ(utf8_length(out), utf8_length(text));
  }
}

// ---- Validity ---------------------------------------------------------------------------------------

std::shared_ptr<MemoryNode> node(const std::string& id, std::string_view created,
                                 std::optional<std::string_view> observed = std::nullopt,
                                 std::optional<std::string_view> from = std::nullopt,
                                 std::optional<std::string_view> to = std::nullopt) {
  // Only the creation time is required; the others stay unset unless given, which is what the
  // open-bound and fallback cases depend on. The node is returned mutable so that tests can add a
  // supersession, a cluster or content afterwards.
  auto n = std::make_shared<MemoryNode>();
  n->id = id;
  n->temporal.created_at = T(created);
  if (observed) n->temporal.observed_at = T(*observed);
  if (from) n->temporal.valid_from = T(*from);
  if (to) n->temporal.valid_to = T(*to);
  return n;
}

TEST(ValidityTest, KnownAndValidAtTheirBoundaries) {
  // Created in 2023 but observed in March 2024: the observation time decides, so the node is
  // unknown one microsecond before it, although it already existed.
  auto observed = node("a", "2023-01-01T00:00:00Z", "2024-03-01T00:00:00Z");
  EXPECT_TRUE(known_at(observed.get(), T("2024-03-01T00:00:00Z")));
  EXPECT_FALSE(known_at(observed.get(), T("2024-02-29T23:59:59.999999Z")));

  auto created = node("b", "2024-01-01T00:00:00Z");
  EXPECT_TRUE(known_at(created.get(), T("2024-06-01T00:00:00Z")));
  EXPECT_EQ(_key_and_source(created.get()), std::make_pair(std::optional(T("2024-01-01T00:00:00Z")), false));

  // The window includes its start and excludes its end, so two adjoining windows never both hold
  // at the shared instant.
  auto window = node("c", "2023-01-01T00:00:00Z", "2023-05-01T00:00:00Z", "2024-01-01T00:00:00Z",
                     "2024-07-01T00:00:00Z");
  EXPECT_TRUE(valid_at(window.get(), T("2024-01-01T00:00:00Z")));
  EXPECT_TRUE(valid_at(window.get(), T("2024-06-30T23:59:59.999999Z")));
  EXPECT_FALSE(valid_at(window.get(), T("2024-07-01T00:00:00Z")));
  EXPECT_FALSE(valid_at(window.get(), T("2023-12-31T23:59:59.999999Z")));

  // The instant lies inside the open-ended window, but the node was created only in September, so
  // being known is a separate condition from the window.
  auto late = node("d", "2024-09-01T00:00:00Z", std::nullopt, "2024-01-01T00:00:00Z");
  EXPECT_FALSE(valid_at(late.get(), T("2024-06-01T00:00:00Z")));  // not yet known

  auto open = node("e", "2024-01-01T00:00:00Z");
  EXPECT_TRUE(valid_at(open.get(), T("2024-01-01T00:00:00Z")));
  EXPECT_FALSE(valid_at(open.get(), T("2023-12-31T23:59:59.999999Z")));

  // With the end before the start no instant satisfies both bounds, and the result is false rather
  // than an error.
  auto inverted = node("f", "2020-01-01T00:00:00Z", std::nullopt, "2024-07-01T00:00:00Z", "2024-01-01T00:00:00Z");
  EXPECT_FALSE(valid_at(inverted.get(), T("2024-03-01T00:00:00Z")));

  // A start stored without a zone is UTC.
  auto naive = node("g", "2023-01-01T00:00:00Z", std::nullopt, "2024-01-01 12:00");
  // 13:30 at +01:00 is 12:30 UTC, after the 12:00 start; 12:30 at +01:00 on the next line is 11:30
  // UTC, before it. Reading the start as local time would break one of the two.
  EXPECT_TRUE(valid_at(naive.get(), T("2024-01-01T13:30:00+01:00")));
  EXPECT_FALSE(valid_at(naive.get(), T("2024-01-01T12:30:00+01:00")));

  // All three times are set and differ, so the key shows the precedence: valid_from wins over
  // observed_at and created_at.
  auto both = node("h", "2024-05-01T00:00:00Z", "2024-02-01T00:00:00Z", "2020-01-01T00:00:00Z");
  EXPECT_EQ(time_key(both.get()), T("2020-01-01T00:00:00Z"));
  EXPECT_TRUE(_key_and_source(both.get()).second);
  EXPECT_EQ(time_key(nullptr), NO_DATE);
  EXPECT_FALSE(known_at(nullptr, T("2024-01-01T00:00:00Z")));
  EXPECT_FALSE(valid_at(nullptr, T("2024-01-01T00:00:00Z")));
}

// A graph stand-in: nodes by id, and the rows that name them.
struct Nodes {
  std::map<std::string, std::shared_ptr<MemoryNode>> by_id;
  // Counts every call of the lookup, including those for unknown ids, so tests can assert how
  // often a function reads nodes.
  int lookups = 0;

  // A node with an id already present replaces the earlier one. The returned reference points into
  // the stored node and stays good while the map keeps that node, which allows setting a field
  // right after adding.
  MemoryNode& add(std::shared_ptr<MemoryNode> n) {
    auto& slot = by_id[n->id];
    slot = std::move(n);
    return *slot;
  }
  RowNodeLookup lookup() {
    // The function captures this object by pointer, so the Nodes must outlive it. An unknown id
    // gives null, which is how the tests stand for a row whose node is gone.
    return [this](const std::string& id) -> std::shared_ptr<const MemoryNode> {
      ++lookups;
      auto it = by_id.find(id);
      return it == by_id.end() ? nullptr : it->second;
    };
  }
};

std::vector<Json> rows_of(std::initializer_list<std::string> ids) {
  std::vector<Json> rows;
  // The score plays no part in the ordering; it is there to show that rows are carried over whole
  // and not rebuilt from their ids.
  for (const auto& id : ids) rows.push_back(Json{{"node_id", id}, {"score", 0.5}});
  return rows;
}

std::vector<std::string> ids_of(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["node_id"]);
  return out;
}

using Ids = std::vector<std::string>;

TEST(PartitionTest, ValidRowsFirstInTheirOrder) {
  Nodes nodes;
  nodes.add(node("A", "2024-01-01T00:00:00Z"));
  nodes.add(node("C", "2024-01-01T00:00:00Z", std::nullopt, std::nullopt, "2024-02-01T00:00:00Z"));
  nodes.add(node("D", "2024-01-01T00:00:00Z"));
  const std::vector<Json> rows = rows_of({"A", "B", "C", "D"});
  // A and D have no end and are valid in March. B has no node and C ended on 1 February, so both
  // go to the second part, B still ahead of C as in the input.
  auto out = partition_by_validity(rows, nodes.lookup(), T("2024-03-01T00:00:00Z"));
  EXPECT_EQ(ids_of(out), (Ids{"A", "D", "B", "C"}));
  EXPECT_EQ(out[1]["score"], 0.5);
  EXPECT_EQ(ids_of(rows), (Ids{"A", "B", "C", "D"}));
  // Four rows and four lookups: each row's node is read once, and a missing one is not asked for
  // again. The check must stay ahead of later calls that use the same counter.
  EXPECT_EQ(nodes.lookups, 4);
  EXPECT_TRUE(partition_by_validity({}, nodes.lookup(), T("2024-03-01T00:00:00Z")).empty());
  EXPECT_THROW(partition_by_validity({Json{{"id", "A"}}}, nodes.lookup(), T("2024-03-01T00:00:00Z")), Error);
}

// ---- Chronological order ------------------------------------------------------------------------

TEST(ChronologicalOrderTest, TimeKeysWithSupersessionAsAConstraint) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, std::string>> nodes;  // id, valid_from, supersedes
    Ids rows;
    Ids expected;
  };
  // By keys alone the first case would be S, X, P; S is held until P is out, giving X, P, S. In
  // the second case S, once released, competes by its January key and so precedes X instead of
  // going to the end. A missing node sorts first through the NO_DATE key, and a predecessor that
  // is outside the rows or is the row itself holds nothing back.
  const Case cases[] = {
      {"S waits for P", {{"S", "2024-01-01", "P"}, {"X", "2024-02-01", ""}, {"P", "2024-03-01", ""}},
       {"S", "X", "P"}, {"X", "P", "S"}},
      {"S competes again once P is placed", {{"S", "2024-01-01", "P"}, {"P", "2024-02-01", ""}, {"X", "2024-03-01", ""}},
       {"X", "S", "P"}, {"P", "S", "X"}},
      {"a cycle goes last", {{"A", "2024-01-01", "B"}, {"B", "2024-02-01", "A"}, {"C", "2024-03-01", ""}},
       {"A", "B", "C"}, {"C", "A", "B"}},
      {"equal keys keep their order", {{"x", "2024-01-01", ""}, {"y", "2024-01-01", ""}, {"z", "2024-01-01", ""}},
       {"z", "x", "y"}, {"z", "x", "y"}},
      {"missing nodes first", {{"a", "2024-01-01", ""}}, {"a", "m1", "m2"}, {"m1", "m2", "a"}},
      {"a predecessor outside the rows", {{"a", "2024-02-01", "gone"}, {"b", "2024-01-01", ""}}, {"a", "b"},
       {"b", "a"}},
      {"a self link", {{"a", "2024-02-01", "a"}, {"b", "2024-01-01", ""}}, {"a", "b"}, {"b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes;
    for (const auto& [id, from, supersedes] : c.nodes) {
      // All nodes share one creation time, so the order can come only from valid_from and the
      // supersession links.
      MemoryNode& n = nodes.add(node(id, "2020-01-01T00:00:00Z", std::nullopt, from));
      if (!supersedes.empty()) n.supersedes = supersedes;
    }
    std::vector<Json> rows;
    for (const auto& id : c.rows) rows.push_back(Json{{"node_id", id}});
    EXPECT_EQ(ids_of(chronological_order(rows, nodes.lookup())), c.expected);
  }
}

TEST(ChronologicalOrderTest, ADuplicatedIdWaitsForItsLaterRow) {
  Nodes nodes;
  nodes.add(node("P", "2020-01-01T00:00:00Z", std::nullopt, "2024-02-01"));
  nodes.add(node("S", "2020-01-01T00:00:00Z", std::nullopt, "2024-01-01")).supersedes = "P";
  nodes.add(node("X", "2020-01-01T00:00:00Z", std::nullopt, "2024-03-01"));
  std::vector<Json> rows = {Json{{"node_id", "P"}, {"n", 1}}, Json{{"node_id", "S"}}, Json{{"node_id", "X"}},
                            Json{{"node_id", "P"}, {"n", 2}}};
  auto out = chronological_order(rows, nodes.lookup());
  // S has the earliest key but must wait for both rows of P. If the first P released it, its
  // January key would put it ahead of the second P, giving P, S, P, X.
  ASSERT_EQ(ids_of(out), (Ids{"P", "P", "S", "X"}));
  EXPECT_EQ(out[0]["n"], 1);
  EXPECT_EQ(out[1]["n"], 2);
}

// ---- Subject sequences --------------------------------------------------------------------------

struct SequenceCase {
  std::string name;
  // Fills a fresh, empty Nodes for each case, so nodes of one case cannot link to those of
  // another.
  std::function<void(Nodes&)> build;
  Ids rows;
  // Left empty where the case has no edges, which also covers calls without a lister.
  EdgeLister edges;
  bool expected;
};

TEST(SubjectSequenceTest, LinksAndTimeSpans) {
  // Builds b superseding a, so the link is given and only the times decide. A declared time goes
  // into valid_from and an undeclared one into created_at, which is what sets the flag returned by
  // _key_and_source.
  auto supersession = [](std::string_view a_time, bool a_declared, std::string_view b_time, bool b_declared) {
    return [=](Nodes& nodes) {
      auto a = node("a", "2020-01-01T00:00:00Z");
      auto b = node("b", "2020-01-01T00:00:00Z");
      if (a_declared) {
        a->temporal.valid_from = T(a_time);
      } else {
        a->temporal.created_at = T(a_time);
      }
      if (b_declared) {
        b->temporal.valid_from = T(b_time);
      } else {
        b->temporal.created_at = T(b_time);
      }
      b->supersedes = "a";
      nodes.add(a);
      nodes.add(b);
    };
  };
  // Builds two nodes with declared times four days apart and no supersession or cluster, so the
  // time condition holds and the outcome depends only on the edges or shared words under test.
  auto plain_pair = [](std::string_view a_content, std::string_view b_content) {
    return [=](Nodes& nodes) {
      auto a = node("a", "2024-01-01T00:00:00Z", std::nullopt, "2024-01-01T00:00:00Z");
      auto b = node("b", "2024-01-01T00:00:00Z", std::nullopt, "2024-01-05T00:00:00Z");
      a->content = std::string(a_content);
      b->content = std::string(b_content);
      nodes.add(a);
      nodes.add(b);
    };
  };
  auto edge = [](std::string relation) -> EdgeLister {
    return [relation](const std::string& id) {
      std::vector<std::pair<std::string, std::string>> out;
      // Only a reports the edge, so a link seen from one end has to be enough. The relation is
      // captured by value because the returned function outlives this call.
      if (id == "a") out.emplace_back("b", relation);
      return out;
    };
  };
  // Two declared times need only differ, and one second is enough. Undeclared ones need a full
  // day, with 24 hours counting and 23 not, since creation times close together say little about
  // when things happened. A mixed pair one hour apart fails too, so one declared time does not
  // lift the stricter demand.
  const SequenceCase cases[] = {
      {"declared keys 1 s apart", supersession("2024-01-01T00:00:00Z", true, "2024-01-01T00:00:01Z", true),
       {"a", "b"}, {}, true},
      {"equal declared keys", supersession("2024-01-01T00:00:00Z", true, "2024-01-01T00:00:00Z", true),
       {"a", "b"}, {}, false},
      {"undeclared 23 h", supersession("2024-01-01T00:00:00Z", false, "2024-01-01T23:00:00Z", false),
       {"a", "b"}, {}, false},
      {"undeclared 24 h", supersession("2024-01-01T00:00:00Z", false, "2024-01-02T00:00:00Z", false),
       {"a", "b"}, {}, true},
      {"mixed 30 h", supersession("2024-01-01T00:00:00Z", true, "2024-01-02T06:00:00Z", false), {"a", "b"}, {},
       true},
      {"mixed 1 h", supersession("2024-01-01T00:00:00Z", true, "2024-01-01T01:00:00Z", false), {"a", "b"}, {},
       false},
      {"one row", supersession("2024-01-01T00:00:00Z", true, "2024-03-01T00:00:00Z", true), {"a"}, {}, false},
      {"cluster",
       [](Nodes& nodes) {
         nodes.add(node("a", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z")).cluster_id = "c1";
         nodes.add(node("b", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z")).cluster_id = "c1";
       },
       {"a", "b"}, {}, true},
      {"empty cluster ids link nothing",
       [](Nodes& nodes) {
         // The times are those of the cluster case above, so only the empty id makes the
         // difference: two nodes without a cluster must not count as sharing one.
         nodes.add(node("a", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z")).cluster_id = "";
         nodes.add(node("b", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z")).cluster_id = "";
       },
       {"a", "b"}, {}, false},
      {"supports edge", plain_pair("x", "y"), {"a", "b"}, edge("supports"), true},
      {"temporal edge", plain_pair("x", "y"), {"a", "b"}, edge("temporal"), false},
      {"contextual_location edge", plain_pair("x", "y"), {"a", "b"}, edge("contextual_location"), false},
      {"a raising lister leaves the other links",
       [](Nodes& nodes) {
         nodes.add(node("a", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z")).cluster_id = "c1";
         nodes.add(node("b", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z")).cluster_id = "c1";
       },
       {"a", "b"}, [](const std::string&) -> std::vector<std::pair<std::string, std::string>> {
         // The error costs only the edge links of that row; the shared cluster still joins the
         // two, and the answer stays true.
         throw std::runtime_error("edge store down");
       },
       true},
      {"a structural link blocks the lexical fallback",
       [](Nodes& nodes) {
         // a and b are linked by supersession but share one instant, so their group spans no time.
         // c shares three words with a and lies eight days later, which would make a sequence by
         // wording, but words are consulted only when no other link exists.
         auto a = node("a", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z");
         a->content = "budget review meeting notes";
         nodes.add(a);
         nodes.add(node("b", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z")).supersedes = "a";
         auto c = node("c", "2024-01-01T00:00:00Z", "2024-01-09T00:00:00Z");
         c->content = "budget review meeting minutes";
         nodes.add(c);
       },
       {"a", "b", "c"}, {}, false},
      {"lexical overlap 0.25 links", plain_pair("alpha bravo charlie delta",
                                                "alpha echo foxtrot golf hotel india juliet kilo"),
       {"a", "b"}, {}, true},
      {"lexical overlap 0.2 does not", plain_pair("alpha bravo charlie delta lima",
                                                  "alpha echo foxtrot golf hotel india juliet kilo mike"),
       {"a", "b"}, {}, false},
      {"a missing node counts toward its group",
       [](Nodes& nodes) {
         // The missing node has no time of its own, yet its id still takes part in the links. The
         // group gone, b, c spans time through b and c, two months apart, and the keyless member
         // does not spoil it.
         nodes.add(node("b", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z")).supersedes = "gone";
         nodes.add(node("c", "2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z")).supersedes = "b";
       },
       {"gone", "b", "c"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes;
    c.build(nodes);
    std::vector<Json> rows;
    for (const auto& id : c.rows) rows.push_back(Json{{"node_id", id}});
    EXPECT_EQ(is_subject_sequence(rows, nodes.lookup(), c.edges), c.expected);
    // Runs the view on the same input, since its flag must agree with the plain test. When the
    // answer is no, the rows must keep their input order, not a partly sorted one.
    auto [view, ordered] = chronological_view(rows, nodes.lookup(), c.edges);
    EXPECT_EQ(ordered, c.expected);
    if (!ordered) {
      EXPECT_EQ(ids_of(view), c.rows);
    }
  }
}

TEST(SubjectSequenceTest, FewerThanTwoRowsReadNothing) {
  Nodes nodes;
  EXPECT_FALSE(is_subject_sequence({}, nodes.lookup()));
  EXPECT_FALSE(is_subject_sequence(rows_of({"a"}), nodes.lookup()));
  // Zero lookups shows that the size check comes before any node is read, which matters where a
  // lookup may page nodes in.
  EXPECT_EQ(nodes.lookups, 0);
  EXPECT_EQ(subject_edge_kinds().size(), 8u);
  // Compares addresses: each call returns the same set, so callers can hold the reference without
  // a copy.
  EXPECT_EQ(&subject_edge_kinds(), &subject_edge_kinds());
}

TEST(SubjectSequenceTest, TokensOverlapAndComponents) {
  // Text is lower-cased and split at the hyphen and apostrophe, after which the "7" and the "s"
  // are too short to keep. "The" is dropped as a common word and not for its length, since the
  // three-letter "caf" survives below.
  EXPECT_EQ(_content_tokens("The Alpha-7 project's budget, revised twice"),
            (std::set<std::string>{"alpha", "project", "budget", "revised", "twice"}));
  // The accented letter ends a token, so "caf" remains of the first word, and the two-letter "au"
  // is dropped.
  EXPECT_EQ(_content_tokens("caf\u00e9 au lait"), (std::set<std::string>{"caf", "lait"}));
  EXPECT_TRUE(_content_tokens("").empty());
  std::set<std::string> ab = {"a1x", "b2x"};
  // An empty set gives 0 instead of a division by zero.
  EXPECT_EQ(_lexical_overlap({}, ab), 0.0);
  EXPECT_EQ(_lexical_overlap(ab, ab), 1.0);
  // The shared count is divided by the size of the smaller set, here 2 of 2. In the sequence
  // cases, one shared word against a smaller set of 4 gives 0.25 and links, while 1 of 5 gives 0.2
  // and does not.
  EXPECT_EQ(_lexical_overlap(ab, {"a1x", "b2x", "c3x"}), 1.0);
  EXPECT_EQ(_components(3, {{0, 1}}), (std::map<std::size_t, std::size_t>{{0, 1}, {1, 1}, {2, 2}}));
  // The links put 0 under 1 and 2 under 3, then 1 under 3, so 0 reaches root 3 through 1. Every
  // position must report its final root, not its direct parent.
  EXPECT_EQ(_components(4, {{0, 1}, {2, 3}, {1, 3}}),
            (std::map<std::size_t, std::size_t>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  // Without a single time there is nothing to span, even when the positions are flagged as
  // declared.
  std::vector<std::optional<Timestamp>> no_keys(2);
  EXPECT_FALSE(_spans_time({0, 1}, no_keys, {true, true}));
}

}  // namespace
}  // namespace vorna::core
