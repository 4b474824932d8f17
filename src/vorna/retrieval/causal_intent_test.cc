/*
 * Runs a table of queries through classify and checks the intent, the exact matched phrase and
 * whether a pattern number was given. Most rows stand at an edge of a pattern: word boundaries,
 * whitespace kinds, singular and plural forms, the length limit of a gap, invalid UTF-8. After the
 * table, two numbers are pinned by value and is_directional is checked for its three inputs.
 */
#include "vorna/retrieval/causal_intent.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vorna::retrieval {
namespace {

TEST(CausalIntentTest, ClassifiesByListOrder) {
  // The two subjects sit on either side of the `.{1,80}?` gap in the first downstream pattern: 80
  // characters still match, while 81 leave the query NEUTRAL.
  const std::string subject80(80, 'x');
  const std::string subject81(81, 'x');
  struct Case {
    std::string query;
    CausalIntent intent;
    std::optional<std::string> phrase;
  };
  // Upstream is tried before downstream, so "effects of the root cause" gives UPSTREAM with "root
  // cause", although "effects of" stands earlier in the text.
  const Case cases[] = {
      {"", CausalIntent::NEUTRAL, std::nullopt},
      {" \t\n", CausalIntent::NEUTRAL, std::nullopt},
      {"WHAT CAUSED the outage?", CausalIntent::UPSTREAM, "WHAT CAUSED"},
      {"what   caused it", CausalIntent::UPSTREAM, "what   caused"},
      {"what\ncaused it", CausalIntent::UPSTREAM, "what\ncaused"},
      {"what\xc2\xa0" "caused it", CausalIntent::UPSTREAM, "what\xc2\xa0" "caused"},  // no-break space
      {"because of the rain", CausalIntent::NEUTRAL, std::nullopt},
      {"somewhat caused", CausalIntent::NEUTRAL, std::nullopt},
      {"reasons for the delay", CausalIntent::NEUTRAL, std::nullopt},
      {"Somewhat odd: what caused it?", CausalIntent::UPSTREAM, "what caused"},
      {"consequences of", CausalIntent::DOWNSTREAM, "consequences of"},
      {"effect of", CausalIntent::DOWNSTREAM, "effect of"},
      {"results from", CausalIntent::DOWNSTREAM, "results from"},
      {"impacts of", CausalIntent::NEUTRAL, std::nullopt},
      {"outcomes of", CausalIntent::NEUTRAL, std::nullopt},
      {"causes of", CausalIntent::UPSTREAM, "causes of"},
      {"What causes inflation?", CausalIntent::NEUTRAL, std::nullopt},
      {"Why do birds migrate?", CausalIntent::NEUTRAL, std::nullopt},
      {"Why did the build fail?", CausalIntent::UPSTREAM, "Why did"},
      {"What are the effects of the root cause?", CausalIntent::UPSTREAM, "root cause"},
      {"the source of the cause of the leak", CausalIntent::UPSTREAM, "cause of"},
      {"what does heat cause and trigger", CausalIntent::DOWNSTREAM, "what does heat cause"},
      {"What does stress lead to?", CausalIntent::DOWNSTREAM, "What does stress lead"},
      {"What does the new policy produce", CausalIntent::DOWNSTREAM, "What does the new policy produce"},
      {"what does " + subject80 + " cause", CausalIntent::DOWNSTREAM, "what does " + subject80 + " cause"},
      {"what does " + subject81 + " cause", CausalIntent::NEUTRAL, std::nullopt},
      {"what does heat\nwaves cause", CausalIntent::NEUTRAL, std::nullopt},
      {"follow-on from the meeting", CausalIntent::DOWNSTREAM, "follow-on from"},
      {"it lead to what", CausalIntent::DOWNSTREAM, "lead to what"},
      {"What follows if we stop", CausalIntent::DOWNSTREAM, "What follows if"},
      {"\xff\xfe what caused", CausalIntent::UPSTREAM, "what caused"},  // invalid UTF-8 still classified
  };
  for (const auto& c : cases) {
    // The expectations don't stop the loop, so the trace is what ties a failure to its query.
    SCOPED_TRACE(c.query);
    const CausalIntentMatch m = classify(c.query);
    EXPECT_EQ(m.intent, c.intent);
    EXPECT_EQ(m.matched_phrase, c.phrase);
    EXPECT_EQ(m.pattern_number == 0, c.intent == CausalIntent::NEUTRAL);
  }
  // "source of" comes first in the text, but "cause of" is pattern 4 and "source of" pattern 10,
  // so list order decides. Inserting or moving a pattern shifts these numbers.
  EXPECT_EQ(classify("the source of the cause of the leak").pattern_number, 4);
  EXPECT_EQ(classify("What follows if we stop").pattern_number, 9);
  EXPECT_TRUE(is_directional(CausalIntent::UPSTREAM));
  EXPECT_TRUE(is_directional(CausalIntent::DOWNSTREAM));
  EXPECT_FALSE(is_directional(CausalIntent::NEUTRAL));
}

}  // namespace
}  // namespace vorna::retrieval
