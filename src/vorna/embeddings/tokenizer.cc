/*
 * Turns text into the integer ids a WordPiece encoder model takes as input. `load_dir` reads a
 * model directory's settings and vocabulary and hands them to the constructor, which builds a
 * token-to-id map and a byte trie. `tokenize_ids` then cleans the text, splits it into words and
 * punctuation, and passes each piece to `word_pieces`, which looks it up in the trie. `encode` and
 * `encode_pair` shorten the result and add the classifier and separator ids. Tokenizing is const
 * and only reads what the constructor built.
 */
#include "vorna/embeddings/tokenizer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "vorna/base/text.h"
#include "vorna/embeddings/model_files.h"
#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {

namespace {

// Every "other" category (Cc, Cf, Cn, Co, Cs) except the three control
// characters that count as white space. The model's vocabulary was built
// with all of them removed, so keeping unassigned or private-use code points
// would feed the encoder [UNK]s it never saw in training.
bool is_control(char32_t c) {
  // ICU files these three under control characters, so they must leave before the switch.
  // Otherwise `tokenize_ids` would delete them and "a\nb" would become the single word "ab".
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

bool is_whitespace(char32_t c) {
  if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r') return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The ASCII ranges come first because they include characters such as "$", "+" and "^", which
// Unicode classes as symbols. Symbols outside ASCII, such as the euro sign, stay inside their
// word.
bool is_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) {
    return true;
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// The CJK Unified Ideograph blocks (not kana or hangul, which are written
// with spaces and split as words).
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_ascii(const std::u32string& word) {
  return std::all_of(word.begin(), word.end(), [](char32_t c) { return c < 0x80; });
}

// Expects decomposed input: a precomposed "é" is one letter and would pass unchanged, while "e"
// plus U+0301 loses the mark. Nothing is recomposed afterwards.
std::u32string drop_nonspacing_marks(const std::u32string& decomposed) {
  std::u32string out;
  out.reserve(decomposed.size());
  for (char32_t c : decomposed) {
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out.push_back(c);
  }
  return out;
}

std::u32string strip_accents(const std::u32string& word) {
  if (is_ascii(word)) return word;
  return drop_nonspacing_marks(utf8_decode(unicode_nfd(utf8_encode(word))));
}

std::u32string lower(const std::u32string& word) {
  if (is_ascii(word)) {
    std::u32string out = word;
    for (auto& c : out) {
      if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    }
    return out;
  }
  return utf8_decode(unicode_lower(utf8_encode(word)));
}

// A token value in tokenizer_config.json is either its text or an object
// holding it under "content".
std::optional<std::string> token_text(const ModelJson& config, const char* key) {
  const Json* v = config.member(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_object()) return ModelJson(*v, config.file(), fmt::format("\"{}\"", key)).text("content");
  return config.text(key);
}

// Overwrites only the names this JSON holds, so earlier values survive a missing key. When two
// files are applied in turn, the later one wins.
void apply_token_names(const ModelJson& json, TokenizerConfig& config) {
  if (auto t = token_text(json, "unk_token")) config.unk_token = *t;
  if (auto t = token_text(json, "cls_token")) config.cls_token = *t;
  if (auto t = token_text(json, "sep_token")) config.sep_token = *t;
  if (auto t = token_text(json, "pad_token")) config.pad_token = *t;
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, TokenizerConfig config)
    : _vocab(std::move(vocab)), _config(std::move(config)) {
  _ids.reserve(_vocab.size());
  for (std::size_t i = 0; i < _vocab.size(); ++i) {
    // A token listed twice maps to its later line, as the reference loader does.
    _ids[_vocab[i]] = static_cast<std::int32_t>(i);
  }
  // Nodes 0 and 1 are the two roots: 0 for pieces that start a word, 1 for "##" continuations
  // stored without their prefix. An entry of -1 means no token ends at that node. Both must exist
  // before the first insert, which numbers new nodes by the size of this vector.
  _trie_token.assign(2, -1);
  for (std::size_t i = 0; i < _vocab.size(); ++i) {
    const std::string_view token = _vocab[i];
    const auto id = static_cast<std::int32_t>(i);
    _trie_insert(0, token, id);
    if (token.starts_with("##")) _trie_insert(1, token.substr(2), id);
  }
  auto required = [&](const std::string& token, const char* role) {
    auto id = token_id(token);
    if (!id) throw ModelLoadError(fmt::format("the vocabulary has no {} token '{}'", role, token));
    return *id;
  };
  // These three ids are written into results, so a vocabulary lacking one of them is refused. A
  // missing padding token falls back to id 0 instead.
  _unk_id = required(_config.unk_token, "unknown");
  _cls_id = required(_config.cls_token, "classifier");
  _sep_id = required(_config.sep_token, "separator");
  _pad_id = token_id(_config.pad_token).value_or(0);
  // `word_pieces` casts the limit to an unsigned type, so a negative value would act as no limit,
  // and zero would turn every word into the unknown token.
  if (_config.max_input_chars_per_word <= 0) _config.max_input_chars_per_word = 100;
}

WordPieceTokenizer WordPieceTokenizer::load_dir(const std::filesystem::path& dir) {
  TokenizerConfig config;
  const auto config_path = dir / "tokenizer_config.json";
  if (std::filesystem::exists(config_path)) {
    const ModelJson json = ModelJson::read(config_path);
    if (auto v = json.flag("do_lower_case")) config.do_lower_case = *v;
    if (auto v = json.flag("strip_accents")) config.strip_accents = *v;
    if (auto v = json.flag("tokenize_chinese_chars")) config.tokenize_chinese_chars = *v;
    if (auto v = json.integer("max_input_chars_per_word")) {
      // Out of int's range reads as no usable limit: the default applies.
      config.max_input_chars_per_word = *v > 0 && *v <= std::numeric_limits<int>::max() ? static_cast<int>(*v) : 0;
    }
    // Tokenizers without a limit of their own state a huge sentinel.
    if (auto v = json.number("model_max_length"); v && *v > 0 && *v < 1e9) {
      config.model_max_length = static_cast<std::int64_t>(*v);
    }
    apply_token_names(json, config);
  }
  const auto special_path = dir / "special_tokens_map.json";
  // Read after tokenizer_config.json, so its token names take precedence.
  if (std::filesystem::exists(special_path)) apply_token_names(ModelJson::read(special_path), config);

  const std::string text = read_model_file(dir / "vocab.txt");
  std::vector<std::string> vocab;
  std::size_t start = 0;
  // Ids are line positions, so a blank line must still take one: "a\r\n\nb" gives "a", "" and "b"
  // with ids 0, 1 and 2. A newline at the very end adds no entry.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Lines may end in CRLF, as a file saved on Windows does.
    const std::size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
    vocab.emplace_back(text, start, stop - start);
    start = end + 1;
  }
  if (vocab.empty()) throw ModelLoadError(fmt::format("{}: the vocabulary is empty", (dir / "vocab.txt").string()));
  try {
    return WordPieceTokenizer(std::move(vocab), std::move(config));
  } catch (const ModelLoadError& e) {
    // The constructor doesn't know which file the vocabulary came from, so the path is added here.
    throw ModelLoadError(fmt::format("{}: {}", (dir / "vocab.txt").string(), e.what()));
  }
}

std::optional<std::int32_t> WordPieceTokenizer::token_id(std::string_view token) const {
  auto it = _ids.find(std::string(token));
  if (it == _ids.end()) return std::nullopt;
  return it->second;
}

void WordPieceTokenizer::_trie_insert(std::uint32_t root, std::string_view bytes, std::int32_t id) {
  std::uint32_t node = root;
  for (char c : bytes) {
    // Packs parent node and byte into one unique key: node 3 and "a" (97) give 3 * 256 + 97 = 865.
    // Without the unsigned cast, bytes from 0x80 up could be negative and run into another node's
    // keys.
    const std::uint64_t key = std::uint64_t{node} * 256 + static_cast<unsigned char>(c);
    // A new edge points at the next free index, and the push_back below creates that entry, so the
    // two must stay together. In a fresh trie, inserting "ab" at root 0 creates nodes 2 and 3 and
    // puts the id on node 3.
    auto [it, added] = _trie_edges.try_emplace(key, static_cast<std::uint32_t>(_trie_token.size()));
    if (added) _trie_token.push_back(-1);
    node = it->second;
  }
  // An empty token never matches a piece; a later line of the same token wins.
  if (node != root) _trie_token[node] = id;
}

void WordPieceTokenizer::word_pieces(const std::u32string& word, std::vector<std::int32_t>& out) const {
  // The limit counts code points, not UTF-8 bytes.
  if (word.size() > static_cast<std::size_t>(_config.max_input_chars_per_word)) {
    out.push_back(_unk_id);
    return;
  }
  // A piece ends only where a code point ends.
  std::string utf8;
  // Indexed by byte offset: a lone two-byte "é" gives true, false, true. A vocabulary entry that
  // stops in the middle of a character therefore can't match.
  std::vector<bool> boundary(1, true);
  for (char32_t c : word) {
    utf8_append(utf8, c);
    boundary.resize(utf8.size() + 1, false);
    boundary[utf8.size()] = true;
  }

  // Greedy longest match: from each piece's start, one walk down the trie
  // finds the longest token, so a word of n bytes costs at most n^2 steps
  // with no substring copied.
  const std::size_t first = out.size();
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::uint32_t node = begin == 0 ? 0 : 1;
    std::size_t best_end = 0;
    std::int32_t best_id = -1;
    for (std::size_t p = begin; p < utf8.size(); ++p) {
      const std::uint64_t key = std::uint64_t{node} * 256 + static_cast<unsigned char>(utf8[p]);
      auto it = _trie_edges.find(key);
      if (it == _trie_edges.end()) break;
      node = it->second;
      // Remembers the longest match so far while the walk goes on. With "token", "##iz", "##izer"
      // and "##s", the word "tokenizers" ends its pieces at bytes 5, 9 and 10; the match of "##iz"
      // at 7 is replaced by "##izer".
      if (_trie_token[node] >= 0 && boundary[p + 1]) {
        best_end = p + 1;
        best_id = _trie_token[node];
      }
    }
    if (best_id < 0) {
      // One piece that matches nothing makes the whole word unknown.
      out.resize(first);
      out.push_back(_unk_id);
      return;
    }
    out.push_back(best_id);
    // A match is at least one byte long, so each round moves forward and the loop ends.
    begin = best_end;
  }
}

std::vector<std::int32_t> WordPieceTokenizer::tokenize_ids(std::string_view text) const {
  const std::u32string input = utf8_decode(text);

  std::u32string cleaned;
  cleaned.reserve(input.size() + 8);
  for (char32_t c : input) {
    // Dropped characters leave no space behind, so a zero-width space between two letters joins
    // them into one word.
    if (c == 0 || c == 0xFFFD || is_control(c)) continue;
    if (is_whitespace(c)) {
      cleaned.push_back(U' ');
    } else if (_config.tokenize_chinese_chars && is_cjk(c)) {
      // The added spaces make each ideograph a word of its own in the split below.
      cleaned.push_back(U' ');
      cleaned.push_back(c);
      cleaned.push_back(U' ');
    } else {
      cleaned.push_back(c);
    }
  }

  const bool lower_case = _config.do_lower_case;
  // When the configuration doesn't set accent stripping, it follows lower-casing; an explicit
  // value wins either way.
  const bool strip = lower_case ? _config.strip_accents.value_or(true) : _config.strip_accents.value_or(false);

  std::vector<std::int32_t> ids;
  std::size_t pos = 0;
  while (pos < cleaned.size()) {
    while (pos < cleaned.size() && cleaned[pos] == U' ') ++pos;
    std::size_t end = pos;
    while (end < cleaned.size() && cleaned[end] != U' ') ++end;
    if (end == pos) break;
    std::u32string word = cleaned.substr(pos, end - pos);
    pos = end;
    if (lower_case) word = lower(word);
    if (strip) word = strip_accents(word);

    std::u32string piece;
    // Each punctuation mark stands alone and the text after it starts a new word: "don't" becomes
    // "don", "'" and "t", with "t" looked up from root 0, not as "##t". A word emptied by accent
    // stripping yields no id.
    for (char32_t c : word) {
      if (is_punctuation(c)) {
        if (!piece.empty()) word_pieces(piece, ids);
        piece.clear();
        word_pieces(std::u32string(1, c), ids);
      } else {
        piece.push_back(c);
      }
    }
    if (!piece.empty()) word_pieces(piece, ids);
  }
  return ids;
}

std::vector<std::string> WordPieceTokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  for (auto id : tokenize_ids(text)) out.push_back(token(id));
  return out;
}

TokenSequence WordPieceTokenizer::encode(std::string_view text, int max_length) const {
  std::vector<std::int32_t> pieces = tokenize_ids(text);
  if (max_length > 0) {
    // `max_length` includes the two added ids, so 8 leaves room for 6 pieces. A limit of zero or
    // less means no truncation.
    const std::size_t room = max_length > 2 ? static_cast<std::size_t>(max_length - 2) : 0;
    if (pieces.size() > room) pieces.resize(room);
  }
  TokenSequence seq;
  seq.ids.reserve(pieces.size() + 2);
  seq.ids.push_back(_cls_id);
  seq.ids.insert(seq.ids.end(), pieces.begin(), pieces.end());
  seq.ids.push_back(_sep_id);
  seq.type_ids.assign(seq.ids.size(), 0);
  return seq;
}

TokenSequence WordPieceTokenizer::encode_pair(std::string_view a, std::string_view b, int max_length) const {
  std::vector<std::int32_t> first = tokenize_ids(a);
  std::vector<std::int32_t> second = tokenize_ids(b);
  if (max_length > 0) {
    const std::size_t room = max_length > 3 ? static_cast<std::size_t>(max_length - 3) : 0;
    // Shortens the longer side one id at a time, and the second on a tie. With lengths 5 and 3 and
    // `max_length` 8, the room is 5 and the result is 3 and 2.
    while (first.size() + second.size() > room) {
      if (first.size() > second.size()) {
        first.pop_back();
      } else {
        second.pop_back();
      }
    }
  }
  TokenSequence seq;
  seq.ids.reserve(first.size() + second.size() + 3);
  seq.ids.push_back(_cls_id);
  seq.ids.insert(seq.ids.end(), first.begin(), first.end());
  seq.ids.push_back(_sep_id);
  seq.type_ids.assign(seq.ids.size(), 0);
  seq.ids.insert(seq.ids.end(), second.begin(), second.end());
  seq.ids.push_back(_sep_id);
  // Resizing fills only the new entries, so the classifier, first text and first separator keep
  // type 0 while the second text and its separator get 1. Lengths 3 and 2 give five zeros, then
  // three ones.
  seq.type_ids.resize(seq.ids.size(), 1);
  return seq;
}

}  // namespace vorna::embeddings
