#include "vorna/embeddings/bert_encoder.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "vorna/embeddings/hub_download.h"
#include "vorna/embeddings/model_files.h"
#include "vorna/embeddings/safetensors.h"
#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {

namespace {

int positive_int(const ModelJson& json, const char* key, std::optional<int> fallback = std::nullopt) {
  const std::optional<std::int64_t> v = json.integer(key);
  if (!v) {
    if (fallback) return *fallback;
    json.fail(key, "is missing");
  }
  if (*v <= 0 || *v > 1'000'000'000) json.fail(key, "is not a positive integer");
  return static_cast<int>(*v);
}

// Y[n × out] = X[n × in] · W[out × in]ᵀ + bias.
void linear(const float* x, int n, int in, const std::vector<float>& w, const std::vector<float>& bias, int out,
            float* y) {
  for (int r = 0; r < n; ++r) std::copy(bias.begin(), bias.end(), y + static_cast<std::size_t>(r) * out);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, out, in, 1.0f, x, in, w.data(), in, 1.0f, y, out);
}

void layer_norm(float* rows, int n, int width, const std::vector<float>& gamma, const std::vector<float>& beta,
                double eps) {
  for (int r = 0; r < n; ++r) {
    float* v = rows + static_cast<std::size_t>(r) * width;
    double mean = 0;
    for (int i = 0; i < width; ++i) mean += v[i];
    mean /= width;
    double var = 0;
    for (int i = 0; i < width; ++i) {
      const double d = v[i] - mean;
      var += d * d;
    }
    var /= width;
    const double inv = 1.0 / std::sqrt(var + eps);
    for (int i = 0; i < width; ++i) {
      v[i] = static_cast<float>((v[i] - mean) * inv) * gamma[i] + beta[i];
    }
  }
}

// The exact (erf) form of GELU, the one BERT was trained with.
void gelu(float* v, std::size_t n) {
  constexpr float kInvSqrt2 = 0.70710678118654752f;
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * v[i] * (1.0f + std::erf(v[i] * kInvSqrt2));
}

}  // namespace

BertConfig BertConfig::load(const std::filesystem::path& config_json) {
  const ModelJson json = ModelJson::read(config_json);
  // Other encoder families share these keys but differ in ways that would
  // silently give wrong vectors (position offsets, relative attention).
  if (auto type = json.text("model_type"); type && *type != "bert") {
    throw ModelLoadError(fmt::format("{}: model_type '{}' is not supported (only 'bert')", config_json.string(), *type));
  }
  if (auto act = json.text("hidden_act"); act && *act != "gelu") {
    throw ModelLoadError(fmt::format("{}: hidden_act '{}' is not supported (only 'gelu')", config_json.string(), *act));
  }
  if (auto pos = json.text("position_embedding_type"); pos && *pos != "absolute") {
    throw ModelLoadError(
        fmt::format("{}: position_embedding_type '{}' is not supported", config_json.string(), *pos));
  }
  BertConfig c;
  c.vocab_size = positive_int(json, "vocab_size");
  c.hidden_size = positive_int(json, "hidden_size");
  c.num_hidden_layers = positive_int(json, "num_hidden_layers");
  c.num_attention_heads = positive_int(json, "num_attention_heads");
  c.intermediate_size = positive_int(json, "intermediate_size");
  c.max_position_embeddings = positive_int(json, "max_position_embeddings");
  c.type_vocab_size = positive_int(json, "type_vocab_size", 2);
  if (auto eps = json.number("layer_norm_eps")) {
    c.layer_norm_eps = *eps;
    if (!(c.layer_norm_eps >= 0)) {
      throw ModelLoadError(fmt::format("{}: \"layer_norm_eps\" is negative", config_json.string()));
    }
  }
  if (c.hidden_size % c.num_attention_heads != 0) {
    throw ModelLoadError(fmt::format("{}: hidden_size {} is not a multiple of num_attention_heads {}",
                                     config_json.string(), c.hidden_size, c.num_attention_heads));
  }
  return c;
}

struct BertEncoder::Layer {
  std::vector<float> qkv_w, qkv_b;  // query, key and value stacked: 3H × H
  std::vector<float> attn_out_w, attn_out_b, attn_ln_w, attn_ln_b;
  std::vector<float> inter_w, inter_b, out_w, out_b, out_ln_w, out_ln_b;
};

BertEncoder::~BertEncoder() = default;

std::unique_ptr<BertEncoder> BertEncoder::load_dir(const std::filesystem::path& dir, bool need_head) {
  std::unique_ptr<BertEncoder> enc(new BertEncoder());
  enc->_config = BertConfig::load(dir / "config.json");
  const BertConfig& c = enc->_config;
  const SafetensorsFile file(dir / "model.safetensors");

  std::string prefix;
  if (!file.contains("embeddings.word_embeddings.weight") &&
      file.contains("bert.embeddings.word_embeddings.weight")) {
    prefix = "bert.";
  }
  const std::int64_t H = c.hidden_size;
  auto read = [&](const std::string& name, std::vector<std::int64_t> shape) {
    return file.read_floats(prefix + name, shape);
  };
  enc->_word = read("embeddings.word_embeddings.weight", {c.vocab_size, H});
  enc->_position = read("embeddings.position_embeddings.weight", {c.max_position_embeddings, H});
  enc->_token_type = read("embeddings.token_type_embeddings.weight", {c.type_vocab_size, H});
  enc->_emb_ln_w = read("embeddings.LayerNorm.weight", {H});
  enc->_emb_ln_b = read("embeddings.LayerNorm.bias", {H});

  const std::int64_t I = c.intermediate_size;
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = fmt::format("encoder.layer.{}.", i);
    Layer layer;
    for (const char* part : {"query", "key", "value"}) {
      auto w = read(p + "attention.self." + part + ".weight", {H, H});
      auto b = read(p + "attention.self." + part + ".bias", {H});
      layer.qkv_w.insert(layer.qkv_w.end(), w.begin(), w.end());
      layer.qkv_b.insert(layer.qkv_b.end(), b.begin(), b.end());
    }
    layer.attn_out_w = read(p + "attention.output.dense.weight", {H, H});
    layer.attn_out_b = read(p + "attention.output.dense.bias", {H});
    layer.attn_ln_w = read(p + "attention.output.LayerNorm.weight", {H});
    layer.attn_ln_b = read(p + "attention.output.LayerNorm.bias", {H});
    layer.inter_w = read(p + "intermediate.dense.weight", {I, H});
    layer.inter_b = read(p + "intermediate.dense.bias", {I});
    layer.out_w = read(p + "output.dense.weight", {H, I});
    layer.out_b = read(p + "output.dense.bias", {H});
    layer.out_ln_w = read(p + "output.LayerNorm.weight", {H});
    layer.out_ln_b = read(p + "output.LayerNorm.bias", {H});
    enc->_layers.push_back(std::move(layer));
  }

  if (file.contains(prefix + "pooler.dense.weight") && file.contains("classifier.weight")) {
    enc->_pooler_w = read("pooler.dense.weight", {H, H});
    enc->_pooler_b = read("pooler.dense.bias", {H});
    const auto& cls = file.info("classifier.weight");
    if (cls.shape.size() != 2 || cls.shape[1] != H || cls.shape[0] <= 0) {
      throw ModelLoadError(fmt::format("{}: classifier.weight does not fit hidden size {}", file.path().string(), H));
    }
    enc->_config.num_labels = static_cast<int>(cls.shape[0]);
    enc->_classifier_w = file.read_floats("classifier.weight", cls.shape);
    enc->_classifier_b = file.read_floats("classifier.bias", {cls.shape[0]});
    enc->_has_head = true;
  } else if (need_head) {
    throw ModelLoadError(
        fmt::format("{}: the model has no pooler and classifier head", file.path().string()));
  }
  return enc;
}

EncoderOutput BertEncoder::forward(const std::vector<TokenSequence>& batch) const {
  const BertConfig& c = _config;
  const int H = c.hidden_size;
  const int heads = c.num_attention_heads;
  const int d = H / heads;
  const int I = c.intermediate_size;

  EncoderOutput out;
  out.batch = static_cast<int>(batch.size());
  out.hidden = H;
  if (batch.empty()) return out;
  int L = 0;
  for (const auto& seq : batch) {
    if (seq.ids.empty()) throw InvalidValueError("an encoder input holds no tokens");
    if (seq.ids.size() > static_cast<std::size_t>(c.max_position_embeddings)) {
      throw InvalidValueError(fmt::format("an encoder input of {} tokens exceeds the model's {} positions",
                                              seq.ids.size(), c.max_position_embeddings));
    }
    if (seq.type_ids.size() != seq.ids.size() && !seq.type_ids.empty()) {
      throw InvalidValueError("an encoder input's token types do not match its tokens");
    }
    L = std::max(L, static_cast<int>(seq.ids.size()));
  }
  out.seq_len = L;
  const int B = out.batch;
  const std::size_t N = static_cast<std::size_t>(B) * L;

  // Embeddings, then their layer norm.
  std::vector<float>& x = out.states;
  x.assign(N * H, 0.0f);
  for (int b = 0; b < B; ++b) {
    const auto& seq = batch[b];
    for (std::size_t t = 0; t < seq.ids.size(); ++t) {
      const std::int32_t id = seq.ids[t];
      const std::int32_t type = seq.type_ids.empty() ? 0 : seq.type_ids[t];
      if (id < 0 || id >= c.vocab_size) {
        throw InvalidValueError(fmt::format("token id {} is outside the vocabulary", id));
      }
      if (type < 0 || type >= c.type_vocab_size) {
        throw InvalidValueError(fmt::format("token type {} is outside the model's types", type));
      }
      float* row = x.data() + (static_cast<std::size_t>(b) * L + t) * H;
      const float* w = _word.data() + static_cast<std::size_t>(id) * H;
      const float* p = _position.data() + t * H;
      const float* tt = _token_type.data() + static_cast<std::size_t>(type) * H;
      for (int i = 0; i < H; ++i) row[i] = w[i] + p[i] + tt[i];
    }
  }
  layer_norm(x.data(), static_cast<int>(N), H, _emb_ln_w, _emb_ln_b, c.layer_norm_eps);

  std::vector<float> qkv(N * 3 * H);
  std::vector<float> ctx(N * H);
  std::vector<float> tmp(N * H);
  std::vector<float> inter(N * I);
  std::vector<float> scores(static_cast<std::size_t>(L) * L);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const int n = static_cast<int>(N);

  for (const Layer& layer : _layers) {
    linear(x.data(), n, H, layer.qkv_w, layer.qkv_b, 3 * H, qkv.data());
    // Padding positions take no part: each sequence attends over its own
    // tokens only, and the context of padding rows stays zero.
    std::fill(ctx.begin(), ctx.end(), 0.0f);
    for (int b = 0; b < B; ++b) {
      const int len = static_cast<int>(batch[b].ids.size());
      const float* base = qkv.data() + static_cast<std::size_t>(b) * L * 3 * H;
      for (int h = 0; h < heads; ++h) {
        const float* q = base + h * d;
        const float* k = base + H + h * d;
        const float* v = base + 2 * H + h * d;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, len, len, d, scale, q, 3 * H, k, 3 * H, 0.0f,
                    scores.data(), len);
        for (int i = 0; i < len; ++i) {
          float* row = scores.data() + static_cast<std::size_t>(i) * len;
          const float top = *std::max_element(row, row + len);
          float sum = 0.0f;
          for (int j = 0; j < len; ++j) {
            row[j] = std::exp(row[j] - top);
            sum += row[j];
          }
          const float inv = 1.0f / sum;
          for (int j = 0; j < len; ++j) row[j] *= inv;
        }
        float* dst = ctx.data() + static_cast<std::size_t>(b) * L * H + h * d;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, len, d, len, 1.0f, scores.data(), len, v, 3 * H,
                    0.0f, dst, H);
      }
    }
    linear(ctx.data(), n, H, layer.attn_out_w, layer.attn_out_b, H, tmp.data());
    for (std::size_t i = 0; i < N * H; ++i) x[i] += tmp[i];
    layer_norm(x.data(), n, H, layer.attn_ln_w, layer.attn_ln_b, c.layer_norm_eps);

    linear(x.data(), n, H, layer.inter_w, layer.inter_b, I, inter.data());
    gelu(inter.data(), inter.size());
    linear(inter.data(), n, I, layer.out_w, layer.out_b, H, tmp.data());
    for (std::size_t i = 0; i < N * H; ++i) x[i] += tmp[i];
    layer_norm(x.data(), n, H, layer.out_ln_w, layer.out_ln_b, c.layer_norm_eps);
  }
  return out;
}

std::vector<std::vector<float>> BertEncoder::classify(const EncoderOutput& out) const {
  if (!_has_head) throw StateError("classify on an encoder without a classifier head");
  const int H = _config.hidden_size;
  std::vector<float> first(static_cast<std::size_t>(out.batch) * H);
  for (int b = 0; b < out.batch; ++b) std::copy_n(out.row(b, 0), H, first.data() + static_cast<std::size_t>(b) * H);
  std::vector<float> pooled(first.size());
  linear(first.data(), out.batch, H, _pooler_w, _pooler_b, H, pooled.data());
  for (auto& v : pooled) v = std::tanh(v);
  const int labels = _config.num_labels;
  std::vector<float> logits(static_cast<std::size_t>(out.batch) * labels);
  linear(pooled.data(), out.batch, H, _classifier_w, _classifier_b, labels, logits.data());
  std::vector<std::vector<float>> rows;
  for (int b = 0; b < out.batch; ++b) {
    rows.emplace_back(logits.begin() + static_cast<std::ptrdiff_t>(b) * labels,
                      logits.begin() + static_cast<std::ptrdiff_t>(b + 1) * labels);
  }
  return rows;
}

CrossEncoderModel::CrossEncoderModel(std::unique_ptr<BertEncoder> encoder, WordPieceTokenizer tokenizer,
                                     int max_length)
    : _encoder(std::move(encoder)), _tokenizer(std::move(tokenizer)), _max_length(max_length) {}

CrossEncoderModel::~CrossEncoderModel() = default;

std::unique_ptr<CrossEncoderModel> CrossEncoderModel::load_dir(const std::filesystem::path& dir, int max_length) {
  auto encoder = BertEncoder::load_dir(dir, /*need_head=*/true);
  auto tokenizer = WordPieceTokenizer::load_dir(dir);
  const int positions = encoder->config().max_position_embeddings;
  int limit = max_length > 0 ? max_length : static_cast<int>(tokenizer.config().model_max_length);
  if (limit <= 0 || limit > positions) limit = positions;
  return std::unique_ptr<CrossEncoderModel>(new CrossEncoderModel(std::move(encoder), std::move(tokenizer), limit));
}

std::unique_ptr<CrossEncoderModel> CrossEncoderModel::load(const std::string& model_name, bool local_only,
                                                           int max_length) {
  return load_dir(resolve_model_dir(model_name, local_only), max_length);
}

int CrossEncoderModel::num_labels() const { return _encoder->config().num_labels; }

std::vector<std::vector<float>> CrossEncoderModel::predict(
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
  constexpr std::size_t kBatch = 32;
  std::vector<std::vector<float>> result;
  result.reserve(pairs.size());
  for (std::size_t start = 0; start < pairs.size(); start += kBatch) {
    std::vector<TokenSequence> batch;
    for (std::size_t i = start; i < std::min(pairs.size(), start + kBatch); ++i) {
      batch.push_back(_tokenizer.encode_pair(pairs[i].first, pairs[i].second, _max_length));
    }
    auto logits = _encoder->classify(_encoder->forward(batch));
    for (auto& row : logits) result.push_back(std::move(row));
  }
  return result;
}

}  // namespace vorna::embeddings
