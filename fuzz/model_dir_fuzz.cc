// A model directory's JSON files. The input holds up to six parts separated
// by "=====" lines: config.json, modules.json, sentence_bert_config.json,
// 1_Pooling/config.json, tokenizer_config.json and special_tokens_map.json
// (each absent when empty). The vocabulary and the weights are fixed: a tiny
// model of the shape the seed config.json names (vocabulary 16, hidden 4,
// one layer of two heads, intermediate 8, 16 positions), so that the files
// read after the weights are reached too. Loading gives a model or
// ModelLoadError; a model that loaded encodes.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vorna/base/json.h"
#include "vorna/embeddings/sentence_model.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t V = 16, H = 4, I = 8, P = 16, T = 2;

// A safetensors file of F32 tensors, each filled with a small constant.
std::string tiny_weights() {
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> tensors = {
      {"embeddings.word_embeddings.weight", {V, H}},
      {"embeddings.position_embeddings.weight", {P, H}},
      {"embeddings.token_type_embeddings.weight", {T, H}},
      {"embeddings.LayerNorm.weight", {H}},
      {"embeddings.LayerNorm.bias", {H}},
  };
  const std::string p = "encoder.layer.0.";
  for (const char* part : {"query", "key", "value"}) {
    tensors.push_back({p + "attention.self." + part + ".weight", {H, H}});
    tensors.push_back({p + "attention.self." + part + ".bias", {H}});
  }
  for (const auto& [name, shape] : std::vector<std::pair<std::string, std::vector<std::int64_t>>>{
           {"attention.output.dense.weight", {H, H}},
           {"attention.output.dense.bias", {H}},
           {"attention.output.LayerNorm.weight", {H}},
           {"attention.output.LayerNorm.bias", {H}},
           {"intermediate.dense.weight", {I, H}},
           {"intermediate.dense.bias", {I}},
           {"output.dense.weight", {H, I}},
           {"output.dense.bias", {H}},
           {"output.LayerNorm.weight", {H}},
           {"output.LayerNorm.bias", {H}}}) {
    tensors.push_back({p + name, shape});
  }
  vorna::Json header = vorna::Json::object();
  std::string payload;
  for (const auto& [name, shape] : tensors) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    const std::size_t begin = payload.size();
    for (std::int64_t i = 0; i < n; ++i) {
      const float v = 0.01f * static_cast<float>(i % 7 + 1);
      char bytes[4];
      std::memcpy(bytes, &v, 4);
      payload.append(bytes, 4);
    }
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {begin, payload.size()}}};
  }
  const std::string text = vorna::json_dump(header);
  std::string out(8, '\0');
  std::uint64_t len = text.size();
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return out + text + payload;
}

fs::path model_dir() { return vorna::fuzz::scratch_dir() / "model"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  vorna::fuzz::write_file(model_dir() / "model.safetensors", tiny_weights());
  vorna::fuzz::write_file(model_dir() / "vocab.txt",
                          "[PAD]\n[UNK]\n[CLS]\n[SEP]\nhello\nworld\n##s\n,\n!\nthe\ndog\n##gy\na\n##b\nc\n.\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = vorna::fuzz::split_parts(vorna::fuzz::as_text(data, size), 6);
  const char* files[] = {"config.json",           "modules.json",          "sentence_bert_config.json",
                         "1_Pooling/config.json", "tokenizer_config.json", "special_tokens_map.json"};
  for (std::size_t i = 0; i < 6; ++i) {
    const fs::path path = model_dir() / files[i];
    std::error_code ec;
    if (i < parts.size() && !parts[i].empty()) {
      vorna::fuzz::write_file(path, parts[i]);
    } else {
      fs::remove(path, ec);
    }
  }
  try {
    const auto model = vorna::embeddings::SentenceModel::load_dir(model_dir());
    model->encode({"hello, worlds!", ""}, true);
  } catch (const vorna::embeddings::ModelLoadError&) {
  }
  return 0;
}
