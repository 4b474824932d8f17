/*
 * Runs normalize_assistant_turn and mark_tool_result_error over tables of JSON texts. For most
 * turn tests check_cases parses the content, normalizes it and compares the dump with that of an
 * expected turn built by turn(). Contents that must be refused have their own loop, which expects
 * TurnShapeError. Block wraps a parsed map as a FieldObject, so the overload for provider objects
 * can be fed the same fields as the one for plain JSON.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/json.h"
#include "vorna/llm/protocol.h"

namespace vorna::llm {
namespace {

Json parse(std::string_view text) { return json_parse(text); }

// The keys are set in the same order as the code under test sets them, because dumps are compared
// and a map is written in the order it was filled.
Json turn(std::string_view text_json, std::string_view calls_json) {
  Json out = Json::object();
  out["text"] = parse(text_json);
  out["tool_calls"] = parse(calls_json);
  return out;
}

// The expected values are JSON too, so a text needs its own quotes inside the raw string. This
// lets a case expect a "text" that is no text at all, as one OpenAI case does with a list.
struct TurnCase {
  const char* name;
  const char* content;  // JSON
  const char* text;     // JSON of the expected "text"
  const char* calls;    // JSON of the expected "tool_calls"
};

void check_cases(const std::vector<TurnCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got = normalize_assistant_turn(parse(c.content));
    // Comparing dumps shows both sides as readable JSON when a case fails.
    EXPECT_EQ(json_dump(got), json_dump(turn(c.text, c.calls)));
  }
}

// These values return before any block is looked at. A text passes through unchanged, null becomes
// the empty text, and the rest take their compact JSON form, so 42 gives "42". An empty list has
// no head to choose a shape by and ends up as the two characters [].
TEST(NormalizeTurnTest, ValuesThatAreNoVendorShape) {
  check_cases({
      {"text", R"("hello")", R"("hello")", "[]"},
      {"empty text", R"("")", R"("")", "[]"},
      {"null", "null", R"("")", "[]"},
      {"number", "42", R"("42")", "[]"},
      {"float", "1.5", R"("1.5")", "[]"},
      {"boolean", "true", R"("true")", "[]"},
      {"empty list", "[]", R"("[]")", "[]"},
  });
}

// The OpenAI marker is tested before the Gemini one, and a marker holding false or 0 counts as
// missing. Only the first element is asked: if it is marked, the rest is not read, so even the
// stray 5 does no harm. A marked map further back is just a block without a type and adds nothing.
TEST(NormalizeTurnTest, MarkersChooseTheShape) {
  check_cases({
      {"both markers: OpenAI", R"({"__openai__": true, "__gemini__": true, "content": "o", "parts": [{"text": "g"}]})",
       R"("o")", "[]"},
      {"OpenAI false, Gemini true", R"({"__openai__": false, "__gemini__": true, "content": "o", "parts": [{"text": "g"}]})",
       R"("g")", "[]"},
      {"unset markers count as absent", R"({"__openai__": 0, "__gemini__": "", "type": "text", "text": "a"})", R"("a")",
       "[]"},
      {"lone map without markers is one block", R"({"type": "text", "text": "A"})", R"("A")", "[]"},
      {"unmarked message without a type", R"({"role": "assistant", "content": "x"})", R"("")", "[]"},
      {"marked head: later elements are not read",
       R"([{"__openai__": 1, "content": "head"}, {"type": "text", "text": "later"}, 5])", R"("head")", "[]"},
      {"marked map not first is an ignored block",
       R"([{"type": "text", "text": "first"}, {"__openai__": true, "content": "x"}])", R"("first")", "[]"},
  });
}

// Pieces are joined by one newline, so the texts around a tool call become "A\nB". A bare empty
// text is still a piece, which is why "a", "", "b" gives two newlines in a row, while a text block
// with an unset text adds none. An id of 0 is unset and turns into an empty text, but the input
// [1] is set and stays, although it is no map.
TEST(NormalizeTurnTest, AnthropicBlocks) {
  check_cases({
      {"thinking, text, tool use, redacted, text",
       R"([{"type": "thinking", "thinking": "hmm"}, {"type": "text", "text": "A"},
           {"type": "tool_use", "id": "I", "name": "N", "input": {"q": 1}},
           {"type": "redacted_thinking", "data": "x"}, {"type": "text", "text": "B"}])",
       R"("A\nB")", R"([{"id": "I", "name": "N", "input": {"q": 1}}])"},
      {"tool use without id and name, null input", R"([{"type": "tool_use", "input": null}])", R"("")",
       R"([{"id": "", "name": "", "input": {}}])"},
      {"tool use with unset id and a set non-map input", R"([{"type": "tool_use", "id": 0, "name": "N", "input": [1]}])",
       R"("")", R"([{"id": "", "name": "N", "input": [1]}])"},
      {"bare texts, an empty one included", R"(["a", "", "b"])", R"("a\n\nb")", "[]"},
      {"text blocks with unset text add no piece",
       R"([{"type": "text", "text": ""}, {"type": "text", "text": null}, {"type": "text"}, "z"])", R"("z")", "[]"},
      {"a set non-text text is shown in its text form", R"([{"type": "text", "text": {"k": [1, 2]}}])",
       R"("{\"k\": [1, 2]}")", "[]"},
      {"other types and maps without a type are ignored",
       R"([{"type": "image", "text": "no"}, {"text": "no"}, {"type": 5}, 3, null, "kept"])", R"("kept")", "[]"},
      {"only thinking", R"([{"type": "thinking"}, {"type": "redacted_thinking"}])", R"("")", "[]"},
  });
}

// Arguments given as a text are parsed. If that fails, the raw text is kept under
// "__unparsed_arguments__"; if it gives something other than a map, such as 7 or [1, 2], the input
// becomes an empty map and the value is dropped. Arguments that are already a map pass through. A
// missing id becomes an empty text but a present null stays null, unlike in Anthropic blocks,
// where both become empty.
TEST(NormalizeTurnTest, OpenAIMessages) {
  check_cases({
      {"content and two calls, one with broken arguments",
       R"({"__openai__": true, "content": "C", "tool_calls": [
           {"id": "I1", "type": "function", "function": {"name": "N1", "arguments": "{\"city\": \"Oslo\"}"}},
           {"id": "I2", "function": {"name": "N2", "arguments": "{\"city\": \"Os"}}]})",
       R"("C")",
       R"([{"id": "I1", "name": "N1", "input": {"city": "Oslo"}},
           {"id": "I2", "name": "N2", "input": {"__unparsed_arguments__": "{\"city\": \"Os"}}])"},
      {"arguments of other kinds",
       R"({"__openai__": true, "tool_calls": [
           {"id": "a", "function": {"name": "f", "arguments": ""}},
           {"id": "b", "function": {"name": "f", "arguments": "[1, 2]"}},
           {"id": "c", "function": {"name": "f", "arguments": "7"}},
           {"id": "d", "function": {"name": "f", "arguments": "null"}},
           {"id": "e", "function": {"name": "f", "arguments": {"m": true}}},
           {"id": "f", "function": {"name": "f"}},
           {"id": "g"}]})",
       R"("")",
       R"([{"id": "a", "name": "f", "input": {"__unparsed_arguments__": ""}},
           {"id": "b", "name": "f", "input": {}}, {"id": "c", "name": "f", "input": {}},
           {"id": "d", "name": "f", "input": {}}, {"id": "e", "name": "f", "input": {"m": true}},
           {"id": "f", "name": "f", "input": {}}, {"id": "g", "name": "", "input": {}}])"},
      {"null content, a present null id, an empty entry",
       R"({"__openai__": true, "content": null, "tool_calls": [{"id": null, "function": {"name": null}}, {}]})", R"("")",
       R"([{"id": null, "name": null, "input": {}}, {"id": "", "name": "", "input": {}}])"},
      {"absent tool calls; a set non-text content stands as it is", R"({"__openai__": true, "content": [{"type": "text"}]})",
       R"([{"type": "text"}])", "[]"},
  });
}

// "call_id_map" runs from identifier to name and is searched the other way round. K1 and K2 both
// list N, so the first wins and both calls to N get K1. Q is not listed and serves as its own
// identifier. One part may give both a piece and a call, and a part that is no map is skipped.
TEST(NormalizeTurnTest, GeminiTurns) {
  check_cases({
      {"identifiers from the first listing of each name",
       R"({"__gemini__": true, "call_id_map": {"K1": "N", "K2": "N", "K3": "P"}, "parts": [
           {"text": "A"}, {"function_call": {"name": "N", "args": {"x": 1}}},
           {"text": "B", "function_call": {"name": "N"}}, "bare", {"function_call": {"name": "Q"}}]})",
       R"("A\nB")",
       R"([{"id": "K1", "name": "N", "input": {"x": 1}}, {"id": "K1", "name": "N", "input": {}},
           {"id": "Q", "name": "Q", "input": {}}])"},
      {"a call without a name", R"({"__gemini__": true, "parts": [{"function_call": {"args": {"a": 1}}}]})", R"("")",
       R"([{"id": "", "name": "", "input": {"a": 1}}])"},
      {"an identifier for the empty name", R"({"__gemini__": true, "call_id_map": {"E": ""}, "parts": [{"function_call": {}}]})",
       R"("")", R"([{"id": "E", "name": "", "input": {}}])"},
      {"absent parts", R"({"__gemini__": true, "call_id_map": {"K": "N"}})", R"("")", "[]"},
      {"a function_call that is no map adds nothing", R"({"__gemini__": true, "parts": [{"text": "t", "function_call": "f"}]})",
       R"("t")", "[]"},
      {"parts given as a text walk into no maps", R"({"__gemini__": true, "parts": "abc"})", R"("")", "[]"},
  });
}

// The wrong values are all set, since unset ones are skipped without an error: "tool_calls": null
// would pass, but [null] is a non-empty list, so its entry is reached and refused. "parts": 3
// fails here, while a text in the same place gives an empty turn.
TEST(NormalizeTurnTest, WrongKindsInsideAShapeFail) {
  for (const char* content : {
           R"({"__openai__": true, "tool_calls": [null]})",
           R"({"__openai__": true, "tool_calls": ["x"]})",
           R"({"__openai__": true, "tool_calls": 5})",
           R"({"__openai__": true, "tool_calls": "ab"})",
           R"({"__openai__": true, "tool_calls": [{"function": "f"}]})",
           R"({"__gemini__": true, "call_id_map": [1]})",
           R"({"__gemini__": true, "call_id_map": {"K": [1]}})",
           R"({"__gemini__": true, "parts": 3})",
           R"({"__gemini__": true, "parts": [{"function_call": {"name": {"n": 1}}}]})",
       }) {
    SCOPED_TRACE(content);
    EXPECT_THROW(normalize_assistant_turn(parse(content)), TurnShapeError);
  }
}

// A vendor client's block object, its fields held in a map.
class Block : public FieldObject {
 public:
  explicit Block(Json fields) : _fields(std::move(fields)) {}
  std::optional<Json> field(std::string_view name) const override {
    auto it = _fields.find(std::string(name));
    // Only a missing key gives nullopt; a present null is returned as a JSON null. The reader puts
    // its fallback in for the first case alone, just as it does for a plain map.
    if (it == _fields.end()) return std::nullopt;
    return *it;
  }

 private:
  Json _fields;
};

std::shared_ptr<const FieldObject> block(std::string_view fields) { return std::make_shared<Block>(parse(fields)); }

TEST(NormalizeTurnTest, ProviderObjectsReadAsTheirMaps) {
  // The vector has to outlive the call, because the blocks are read through plain pointers into
  // it. The last entry shows that JSON values and provider objects may be mixed in one turn.
  const std::vector<TurnBlock> objects = {
      block(R"({"type": "thinking", "thinking": "hmm"})"),
      block(R"({"type": "text", "text": "A"})"),
      block(R"({"type": "tool_use", "id": "I", "name": "N", "input": {"q": 1}})"),
      block(R"({"type": "redacted_thinking"})"),
      block(R"({"type": "text", "text": "B"})"),
      block(R"({"text": "no type"})"),
      Json("bare"),
  };
  EXPECT_EQ(json_dump(normalize_assistant_turn(objects)),
            json_dump(turn(R"("A\nB\nbare")", R"([{"id": "I", "name": "N", "input": {"q": 1}}])")));

  // A provider object first is a block, never a marked message.
  const std::vector<TurnBlock> object_first = {block(R"({"__openai__": true, "type": "text", "text": "t"})")};
  // Markers are looked up only when the first entry holds a JSON value, so this object's
  // "__openai__" field is never asked for and its text block is read as usual.
  EXPECT_EQ(normalize_assistant_turn(object_first)["text"], "t");
  // A marked map first is read as its vendor's message.
  const std::vector<TurnBlock> marked_first = {parse(R"({"__gemini__": true, "parts": [{"text": "g"}]})"),
                                               block(R"({"type": "text", "text": "x"})")};
  EXPECT_EQ(normalize_assistant_turn(marked_first)["text"], "g");
  // An empty vector gives the same "[]" as an empty JSON list, so both overloads agree.
  EXPECT_EQ(normalize_assistant_turn(std::vector<TurnBlock>{})["text"], "[]");
}

// The prefix is added only to errors that do not start with it already, so marking a result twice
// changes nothing. It is never removed, even when the result is no error.
TEST(MarkToolResultErrorTest, PrefixesFailedResultsOnce) {
  struct Case {
    const char* name;
    // The literals below convert to JSON values: nullptr becomes a JSON null, whose text is empty,
    // so the marked result is the prefix alone with its blank.
    Json content;
    bool is_error;
    std::string expected;
  };
  const Case cases[] = {
      {"error", "disk full", true, "[TOOL ERROR] disk full"},
      {"already marked", "[TOOL ERROR] disk full", true, "[TOOL ERROR] disk full"},
      {"not an error", "fine", false, "fine"},
      {"not an error keeps a prefix", "[TOOL ERROR] old", false, "[TOOL ERROR] old"},
      {"prefix without its blank", "[TOOL ERROR]x", true, "[TOOL ERROR] [TOOL ERROR]x"},
      {"other case", "[tool error] x", true, "[TOOL ERROR] [tool error] x"},
      {"list of blocks, error", parse(R"([{"type": "text", "text": "a"}])"), true,
       R"([TOOL ERROR] [{"type": "text", "text": "a"}])"},
      {"list of blocks", parse(R"([{"type": "text", "text": "a"}])"), false, R"([{"type": "text", "text": "a"}])"},
      {"null", nullptr, true, "[TOOL ERROR] "},
      {"number", 3, false, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mark_tool_result_error(c.content, c.is_error), c.expected);
  }
  // Twelve characters up to the bracket plus the closing blank. The blank is part of the match,
  // which is why "[TOOL ERROR]x" counts as unmarked and gets a second prefix.
  EXPECT_EQ(TOOL_ERROR_PREFIX.size(), 13u);
}

}  // namespace
}  // namespace vorna::llm
