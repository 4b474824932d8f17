/*
 * Runs a table of JSON texts through read_listed_fields and compares what it reads with what the
 * record's own from_dict makes of the same text. stored_map writes a real record through to_dict
 * and json_dump, and with_member extends that text at its end, so a refused case can differ from a
 * readable map in a single spot. A refused text must give no value; an accepted one must agree
 * with the record on content, confidence and domains, and is then read once more with the content
 * flag set.
 */
#include "vorna/core/listed_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/core/engine_node.h"

namespace vorna::core {
namespace {

// A stored map as a record writes it, with its content, confidence and
// domains set.
std::string stored_map(const std::string& content, double confidence, std::vector<std::string> domain) {
  // Going through a MemoryNode puts the record's other members into the text too, so the reader
  // has to pass over what it does not keep.
  MemoryNode node;
  node.id = "n1";
  node.content = content;
  node.epistemic.confidence = confidence;
  node.context.domain = std::move(domain);
  return json_dump(node.to_dict());
}

// Inserts `member` as the map's last member.
std::string with_member(std::string map, const std::string& member) {
  // Drops the closing brace and writes it again after the new member: {"a": 1} with "z": 2 becomes
  // {"a": 1, "z": 2}. The map must already have a member, or the added comma would follow the
  // opening brace. The member is pasted unchecked, which lets a case put broken JSON there.
  map.pop_back();
  return map + ", " + member + "}";
}

TEST(ListedFieldsTest, ReadsAStoredMapAsTheRecordsReaderDoesOrLeavesItToThatReader) {
  const std::string plain = stored_map("the dog barks", 0.65, {"work", "home"});
  const std::string escaped = stored_map("caf\u00e9 \"a\" \\ b\n\t\U0001F600", 1.0, {"d\u00f8main", ""});
  struct Case {
    const char* name;
    std::string text;
    bool read;  // whether the fields are read here rather than left to the record's reader
  };
  // The accepted confidences include both ends of the range, 0.0 and 1.0, while 1.5 and -0.1 are
  // refused. In the nested case the path decides, not the key's name: if the 2 under "x" were
  // taken for the confidence, the text would be refused as out of range.
  const Case cases[] = {
      {"a record's own map", plain, true},
      {"escapes, non-ASCII text and an empty domain", escaped, true},
      {"no domains", stored_map("x", 0.0, {}), true},
      {"spaces and line breaks between the tokens", " \n" + json_dump(json_parse(plain), JsonFormat{.indent = 2}) + "\n ", true},
      {"a kept key spelt with an escape",
       R"({"content": "c", "epistemic": {"conf\u0069dence": 0.5}, "context": {"domain": ["a"]}})", true},
      {"fields nested deeper elsewhere are not the kept ones",
       R"({"content": "c", "x": {"epistemic": {"confidence": 2}}, "epistemic": {"confidence": 0.5, "y": [[{"domain": 1}]]}, "context": {"domain": []}})",
       true},
      {"an integer confidence", R"({"content": "c", "epistemic": {"confidence": 1}, "context": {"domain": []}})", true},
      {"the context given twice", with_member(plain, R"("context": {"domain": ["kept"]})"), false},
      {"the content given twice", with_member(plain, R"("content": "other")"), false},
      {"the confidence given twice", R"({"content": "c", "epistemic": {"confidence": 0.5, "confidence": 0.7}, "context": {"domain": []}})", false},
      {"no confidence", R"({"content": "c", "epistemic": {}, "context": {"domain": []}})", false},
      {"no context", R"({"content": "c", "epistemic": {"confidence": 0.5}})", false},
      {"no content", R"({"epistemic": {"confidence": 0.5}, "context": {"domain": []}})", false},
      {"a confidence past 1", R"({"content": "c", "epistemic": {"confidence": 1.5}, "context": {"domain": []}})", false},
      {"a confidence below 0", R"({"content": "c", "epistemic": {"confidence": -0.1}, "context": {"domain": []}})", false},
      {"a confidence that is no number", R"({"content": "c", "epistemic": {"confidence": NaN}, "context": {"domain": []}})", false},
      {"a confidence as text", R"({"content": "c", "epistemic": {"confidence": "0.5"}, "context": {"domain": []}})", false},
      {"a confidence as a truth value", R"({"content": "c", "epistemic": {"confidence": true}, "context": {"domain": []}})", false},
      {"a number as JSON does not write it", R"({"content": "c", "epistemic": {"confidence": 0.}, "context": {"domain": []}})", false},
      {"a domain that is not text", R"({"content": "c", "epistemic": {"confidence": 0.5}, "context": {"domain": ["a", 1]}})", false},
      {"domains as one text", R"({"content": "c", "epistemic": {"confidence": 0.5}, "context": {"domain": "a"}})", false},
      {"content that is not text", R"({"content": 5, "epistemic": {"confidence": 0.5}, "context": {"domain": []}})", false},
      {"the epistemic part not an object", R"({"content": "c", "epistemic": [0.5], "context": {"domain": []}})", false},
      {"cut short", plain.substr(0, plain.size() - 1), false},
      {"cut inside a text", plain.substr(0, 40), false},
      {"bytes after the map", plain + " x", false},
      {"a second map after it", plain + "{}", false},
      {"a member without its value", with_member(plain, R"("z": )"), false},
      {"a member without its colon", with_member(plain, R"("z" 1)"), false},
      {"a trailing comma", with_member(plain, R"("z": [1, 2,])"), false},
      {"brackets that do not match", with_member(plain, R"("z": [1, 2})"), false},
      {"a raw line break inside a text", with_member(plain, "\"z\": \"a\nb\""), false},
      {"a list at the top", "[" + plain + "]", false},
      {"nothing", "", false},
      {"nesting past the reader's depth", with_member(plain, "\"z\": " + std::string(600, '[') + std::string(600, ']')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ListedFields> fields = read_listed_fields(c.text);
    // ASSERT ends the whole test at the first mismatch, so later cases do not run after one fails.
    ASSERT_EQ(fields.has_value(), c.read) << c.text;
    // Refused texts stop here, as some of them are not JSON that json_parse could take.
    if (!fields) continue;
    // What the record's own reader makes of the same map.
    const auto record = get_node_class().from_dict(json_parse(c.text), ReadOptions{.lenient = true});
    EXPECT_EQ(fields->content, record->content);
    // The doubles are compared exactly: both readers must turn the same digits, such as 0.65, into
    // the same value.
    EXPECT_EQ(fields->confidence, record->epistemic.confidence);
    EXPECT_EQ(fields->domain, record->context.domain);
    // A store that keeps the content beside the map reads the rest alone.
    const std::optional<ListedFields> beside = read_listed_fields(c.text, true);
    ASSERT_TRUE(beside.has_value());
    // The text does hold a content here, yet it must stay out of the result.
    EXPECT_EQ(beside->content, "");
    EXPECT_EQ(beside->domain, record->context.domain);
  }
  // Without its content, a map is read when the content is kept beside it.
  EXPECT_TRUE(read_listed_fields(R"({"epistemic": {"confidence": 0.5}, "context": {"domain": []}})", true));
  // Same text as above with the flag off: the missing content alone now makes the reader refuse
  // it.
  EXPECT_FALSE(read_listed_fields(R"({"epistemic": {"confidence": 0.5}, "context": {"domain": []}})", false));
}

}  // namespace
}  // namespace vorna::core
