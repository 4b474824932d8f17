// The tokenizer's files and its text splitting. The input holds up to four
// parts separated by "=====" lines: vocab.txt, tokenizer_config.json,
// special_tokens_map.json (each absent when empty) and the text to split.
// Loading gives a tokenizer or ModelLoadError; a tokenizer splits any text.
#include <filesystem>

#include "fuzz_support.h"
#include "vorna/embeddings/sentence_model.h"
#include "vorna/embeddings/tokenizer.h"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (bytes.empty()) {
    fs::remove(path, ec);
  } else {
    vorna::fuzz::write_file(path, bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = vorna::fuzz::split_parts(vorna::fuzz::as_text(data, size), 4);
  const fs::path dir = vorna::fuzz::scratch_dir() / "tokenizer";
  const char* files[] = {"vocab.txt", "tokenizer_config.json", "special_tokens_map.json"};
  for (std::size_t i = 0; i < 3; ++i) put(dir / files[i], i < parts.size() ? parts[i] : std::string_view());
  const std::string_view text = parts.size() > 3 ? parts[3] : std::string_view("Hello, world! unwanted");
  try {
    const auto tokenizer = vorna::embeddings::WordPieceTokenizer::load_dir(dir);
    tokenizer.tokenize(text);
    tokenizer.encode(text, 16);
    tokenizer.encode_pair(text, text, 24);
  } catch (const vorna::embeddings::ModelLoadError&) {
  }
  return 0;
}
