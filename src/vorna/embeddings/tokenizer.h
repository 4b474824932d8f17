#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorna::embeddings {

// One encoded input of the encoder: token ids with their segment (token
// type) ids, special tokens included.
struct TokenSequence {
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> type_ids;
};

// How a model's tokenizer splits text; read from tokenizer_config.json.
struct TokenizerConfig {
  bool do_lower_case = true;
  // Unset: accents are stripped when lower-casing.
  std::optional<bool> strip_accents;
  bool tokenize_chinese_chars = true;
  std::string unk_token = "[UNK]";
  std::string cls_token = "[CLS]";
  std::string sep_token = "[SEP]";
  std::string pad_token = "[PAD]";
  int max_input_chars_per_word = 100;
  // The tokenizer's own limit on a sequence; 0 when it names none.
  std::int64_t model_max_length = 0;
};

// The BERT WordPiece tokenizer: text clean-up, splitting on white space,
// CJK characters and punctuation, optional lower-casing and accent
// stripping, then greedy longest-match WordPiece against the vocabulary.
// Special tokens are found by their text in the vocabulary.
// Thread-safety: immutable after construction; any thread may use it.
class WordPieceTokenizer {
 public:
  // `vocab` lists the tokens in id order. Throws ModelLoadError when the
  // vocabulary lacks the unknown, classifier or separator token.
  WordPieceTokenizer(std::vector<std::string> vocab, TokenizerConfig config);

  // Reads vocab.txt and, when present, tokenizer_config.json and
  // special_tokens_map.json from `dir`. Throws ModelLoadError.
  static WordPieceTokenizer load_dir(const std::filesystem::path& dir);

  // The word pieces of `text`, without special tokens. Any byte string is
  // accepted: ill-formed UTF-8 counts as U+FFFD, which is dropped.
  std::vector<std::string> tokenize(std::string_view text) const;
  std::vector<std::int32_t> tokenize_ids(std::string_view text) const;

  // [CLS] text [SEP], its pieces cut so that the whole holds at most
  // `max_length` tokens (no cut when max_length <= 0). Type ids all 0.
  TokenSequence encode(std::string_view text, int max_length) const;

  // [CLS] a [SEP] b [SEP] with type ids 0 for the first part and 1 for the
  // second; when too long, one piece at a time is dropped from the end of
  // the longer part (the second on a tie) until it fits.
  TokenSequence encode_pair(std::string_view a, std::string_view b, int max_length) const;

  std::optional<std::int32_t> token_id(std::string_view token) const;
  const std::string& token(std::int32_t id) const { return _vocab.at(static_cast<std::size_t>(id)); }
  std::size_t vocab_size() const { return _vocab.size(); }
  const TokenizerConfig& config() const { return _config; }
  std::int32_t pad_id() const { return _pad_id; }

 private:
  std::vector<std::string> _vocab;
  std::unordered_map<std::string, std::int32_t> _ids;
  TokenizerConfig _config;
  std::int32_t _unk_id = 0;
  std::int32_t _cls_id = 0;
  std::int32_t _sep_id = 0;
  std::int32_t _pad_id = 0;
  // The vocabulary as a byte trie, for a greedy longest match that walks each
  // candidate once instead of hashing every prefix: node 0 roots the tokens
  // as written (a word's first piece), node 1 the continuation tokens with
  // their "##" removed. `_trie_token[node]` is the id of the token ending
  // there, -1 for none; `_trie_edges` maps node * 256 + byte to the child.
  std::vector<std::int32_t> _trie_token;
  std::unordered_map<std::uint64_t, std::uint32_t> _trie_edges;

  void _trie_insert(std::uint32_t root, std::string_view bytes, std::int32_t id);
  void word_pieces(const std::u32string& word, std::vector<std::int32_t>& out) const;
};

}  // namespace vorna::embeddings
