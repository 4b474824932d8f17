/*
 * Runs the switch, which carries memory records from another system into a MemoryWriter, against
 * in-memory writers, and compares what they were asked to do with what the report says. The
 * writers build on RecordingWriter, which logs calls as strings and hands out node ids; the ones
 * derived from it add retraction in one write or answers about memories held already. The rule
 * tests call the helpers directly, while the run tests pass records through switch_ and read the
 * call log, the SwitchReport and the progress steps. Node ids come from a counter inside the
 * writer, so expected ids depend on the order of the writes, and a run that starts from n1 needs a
 * fresh writer.
 */
#include "vorna/interchange/switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/interrupt.h"

namespace vorna::interchange {
namespace {

using ::testing::ElementsAre;

// The supersedes argument names the older record: record("2", "v2", "1") is a revision that
// replaces record 1. The fixed source system turns up again in the expected context lines, retract
// reasons and failure texts, so changing it breaks those strings.
MemoryRecord record(const std::string& id, const std::string& text, std::optional<std::string> supersedes = {}) {
  MemoryRecord r;
  r.record_id = id;
  r.text = text;
  r.source_system = "mem0";
  r.supersedes = std::move(supersedes);
  return r;
}

// Marks the deletion through the event name. The other way a record can be marked, the deleted
// flag, is set by hand in SkipReasonsInOrder.
MemoryRecord deleted(MemoryRecord r) {
  r.event = "delete";
  return r;
}

// Records every call; ids "n1", "n2", ... unless told otherwise.
class RecordingWriter : public MemoryWriter {
 public:
  // One string per call in call order. An entry is added before the call throws or refuses, so
  // failed attempts are in the log as well.
  std::vector<std::string> calls;
  std::set<std::string> fail_remember;       // contents whose remember throws
  // Giving two contents the same id imitates a store that merges them into one memory.
  std::map<std::string, std::string> ids;    // content -> node id to answer
  bool supersede_answer = true;
  bool supersede_throws = false;
  bool retract_answer = true;
  bool retract_throws = false;

  // The order of the steps decides the numbering: a call that throws or finds its content in ids
  // leaves the counter alone. The next plain content therefore gets the number right after the
  // last plain one.
  std::string remember(const std::string& content, const std::string& context) override {
    calls.push_back("remember " + content + " | " + context);
    if (fail_remember.count(content) > 0) throw StateError("remember: content is empty");
    if (auto it = ids.find(content); it != ids.end()) return it->second;
    return "n" + std::to_string(++_next);
  }
  bool supersede(const std::string& predecessor_id, const std::string& successor_id) override {
    calls.push_back("supersede " + predecessor_id + " " + successor_id);
    // A throw and a false answer are two separate ways for a link to fail, and the report words
    // them differently.
    if (supersede_throws) throw StateError("link lost");
    return supersede_answer;
  }
  bool retract(const std::string& node_id, const std::string& reason) override {
    calls.push_back("retract " + node_id + " | " + reason);
    if (retract_throws) throw StateError("gone away");
    return retract_answer;
  }

 private:
  int _next = 0;
};

std::vector<std::string> remembered_contents(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    // The prefix with its space is 9 characters long, so "remember v1 | ..." has its separator at
    // 11 and yields 11 - 9 = 2 characters, "v1". The space also keeps "remember_retracted" entries
    // out. A content that itself held " | " would be cut short there.
    if (call.rfind("remember ", 0) == 0) out.push_back(call.substr(9, call.find(" | ") - 9));
  }
  return out;
}

// A deletion reaches back along supersedes links: deleting the newest revision deletes the memory
// it revised, and so on to the oldest. It does not reach forward to a later revision.
TEST(SwitchRulesTest, DeletionsFollowTheFirstRecordOfEachIdBack) {
  struct Case {
    std::string name;
    std::vector<MemoryRecord> records;
    std::set<std::string> gone;
  };
  // In "chain", c is deleted, c replaces b and b replaces a, so all three go while x stays. In
  // "loop", a and b name each other, so the walk has to stop at an id it has already taken. An id
  // that no record carries, such as "zz", is not put in the result.
  const std::vector<Case> cases = {
      {"chain", {record("a", "v1"), record("b", "v2", "a"), deleted(record("c", "", "b")), record("x", "kept")},
       {"a", "b", "c"}},
      {"no carry forward", {deleted(record("a", "")), record("b", "v2", "a")}, {"a"}},
      {"predecessor outside the input", {deleted(record("c", "", "zz"))}, {"c"}},
      {"loop", {deleted(record("a", "", "b")), record("b", "x", "a")}, {"a", "b"}},
      // Two records with id "b": only the first one's link is followed.
      {"duplicate ids",
       {record("a", "1"), record("q", "2"), record("b", "3", "a"), record("b", "4", "q"), deleted(record("c", "", "b"))},
       {"a", "b", "c"}},
      // The deleting record itself is the one taken, so its own link counts.
      {"duplicate deleted later",
       {record("p", "1"), record("b", "2"), deleted(record("b", "", "p"))},
       {"b", "p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_deletions(c.records), c.gone);
  }
}

// The second argument says whether deleted records are wanted, and the third holds the ids that
// effective_deletions would give. The records are built to match several reasons at once, so the
// answers show which reason wins.
TEST(SwitchRulesTest, SkipReasonsInOrder) {
  std::set<std::string> gone = {"gone"};
  MemoryRecord absent = deleted(record("gone", ""));
  absent.metadata["content_absent"] = true;
  MemoryRecord in_gone = record("gone", "text");
  MemoryRecord blank = record("b", " \t\n");
  // This text is blank by Unicode spaces alone; a trim that knew just the ASCII ones would let it
  // through as a memory.
  MemoryRecord unicode_blank = record("u", "\xC2\xA0\xE2\x80\x83");  // NBSP and EM SPACE
  MemoryRecord deleted_blank = record("d", "");
  deleted_blank.deleted = true;
  MemoryRecord gone_blank = record("gone", " ");
  // Asking for deleted records does not bring this one in, although it is marked deleted: a
  // missing text is tested ahead of that choice.
  EXPECT_EQ(_should_skip(absent, true, gone), "content_absent");
  EXPECT_EQ(_should_skip(in_gone, false, gone), "deleted");
  EXPECT_EQ(_should_skip(in_gone, true, gone), std::nullopt);
  EXPECT_EQ(_should_skip(blank, false, gone), "empty");
  EXPECT_EQ(_should_skip(unicode_blank, false, gone), "empty");
  // A record that is itself marked deleted may have no text, since a placeholder is stored for it.
  // The same blank text on an unmarked record is a reason to skip, as gone_blank shows.
  EXPECT_EQ(_should_skip(deleted_blank, true, gone), std::nullopt);
  // Without a set of deleted ids, the record's own mark is enough.
  EXPECT_EQ(_should_skip(deleted_blank, false), "deleted");
  EXPECT_EQ(_should_skip(gone_blank, true, gone), "empty");  // in gone only through its successor
  EXPECT_EQ(_should_skip(record("ok", "text"), false, gone), std::nullopt);
}

TEST(SwitchRulesTest, ContextLineNamesTheSource) {
  MemoryRecord r = record("42", "x");
  EXPECT_EQ(_context_line(r), "imported_from=mem0 source_id=42");
  r.created_at = "2024-01-01 10:00";
  // An empty time is treated like a missing one, so no source_updated_at appears in the line
  // below. The created time goes in as it stands, with its space and without quotes.
  r.updated_at = "";
  r.actor = "alice";
  EXPECT_EQ(_context_line(r), "imported_from=mem0 source_id=42 source_created_at=2024-01-01 10:00 source_actor=alice");
}

TEST(SwitchRunTest, ChainAddUpdateDeleteWithAndWithoutDeleted) {
  const std::vector<MemoryRecord> chain = {record("1", "v1"), record("2", "v2", "1"), deleted(record("3", "", "2"))};
  RecordingWriter plain;
  SwitchReport skipped = switch_(chain, plain);
  EXPECT_TRUE(plain.calls.empty());
  // Record 3 alone carries the mark, but it replaces 2 and 2 replaces 1, so all three are left out
  // and the writer is not called once.
  EXPECT_EQ(skipped.skipped_deleted, 3);
  EXPECT_TRUE(skipped.ok());

  RecordingWriter writer;
  SwitchReport report = switch_(chain, writer, true);
  const std::string reason = "the source system (mem0) marked this memory deleted; imported with --include-deleted";
  // A writer that cannot store a memory retracted has each retracted in
  // the step that stores it, and again once a link has made it history.
  EXPECT_THAT(writer.calls,
              ElementsAre("remember v1 | imported_from=mem0 source_id=1", "retract n1 | " + reason,
                          "remember v2 | imported_from=mem0 source_id=2", "retract n2 | " + reason,
                          "remember [deleted in mem0] the source recorded that memory 3 was deleted and did not keep "
                          "its text | imported_from=mem0 source_id=3",
                          "retract n3 | " + reason, "supersede n1 n2", "retract n1 | " + reason, "supersede n2 n3",
                          "retract n2 | " + reason));
  // Record 3 counts as imported although it has no text, because its placeholder was stored.
  EXPECT_EQ(report.imported, 3);
  EXPECT_EQ(report.superseded, 2);
  // The log holds five retract calls, for n1, n2, n3, n1 and n2. The report counts memories, not
  // calls, so the answer is 3.
  EXPECT_EQ(report.retracted, 3);
  EXPECT_EQ(report.lines(),
            (std::vector<std::string>{"read       : 3 records from mem0", "imported   : 3 memories",
                                      "superseded : 2 revisions carried across",
                                      "retracted  : 3 memories the source marked deleted"}));
}

// Stores what the source deleted retracted in one write, as both of the
// system's writers do.
class RetractingWriter : public RecordingWriter {
 public:
  std::set<std::string> active;  // contents held current: remember_retracted names them
  // Clearing the flag here keeps an answer about an earlier write from being taken for this one.
  std::string remember(const std::string& content, const std::string& context) override {
    _held = false;
    return RecordingWriter::remember(content, context);
  }
  // Goes through remember for the id and the log entry. The flag has to be set after that call,
  // since remember clears it.
  std::string remember_retracted(const std::string& content, const std::string& context) override {
    const std::string id = remember(content, context);
    _held = active.count(content) > 0;
    // Swaps the 8 characters of "remember" at the start of the entry just logged for the longer
    // verb, leaving the content and context as they were.
    calls.back().replace(0, 8, "remember_retracted");
    return id;
  }
  bool last_remember_was_held() const override { return _held; }
  // Text that was found as a current memory was not stored retracted by the write, so the answer
  // is false and the switch has to retract it in a call of its own.
  bool last_remember_retracted() const override { return !_held; }

 private:
  bool _held = false;
};

TEST(SwitchRunTest, ADeletedRecordIsStoredRetractedInTheWriteThatStoresIt) {
  const std::vector<MemoryRecord> chain = {record("1", "v1"), record("2", "v2", "1"), deleted(record("3", "gone")),
                                           record("4", "kept")};
  const std::string reason = "the source system (mem0) marked this memory deleted; imported with --include-deleted";
  RetractingWriter writer;
  writer.ids = {{"gone", "g"}};
  writer.active = {"gone"};  // the store holds that text as a current memory
  // "gone" lands on the current memory g, which is why "retract g" follows its write at once. The
  // one link, from n1 to n2, waits until all four records are stored.
  SwitchReport report = switch_(chain, writer, true);
  EXPECT_THAT(writer.calls,
              ElementsAre("remember v1 | imported_from=mem0 source_id=1", "remember v2 | imported_from=mem0 source_id=2",
                          "remember_retracted gone | imported_from=mem0 source_id=3", "retract g | " + reason,
                          "remember kept | imported_from=mem0 source_id=4", "supersede n1 n2"));
  // v1, v2 and "kept" are new. "gone" was in the store before, so it counts as already held and
  // not as imported.
  EXPECT_EQ(report.imported, 3);
  EXPECT_EQ(report.already_held, 1);
  EXPECT_EQ(report.retracted, 1);

  // A chain the source deleted: each memory is retracted from its first
  // write, and again after the link that made it history; counted once.
  const std::vector<MemoryRecord> deleted_chain = {record("1", "v1"), record("2", "v2", "1"),
                                                   deleted(record("3", "", "2"))};
  // The same chain costs the plain RecordingWriter ten calls and this writer seven: the three
  // retracts that followed the writes fall away, and the two after the links remain.
  RetractingWriter chain_writer;
  SwitchReport chain_report = switch_(deleted_chain, chain_writer, true);
  EXPECT_THAT(chain_writer.calls,
              ElementsAre("remember_retracted v1 | imported_from=mem0 source_id=1",
                          "remember_retracted v2 | imported_from=mem0 source_id=2",
                          "remember_retracted [deleted in mem0] the source recorded that memory 3 was deleted and did "
                          "not keep its text | imported_from=mem0 source_id=3",
                          "supersede n1 n2", "retract n1 | " + reason, "supersede n2 n3", "retract n2 | " + reason));
  EXPECT_EQ(chain_report.imported, 3);
  EXPECT_EQ(chain_report.superseded, 2);
  EXPECT_EQ(chain_report.retracted, 3);
}

// A store whose memories are held in other states than current.
class ElsewiseHeldWriter : public RetractingWriter {
 public:
  // Keyed by content. The flag in HeldMemory is true for a memory held retracted and false for one
  // held as superseded history.
  std::map<std::string, HeldMemory> held;
  // When set, this is the reason why held memories cannot be looked up, and the report quotes it
  // in its note.
  std::optional<std::string> cannot_tell;
  std::vector<std::string> expected;
  // The switch announces the contents it is about to look up, which lets a writer collect its
  // answers in one pass, as WireWriter does. This one just keeps the list for the test to compare.
  void expect_contents(const std::vector<std::string>& contents) override { expected = contents; }
  std::optional<HeldMemory> find_held(const std::string& content) override {
    auto it = held.find(content);
    return it == held.end() ? std::nullopt : std::optional<HeldMemory>(it->second);
  }
  std::optional<std::string> cannot_tell_held() const override { return cannot_tell; }
};

TEST(SwitchRunTest, AMemoryHeldRetractedOrSupersededIsHeldAndKeepsItsState) {
  const std::vector<MemoryRecord> records = {record("1", "Alice likes green tea"),
                                             record("2", "Bob lives in Bergen"), record("3", "Carol sings"),
                                             deleted(record("4", "Dave left")), deleted(record("5", "Erin moved"))};
  const std::string reason = "the source system (mem0) marked this memory deleted; imported with --include-deleted";
  ElsewiseHeldWriter writer;
  writer.held = {{"Bob lives in Bergen", {"bob", true}},      // the user retracted it
                 {"Carol sings", {"carol", false}},           // the user superseded it
                 {"Dave left", {"dave", true}},               // an earlier run stored it retracted
                 {"Erin moved", {"erin", false}}};            // history: retracted now, as the source deleted it
  // Alice is the one memory not held, so hers is the one write. Bob and Carol keep the state they
  // have in the store, and Dave is retracted already. Erin is held as history, so the source's
  // deletion still has to be applied to her memory.
  SwitchReport report = switch_(records, writer, true);
  EXPECT_THAT(writer.expected, ElementsAre("Alice likes green tea", "Bob lives in Bergen", "Carol sings", "Dave left",
                                           "Erin moved"));
  EXPECT_THAT(writer.calls, ElementsAre("remember Alice likes green tea | imported_from=mem0 source_id=1",
                                        "retract erin | " + reason));
  EXPECT_EQ(report.imported, 1);
  EXPECT_EQ(report.already_held, 4);
  // Erin's memory counts twice, among the four already held and as the one retracted. Dave's adds
  // nothing here, because this run did not change it.
  EXPECT_EQ(report.retracted, 1);
  EXPECT_THAT(report.lines(), ::testing::Contains(::testing::HasSubstr("so none was stored twice")));

  // A writer that cannot tell: the deleted records stay out, the others are
  // remembered, and the report says what was and was not checked.
  ElsewiseHeldWriter blind;
  blind.cannot_tell = "the daemon cannot list them";
  SwitchReport unchecked = switch_(records, blind, true);
  EXPECT_THAT(remembered_contents(blind.calls),
              ElementsAre("Alice likes green tea", "Bob lives in Bergen", "Carol sings"));
  // Dave and Erin. With held memories out of reach, storing them could add a second copy of
  // something an earlier run brought in.
  EXPECT_EQ(unchecked.skipped_unchecked, 2);
  EXPECT_EQ(unchecked.imported, 3);
  const std::vector<std::string> lines = unchecked.lines();
  // The report may claim that nothing was stored twice only after a look-up that could have found
  // it.
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::HasSubstr("stored twice"))));
  EXPECT_EQ(lines.back(),
            "note       : the daemon cannot list them, so 2 record(s) the source marks deleted were not brought in "
            "(whether they are held already could not be checked), and the records were checked against its current "
            "memories only: one it holds retracted or superseded may have been stored again as current. Run the "
            "switch again once the daemon can list them.");
}

TEST(SwitchRunTest, CapEdgesAndDeletionsBeyondTheCap) {
  std::vector<MemoryRecord> records = {record("1", "a"), record("2", "b"), deleted(record("3", "", "1"))};
  // The three caps cover the input exactly, one record short of it, and nothing at all. The
  // deleting record comes last, so a cap of 2 cuts it off.
  for (std::int64_t cap : {3, 2, 0}) {
    SCOPED_TRACE(cap);
    RecordingWriter writer;
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    SwitchReport report = switch_(records, writer, false, cap, [&](const SwitchStep& s) {
      // Steps with no links done belong to the pass over the records; later steps count links and
      // are left out here.
      if (s.links_done == 0) seen.emplace_back(s.records_done, s.records_total);
    });
    // The count covers the whole input, whatever the cap let through.
    EXPECT_EQ(report.records_read, 3);
    EXPECT_EQ(report.cap_binding, cap < 3);
    // Skipped records report a step too, so with a cap of 3 there are three steps although one
    // memory is stored.
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), cap);
    if (!seen.empty()) {
      // The total shown as progress is the capped number: with a cap of 2 the last step is (2, 2),
      // not (2, 3).
      EXPECT_EQ(seen.back(), std::make_pair(cap, cap));
    }
    // Record 1 is deleted by record 3 even when 3 lies beyond the cap.
    EXPECT_EQ(report.imported, cap >= 2 ? 1 : 0);
    // With a cap of 3, records 1 and 3 are skipped. With 2, just record 1 is, since 3 is not
    // processed even though its deletion still counts. With 0, nothing is processed, so nothing is
    // skipped.
    EXPECT_EQ(report.skipped_deleted, cap == 0 ? 0 : cap == 2 ? 1 : 2);
    if (cap < 3) {
      EXPECT_EQ(report.lines().back(),
                "note       : the record cap bound this run, so it is INCOMPLETE. Raise --max-records and run again.");
    }
  }
}

TEST(SwitchRunTest, LinksAndFailuresAreCountedApart) {
  std::vector<MemoryRecord> records = {
      record("s", "successor first", "p"),  // linked all the same
      record("p", "predecessor"),
      record("u", "orphan", "missing"),     // unresolved
      record("e", "  "),                    // skipped empty
      record("f", "after empty", "e"),      // predecessor skipped: unresolved
      record("self", "self", "self"),       // names itself: nothing
      record("x", "boom"),                  // remember fails
      record("y", "after boom", "x"),       // unresolved
      record("d1", "dup"),
      record("d2", "dup again", "d1"),      // same node id: nothing
      record("k", "same id first"),
      record("k", "same id later"),
      record("m", "links to k", "k"),
  };
  RecordingWriter writer;
  writer.fail_remember = {"boom"};
  // Both texts land on one node, so the link from d2 to d1 would tie a memory to itself. It is
  // dropped without being counted as a failure or as unresolved.
  writer.ids = {{"dup", "same"}, {"dup again", "same"}};
  std::int64_t progress_calls = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> link_steps;  // (done, of) of the link pass
  SwitchReport report = switch_(records, writer, false, DEFAULT_MAX_RECORDS, [&](const SwitchStep& s) {
    if (s.links_done == 0) {
      ++progress_calls;
    } else {
      link_steps.emplace_back(s.links_done, s.links_total);
    }
  });
  // All 13 records report a step, including the empty one and the one whose write fails.
  EXPECT_EQ(progress_calls, static_cast<std::int64_t>(records.size()));
  // The link pass counts the links it makes, not the records naming one.
  EXPECT_THAT(link_steps, ElementsAre(std::make_pair(1, 2), std::make_pair(2, 2)));
  // 13 records less the empty "e" and the failing "x". "dup again" is among the 11 although it got
  // the node id of "dup", as this writer does not report it as held.
  EXPECT_EQ(report.imported, 11);
  EXPECT_EQ(report.skipped_empty, 1);
  // "u" names a record that is not in the input, "f" one that was skipped, and "y" one whose write
  // failed. In all three cases there is no node id to link to.
  EXPECT_EQ(report.unresolved_predecessors, 3);
  EXPECT_EQ(report.superseded, 2);
  // The failure names the source system and record id, followed by the writer's own message. The
  // records after it are still processed.
  EXPECT_THAT(report.failures, ElementsAre("import mem0:x: remember: content is empty"));
  std::vector<std::string> links;
  for (const auto& call : writer.calls) {
    if (call.rfind("supersede", 0) == 0) links.push_back(call);
  }
  // "s" landed as n1, "p" as n2; "k" landed twice and the later id is used.
  EXPECT_THAT(links, ElementsAre("supersede n2 n1", "supersede n8 n9"));
  EXPECT_FALSE(report.ok());
  // The read, imported and superseded lines come first, then the one for the empty record, which
  // puts this note at index 4.
  EXPECT_EQ(report.lines()[4],
            "note       : 3 revision link(s) name a memory this file does not contain, so the chain starts mid-way. "
            "The export is partial, not wrong.");
}

// A store an earlier run wrote: its current memories by content, and the
// revisions below each memory by (content, successor id).
class HeldStoreWriter : public RecordingWriter {
 public:
  std::map<std::string, std::string> current;
  // The successor's id is part of the key because the same text can be an older revision of more
  // than one memory.
  std::map<std::pair<std::string, std::string>, std::string> revisions;

  std::optional<std::string> find_current(const std::string& content) override {
    auto it = current.find(content);
    return it == current.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Finds a revision only when the caller already knows the id of the memory that replaced it, so
  // a chain has to be walked from its newest end.
  std::optional<HeldMemory> find_revision(const std::string& content, const std::string& successor_id) override {
    auto it = revisions.find({content, successor_id});
    return it == revisions.end() ? std::nullopt : std::optional<HeldMemory>(HeldMemory{it->second, false});
  }
};

TEST(SwitchRunTest, HeldRevisionsAreFoundDownALongChainAndALoopEndsTheSearch) {
  // One memory revised 100,000 times, every revision held as an earlier run
  // linked it: found down the chain without a deeper call per revision.
  const int revisions = 100000;
  std::vector<MemoryRecord> records;
  HeldStoreWriter writer;
  for (int i = 0; i < revisions; ++i) {
    const std::string text = "revision number " + std::to_string(i);
    records.push_back(record(std::to_string(i), text, i == 0 ? std::nullopt : std::optional(std::to_string(i - 1))));
    // Puts text i under m(i+1): "revision number 5" is found as m5 only by asking for it below m6.
    // The newest revision has nothing above it and is entered as current after the loop.
    if (i + 1 < revisions) writer.revisions[{text, "m" + std::to_string(i + 1)}] = "m" + std::to_string(i);
  }
  writer.current["revision number " + std::to_string(revisions - 1)] = "m" + std::to_string(revisions - 1);
  // The newest text must be answered with the id that find_current gives, as the revision below it
  // is looked up under that id.
  writer.ids["revision number " + std::to_string(revisions - 1)] = "m" + std::to_string(revisions - 1);
  // Two records naming each other: neither is held, and the search ends.
  records.push_back(record("a", "loop side a", "b"));
  records.push_back(record("b", "loop side b", "a"));

  // The cap is raised to the size of the input, 100,002 records, so that it cannot bind here.
  SwitchReport report = switch_(records, writer, false, static_cast<std::int64_t>(records.size()));
  EXPECT_TRUE(report.ok());
  // The current revision is remembered (this writer never says it held it).
  EXPECT_EQ(report.imported, 3);
  EXPECT_EQ(report.already_held, revisions - 1);
  EXPECT_EQ(report.superseded, 2);                // the loop's two links; the held ones are not made again
  std::vector<std::string> remembered;
  for (const auto& call : writer.calls) {
    if (call.rfind("remember", 0) == 0) remembered.push_back(call.substr(9, call.find(" | ") - 9));
  }
  EXPECT_THAT(remembered, ElementsAre("revision number " + std::to_string(revisions - 1), "loop side a", "loop side b"));
}

// A writer that cannot look memories up by content, as the wire writer.
class NoLookUpWriter : public HeldStoreWriter {
 public:
  // A false answer changes the order of the writes. With no look-up by content, the newest
  // memory's id is known only once it has been remembered, and the older ones are found from that
  // id.
  bool looks_up_content() const override { return false; }
};

TEST(SwitchRunTest, WithoutALookUpEachRevisionComesAfterWhatSupersedesIt) {
  const std::vector<MemoryRecord> records = {record("1", "v1"), record("2", "v2", "1"), record("x", "lone"),
                                             record("3", "v3", "2"), record("a", "loop a", "b"),
                                             record("b", "loop b", "a")};
  NoLookUpWriter fresh;
  std::vector<std::int64_t> done;
  SwitchReport first = switch_(records, fresh, false, DEFAULT_MAX_RECORDS,
                               [&](const SwitchStep& s) {
                                 if (s.links_done == 0) done.push_back(s.records_done);
                               });
  // v3 is written ahead of v2, and v2 ahead of v1, the reverse of their input order. Two records
  // that name each other have no such order, so one side of the loop simply goes first.
  EXPECT_THAT(remembered_contents(fresh.calls), ElementsAre("lone", "v3", "loop b", "v2", "loop a", "v1"));
  // Progress counts the records done and does not give their places in the input, so it rises by
  // one although the writes are reordered.
  EXPECT_THAT(done, ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(first.imported, 6);
  // Two links for the v1 to v3 chain and one in each direction for the loop.
  EXPECT_EQ(first.superseded, 4);

  // Run again over what the first run left: the current memory is held, and
  // each revision is found below the memory its successor landed on.
  NoLookUpWriter again;
  again.ids = {{"v3", "m3"}};
  // Remembering v3 answers m3, below m3 the text v2 is found as m2, and below m2 the text v1 is
  // found as m1. Both older revisions are thus known without being written.
  again.revisions = {{{"v2", "m3"}, "m2"}, {{"v1", "m2"}, "m1"}};
  SwitchReport second = switch_(records, again);
  EXPECT_THAT(remembered_contents(again.calls), ElementsAre("lone", "v3", "loop b", "loop a"));
  EXPECT_EQ(second.already_held, 2);
  EXPECT_EQ(second.superseded, 2);  // the loop's links; the held ones are not made again
}

TEST(SwitchRunTest, RefusalsAndErrorsOfTheLaterPasses) {
  const std::vector<MemoryRecord> records = {record("1", "a"), record("2", "b", "1"), deleted(record("3", "c"))};
  struct Case {
    std::string name;
    bool supersede_answer, supersede_throws, retract_answer, retract_throws;
    std::vector<std::string> failures;
    std::int64_t superseded, retracted;
  };
  // A refused link is a failure, but a retract answered with false is not: the writers in
  // writers.cc give that answer for a memory that was retracted before, among other cases. It is
  // just left out of the count. Link failures name the record ids, while a retract failure names
  // the node id.
  const Case cases[] = {
      {"all fine", true, false, true, false, {}, 1, 1},
      {"supersede refused", false, false, true, false, {"supersede 1 -> 2 refused by the engine"}, 0, 1},
      {"supersede throws", true, true, true, false, {"supersede 1 -> 2: link lost"}, 0, 1},
      {"retract refused", true, false, false, false, {}, 1, 0},
      {"retract throws", true, false, true, true, {"retract n3: gone away"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter writer;
    writer.supersede_answer = c.supersede_answer;
    writer.supersede_throws = c.supersede_throws;
    writer.retract_answer = c.retract_answer;
    writer.retract_throws = c.retract_throws;
    // Deleted records are asked for, since without them record 3 would be skipped and the retract
    // answers would go untested.
    SwitchReport report = switch_(records, writer, true);
    EXPECT_EQ(report.failures, c.failures);
    EXPECT_EQ(report.superseded, c.superseded);
    EXPECT_EQ(report.retracted, c.retracted);
    EXPECT_EQ(report.ok(), c.failures.empty());
  }
}

TEST(SwitchRunTest, AProgressErrorOrAnInterruptEndsTheRun) {
  const std::vector<MemoryRecord> records = {record("1", "a"), record("2", "b", "1"), record("3", "c")};
  RecordingWriter writer;
  // An error from the progress callback leaves switch_ as it is, instead of being recorded as a
  // failure of the record it was raised after.
  EXPECT_THROW(switch_(records, writer, false, DEFAULT_MAX_RECORDS,
                       [](const SwitchStep& s) {
                         if (s.records_done == 2 && s.links_done == 0) throw StateError("stop");
                       }),
               StateError);
  // The step for a record comes after its write, so when step 2 throws two writes have been made.
  EXPECT_EQ(writer.calls.size(), 2u);  // the first two remembered, no links made

  // An interrupt raised inside a write is no ordinary failure either.
  class InterruptedWriter : public RecordingWriter {
    // The same call throwing StateError would be noted as a failure and the run would go on, so
    // the switch has to let this type through ahead of its general handling.
    std::string remember(const std::string&, const std::string&) override { throw InterruptedError(2); }
  } interrupted;
  EXPECT_THROW(switch_(records, interrupted), InterruptedError);

  // One asked for while the links are made ends the run before the next.
  const std::vector<MemoryRecord> chains = {record("1", "a"), record("2", "b", "1"), record("3", "c"),
                                            record("4", "d", "3")};
  class AskedToStop : public RecordingWriter {
    bool supersede(const std::string& predecessor_id, const std::string& successor_id) override {
      // This only asks for the stop. The link in progress is finished and logged, and the run ends
      // when the switch next checks, which is why one supersede call is expected rather than none.
      request_interrupt(2);
      return RecordingWriter::supersede(predecessor_id, successor_id);
    }
  } linking;
  EXPECT_THROW(switch_(chains, linking), InterruptedError);
  // The request belongs neither to this writer nor to this run, so if it were left standing it
  // could end the switch_ calls of later tests.
  reset_interrupt_for_testing();
  EXPECT_EQ(std::count_if(linking.calls.begin(), linking.calls.end(),
                          [](const std::string& call) { return call.starts_with("supersede"); }),
            1);
}

TEST(SwitchReportTest, LinesShowOnlyWhatHappened) {
  // With no source system set, the first line falls back to "the source".
  SwitchReport report;
  EXPECT_EQ(report.lines(), (std::vector<std::string>{"read       : 0 records from the source",
                                                      "imported   : 0 memories",
                                                      "superseded : 0 revisions carried across"}));
  RecordingWriter writer;
  // With no records there is no step to report, and the report reads the same as an untouched one.
  SwitchReport empty = switch_({}, writer, false, DEFAULT_MAX_RECORDS, [](const SwitchStep&) {
    ADD_FAILURE() << "progress on an empty input";
  });
  EXPECT_EQ(empty.lines(), report.lines());
  EXPECT_FALSE(empty.cap_binding);

  // The fields are set by hand to check the wording on its own. The read count is left at 0, so
  // the first line still says 0 records.
  report.source_system = "letta";
  report.skipped_deleted = 1;
  report.skipped_content_absent = 2;
  report.skipped_empty = 3;
  report.cap_binding = true;
  auto lines = report.lines();
  // An assert rather than an expect, because the indexes below would run past the end of a shorter
  // list.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "read       : 0 records from letta");
  EXPECT_EQ(lines[3],
            "not imported: 1 the source marks deleted -- your deletion there is honoured here. Use --include-deleted "
            "to bring them in retracted instead.");
  EXPECT_EQ(lines[4], "not imported: 2 the source listed without their text (a summary is not the memory).");
  EXPECT_EQ(lines[5], "not imported: 3 empty records.");
  EXPECT_EQ(lines[6], "note       : the record cap bound this run, so it is INCOMPLETE. Raise --max-records and run again.");
  // Skipped records and a cap that bound the run do not make the report a failed one.
  EXPECT_TRUE(report.ok());
}

}  // namespace
}  // namespace vorna::interchange
