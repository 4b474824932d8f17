#include "vorna/embeddings/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vorna/embeddings/encoder_test_support.h"
#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {
namespace {

using Tokens = std::vector<std::string>;

// Texts that exercise each step of the tokenizer; the reference tokenizer
// of the fixture script must agree on every one of them.
std::vector<std::string> reference_texts() {
  return {
      "Hello, world!",
      "UNwanted running",
      "Caf\u00e9 na\u00efve \u00bfva?",
      "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8",
      "",
      "   \t\n  ",
      std::string(101, 'a') + " b",
      std::string(100, 'a'),
      "the quick brown fox jumps over the lazy dog the quick brown fox jumps over the lazy dog",
      "a\u00a0b",
      "zero\u200bwidth",
      std::string("nul\0byte", 8),
      "tab\tand\nnew\r\nline",
      "\ufffdhello\ufffd",
      "\u0130stanbul",
      "hello\u0301 r\u00e9sum\u00e9",
      "emoji \U0001F600 day",
      "hello\u20ac",
      "rain\u2028day\u3000dog",
      "\u2014dash\u2014",
      "\x7f\x01tab\x1f",
      "cafe\u00adday",
      "\ue000dog",
      "\u300c\u4e2d\u6587\u300d\u3002",
      "\ufeffthe dog's query-document",
  };
}

class TokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Json texts = Json::array();
    for (const auto& t : reference_texts()) texts.push_back(t);
    _fixture = new testing::Fixture("sentence", texts);
    _tokenizer = new WordPieceTokenizer(WordPieceTokenizer::load_dir(_fixture->snapshot));
  }
  static void TearDownTestSuite() {
    delete _tokenizer;
    delete _fixture;
  }
  static testing::Fixture* _fixture;
  static WordPieceTokenizer* _tokenizer;
};

testing::Fixture* TokenizerTest::_fixture = nullptr;
WordPieceTokenizer* TokenizerTest::_tokenizer = nullptr;

TEST_F(TokenizerTest, MatchesTheReferenceTokenizerExactly) {
  const auto texts = reference_texts();
  const auto& items = _fixture->reference["items"];
  ASSERT_EQ(items.size(), texts.size());
  const int max_len = _fixture->reference["max_seq_length"].get<int>();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(json_dump(Json(texts[i])));
    EXPECT_EQ(_tokenizer->tokenize(texts[i]), items[i]["tokens"].get<Tokens>());
    EXPECT_EQ(_tokenizer->encode(texts[i], max_len).ids, items[i]["ids"].get<std::vector<std::int32_t>>());
  }
}

TEST_F(TokenizerTest, SplitsCleansAndFoldsText) {
  struct Case {
    std::string text;
    Tokens expected;
  };
  const Case cases[] = {
      {"UNwanted running", {"un", "##want", "##ed", "runn", "##ing"}},
      {"Caf\u00e9 na\u00efve \u00bfva?", {"cafe", "naive", "\u00bf", "va", "?"}},
      {"\u65e5\u672c\u8a9e", {"\u65e5", "\u672c", "\u8a9e"}},
      {"a\u00a0b", {"a", "b"}},                                          // NBSP separates
      {"zero\u200bwidth", {"zero", "##w", "##i", "##d", "##t", "##h"}},  // zero-width joins
      {std::string("nul\0byte", 8), {"nul", "##b", "##y", "##t", "##e"}},
      {"\xff\xfehello", {"hello"}},  // ill-formed UTF-8 is dropped
      {"hello\u20ac", {"[UNK]"}},    // one unmatched piece makes the word unknown
      {"\u0130stanbul", {"istanbul"}},
      {std::string(101, 'x'), {"[UNK]"}},
      {"\U0001F600 dog", {"[UNK]", "dog"}},
      {"rain\u2028day", {"rain", "day"}},
      {"\x7f\x01tab\x1f", {"tab"}},
      {"hello,world...", {"hello", ",", "world", ".", ".", "."}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json_dump(Json(c.text)));
    EXPECT_EQ(_tokenizer->tokenize(c.text), c.expected);
  }
}

TEST_F(TokenizerTest, EncodeAddsSpecialTokensFoundByTheirText) {
  // The fixture's vocabulary puts [CLS] at 23 and [SEP] at 9.
  EXPECT_EQ(_tokenizer->encode("", 24).ids, (std::vector<std::int32_t>{23, 9}));
  const auto seq = _tokenizer->encode("the quick brown fox", 4);
  ASSERT_EQ(seq.ids.size(), 4u);
  EXPECT_EQ(seq.ids.front(), 23);
  EXPECT_EQ(seq.ids[1], *_tokenizer->token_id("the"));
  EXPECT_EQ(seq.ids[2], *_tokenizer->token_id("quick"));
  EXPECT_EQ(seq.ids.back(), 9);
  EXPECT_EQ(seq.type_ids, (std::vector<std::int32_t>(4, 0)));
}

TEST_F(TokenizerTest, PairsTruncateTheLongerPartFirst) {
  struct Case {
    std::string a, b;
    int max_length;
    Tokens expected;
    std::vector<std::int32_t> types;
  };
  const Case cases[] = {
      {"the quick brown fox", "hello world", 7,
       {"[CLS]", "the", "quick", "[SEP]", "hello", "world", "[SEP]"}, {0, 0, 0, 0, 1, 1, 1}},
      {"hello world", "the quick brown fox", 8,
       {"[CLS]", "hello", "world", "[SEP]", "the", "quick", "brown", "[SEP]"}, {0, 0, 0, 0, 1, 1, 1, 1}},
      // A tie drops from the second part.
      {"the quick", "lazy dog", 6, {"[CLS]", "the", "quick", "[SEP]", "lazy", "[SEP]"}, {0, 0, 0, 0, 1, 1}},
      {"dog", "", 0, {"[CLS]", "dog", "[SEP]", "[SEP]"}, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    const auto seq = _tokenizer->encode_pair(c.a, c.b, c.max_length);
    Tokens tokens;
    for (auto id : seq.ids) tokens.push_back(_tokenizer->token(id));
    EXPECT_EQ(tokens, c.expected);
    EXPECT_EQ(seq.type_ids, c.types);
  }
}

TEST(TokenizerLoadTest, SpecialTokensComeFromTheConfigAndMustBeInTheVocabulary) {
  vorna::testing::TempDir dir;
  vorna::testing::write_file(dir / "vocab.txt", "<pad>\n<s>\n</s>\n<unk>\nhello\n");
  vorna::testing::write_file(
      dir / "tokenizer_config.json",
      R"({"do_lower_case": false, "cls_token": {"content": "<s>"}, "sep_token": "</s>", "unk_token": "<unk>",)"
      R"( "pad_token": "<pad>", "model_max_length": 1000000000000000019884624838656})");
  const auto tok = WordPieceTokenizer::load_dir(dir.path());
  EXPECT_EQ(tok.encode("hello Hello", 0).ids, (std::vector<std::int32_t>{1, 4, 3, 2}));
  EXPECT_EQ(tok.config().model_max_length, 0);  // the "no limit" sentinel

  struct Case {
    const char* vocab;
    const char* missing;
  };
  const Case cases[] = {{"<pad>\n<s>\n<unk>\n", "</s>"}, {"<pad>\n</s>\n<unk>\n", "<s>"}, {"<s>\n</s>\n", "<unk>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    vorna::testing::write_file(dir / "vocab.txt", c.vocab);
    try {
      WordPieceTokenizer::load_dir(dir.path());
      ADD_FAILURE() << "a vocabulary without " << c.missing << " was accepted";
    } catch (const ModelLoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.missing), std::string::npos) << e.what();
    }
  }
}

TEST(TokenizerLoadTest, AVocabularyWithCrlfLineEndsReadsAsWithLf) {
  vorna::testing::TempDir dir;
  vorna::testing::write_file(dir / "vocab.txt", "[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\nhello\r\n##s\r\n");
  const auto tok = WordPieceTokenizer::load_dir(dir.path());
  EXPECT_EQ(tok.vocab_size(), 6u);
  EXPECT_EQ(tok.token_id("hello"), 4);
  EXPECT_EQ(tok.tokenize("hellos"), (Tokens{"hello", "##s"}));
}

// The greedy longest match must stay cheap on a long word when a model
// raises the word length limit: a word of 20 000 letters with a vocabulary
// of short pieces. With every prefix hashed, this took minutes.
TEST(TokenizerLoadTest, ALongWordSplitsInReasonableWork) {
  vorna::testing::TempDir dir;
  vorna::testing::write_file(dir / "vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\na\n##a\n##aa\nb\n##b\n");
  vorna::testing::write_file(dir / "tokenizer_config.json", R"({"max_input_chars_per_word": 1000000})");
  const auto tok = WordPieceTokenizer::load_dir(dir.path());
  const std::string word(20000, 'a');
  const auto ids = tok.tokenize_ids(word);
  // "a" then the longest continuation, "##aa", as often as it fits.
  ASSERT_EQ(ids.size(), 1u + 19998u / 2u + 1u);
  EXPECT_EQ(tok.token(ids.front()), "a");
  EXPECT_EQ(tok.token(ids[1]), "##aa");
  EXPECT_EQ(tok.token(ids.back()), "##a");
  EXPECT_EQ(tok.tokenize(std::string(5, 'a') + "c"), (Tokens{"[UNK]"}));
  EXPECT_EQ(tok.tokenize("abab"), (Tokens{"a", "##b", "##a", "##b"}));
}

TEST(TokenizerLoadTest, AMissingVocabularyIsALoadError) {
  vorna::testing::TempDir dir;
  EXPECT_THROW(WordPieceTokenizer::load_dir(dir.path()), ModelLoadError);
  vorna::testing::write_file(dir / "vocab.txt", "[UNK]\n[CLS]\n[SEP]\n");
  vorna::testing::write_file(dir / "tokenizer_config.json", "{not json");
  EXPECT_THROW(WordPieceTokenizer::load_dir(dir.path()), ModelLoadError);
}

// The benchmarks' default-shape embedder has a vocabulary of the real
// model's size that keeps common English words whole and splits rarer ones
// into a few pieces, as a real uncased vocabulary does, so that their texts
// cost the encoder about the tokens a user's model gives them (a vocabulary
// that spells words out letter by letter costs two to three times as many).
// Our tokenizer must agree with the script's on it.
TEST(DefaultShapeFixtureTest, KeepsCommonEnglishWholeAndTokenizesAsTheReference) {
  const std::vector<std::string> english = {
      "memory 48213 about the garden, the weather and the plans for week 17 of year 2092",
      "what about topic 1 2 and theme 7 serial 9 8 7",
      "The heron nests by the old mill.",
      "When is the meeting with Sam about the parser bug? She asked me to move it to Friday afternoon.",
      "Each recall rescores its best candidates with the cross-encoder, which costs most of a recall's time.",
  };
  const std::vector<std::string> other = {"gardening unbelievably xylophone", "Caf\u00e9 na\u00efve",
                                          "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8", "emoji \U0001F600 day"};
  Json texts = Json::array();
  for (const auto& t : english) texts.push_back(t);
  for (const auto& t : other) texts.push_back(t);
  const testing::Fixture fixture("minilm", texts);
  const auto tok = WordPieceTokenizer::load_dir(fixture.snapshot);
  EXPECT_EQ(tok.vocab_size(), 30522u);

  const auto& items = fixture.reference["items"];
  ASSERT_EQ(items.size(), texts.size());
  const int max_len = fixture.reference["max_seq_length"].get<int>();
  std::size_t words = 0;
  std::size_t pieces = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string text = texts[i].get<std::string>();
    SCOPED_TRACE(json_dump(Json(text)));
    const Tokens tokens = tok.tokenize(text);
    EXPECT_EQ(tokens, items[i]["tokens"].get<Tokens>());
    EXPECT_EQ(tok.encode(text, max_len).ids, items[i]["ids"].get<std::vector<std::int32_t>>());
    if (i < english.size()) {
      words += static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1;
      pieces += tokens.size();
      EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "[UNK]"), 0);
    }
  }
  // A real uncased vocabulary gives about 1.1 to 1.3 pieces a word on such
  // text, its punctuation included.
  EXPECT_LE(static_cast<double>(pieces), 1.3 * static_cast<double>(words)) << pieces << " pieces of " << words << " words";
}

}  // namespace
}  // namespace vorna::embeddings
