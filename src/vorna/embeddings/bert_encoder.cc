#include "vorna/embeddings/bert_encoder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "vorna/base/helper_pool.h"
#include "vorna/base/thread.h"
#include "vorna/embeddings/encoder_kernels.h"
#include "vorna/embeddings/hub_download.h"
#include "vorna/embeddings/model_files.h"
#include "vorna/embeddings/safetensors.h"
#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {

namespace {

// The most pairs predict runs as one batch.
constexpr std::size_t PREDICT_BATCH = 32;
// Pairs fewer than this many full batches per compute thread are cut into
// smaller batches, about this many per thread (one recall's 40 pairs on 15
// threads: one pair each), so that a thread that frees up early takes
// another while the longest still run. Even a single pair's rows use each
// weight panel tens of times, so small batches cost no weight traffic
// worth counting.
constexpr std::size_t PREDICT_BATCH_SHARES = 4;

int positive_int(const ModelJson& json, const char* key, std::optional<int> fallback = std::nullopt) {
  const std::optional<std::int64_t> v = json.integer(key);
  if (!v) {
    if (fallback) return *fallback;
    json.fail(key, "is missing");
  }
  if (*v <= 0 || *v > 1'000'000'000) json.fail(key, "is not a positive integer");
  return static_cast<int>(*v);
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

// The rows of the token-embedding tensor. A float32 tensor is read on
// demand: its rows sit in an anonymous mapping whose pages take memory only
// once written, each row read from the file (through a descriptor of its
// own, so a model file renamed over meanwhile does not matter) the first
// time a token needs it. Another dtype is widened whole at load.
// Thread-safety: row() may run on any number of threads at once; a row is
// read once, under a mutex, and published through its own ready flag.
class BertEncoder::TokenTable {
 public:
  // The tensor `name` of `file`, of `rows` x `width` values. Throws
  // ModelLoadError as SafetensorsFile::read_floats does.
  TokenTable(const SafetensorsFile& file, const std::string& name, std::size_t rows, std::size_t width)
      : _path(file.path()), _rows(rows), _width(width) {
    const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)};
    const TensorInfo& tensor = file.info(name);
    if (tensor.dtype != "F32" || tensor.shape != shape) {
      _widened = file.read_floats(name, shape);  // throws for a wrong shape
      return;
    }
    _bytes = rows * width * sizeof(float);
    if (_bytes == 0) return;
    void* map = ::mmap(nullptr, _bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
      throw ModelLoadError(fmt::format("{}: no room for the token table: {}", _path.string(), std::strerror(errno)));
    }
    _table = static_cast<float*>(map);
    _ready = std::make_unique<std::atomic<bool>[]>(rows);
    _offset = tensor.file_offset;
    try {
      _fd = file.duplicate_descriptor();
    } catch (...) {
      ::munmap(_table, _bytes);
      throw;
    }
  }
  ~TokenTable() {
    if (_table != nullptr) ::munmap(_table, _bytes);
    if (_fd >= 0) ::close(_fd);
  }
  TokenTable(const TokenTable&) = delete;
  TokenTable& operator=(const TokenTable&) = delete;

  // Row `r` (below the row count). Throws ModelLoadError when the file no
  // longer holds it (cut short since the load).
  const float* row(std::size_t r) {
    if (_table == nullptr) return _widened.data() + r * _width;
    float* at = _table + r * _width;
    if (_ready[r].load(std::memory_order_acquire)) return at;
    std::lock_guard guard(_read_lock);
    if (_ready[r].load(std::memory_order_relaxed)) return at;
    const std::size_t want = _width * sizeof(float);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(_fd, reinterpret_cast<char*>(at) + got, want - got,
                                static_cast<off_t>(_offset + r * want + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw ModelLoadError(fmt::format("{}: cannot read row {} of the token table: {}", _path.string(), r,
                                         n < 0 ? std::strerror(errno) : "the file was cut short since it was loaded"));
      }
      got += static_cast<std::size_t>(n);
    }
    _ready[r].store(true, std::memory_order_release);
    return at;
  }

  // Rows read from the file so far.
  std::size_t rows_read() const {
    std::size_t n = 0;
    for (std::size_t r = 0; _table != nullptr && r < _rows; ++r) n += _ready[r].load(std::memory_order_relaxed) ? 1 : 0;
    return n;
  }

 private:
  std::filesystem::path _path;
  std::size_t _rows, _width;
  std::vector<float> _widened;   // another dtype than float32, widened at load
  float* _table = nullptr;       // the rows of a float32 tensor, read on demand
  std::size_t _bytes = 0;
  std::unique_ptr<std::atomic<bool>[]> _ready;
  std::mutex _read_lock;
  std::size_t _offset = 0;       // of the tensor's data in the file
  int _fd = -1;
};

struct BertEncoder::Layer {
  kernels::PackedWeights qkv_w;  // query, key and value stacked: 3H × H
  kernels::PackedWeights attn_out_w, inter_w, out_w;
  std::vector<float> qkv_b, attn_out_b, attn_ln_w, attn_ln_b, inter_b, out_b, out_ln_w, out_ln_b;
};

BertEncoder::BertEncoder() = default;
BertEncoder::~BertEncoder() = default;

std::size_t BertEncoder::token_rows_read() const { return _word->rows_read(); }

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
  auto packed = [](const std::vector<float>& w, std::int64_t out, std::int64_t in) {
    return kernels::PackedWeights(w.data(), static_cast<int>(out), static_cast<int>(in));
  };
  enc->_word = std::make_unique<TokenTable>(file, prefix + "embeddings.word_embeddings.weight",
                                            static_cast<std::size_t>(c.vocab_size), static_cast<std::size_t>(H));
  enc->_position = read("embeddings.position_embeddings.weight", {c.max_position_embeddings, H});
  enc->_token_type = read("embeddings.token_type_embeddings.weight", {c.type_vocab_size, H});
  enc->_emb_ln_w = read("embeddings.LayerNorm.weight", {H});
  enc->_emb_ln_b = read("embeddings.LayerNorm.bias", {H});

  const std::int64_t I = c.intermediate_size;
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = fmt::format("encoder.layer.{}.", i);
    Layer layer;
    std::vector<float> qkv_w;
    for (const char* part : {"query", "key", "value"}) {
      auto w = read(p + "attention.self." + part + ".weight", {H, H});
      auto b = read(p + "attention.self." + part + ".bias", {H});
      qkv_w.insert(qkv_w.end(), w.begin(), w.end());
      layer.qkv_b.insert(layer.qkv_b.end(), b.begin(), b.end());
    }
    layer.qkv_w = packed(qkv_w, 3 * H, H);
    layer.attn_out_w = packed(read(p + "attention.output.dense.weight", {H, H}), H, H);
    layer.attn_out_b = read(p + "attention.output.dense.bias", {H});
    layer.attn_ln_w = read(p + "attention.output.LayerNorm.weight", {H});
    layer.attn_ln_b = read(p + "attention.output.LayerNorm.bias", {H});
    layer.inter_w = packed(read(p + "intermediate.dense.weight", {I, H}), I, H);
    layer.inter_b = read(p + "intermediate.dense.bias", {I});
    layer.out_w = packed(read(p + "output.dense.weight", {H, I}), H, I);
    layer.out_b = read(p + "output.dense.bias", {H});
    layer.out_ln_w = read(p + "output.LayerNorm.weight", {H});
    layer.out_ln_b = read(p + "output.LayerNorm.bias", {H});
    enc->_layers.push_back(std::move(layer));
  }

  if (file.contains(prefix + "pooler.dense.weight") && file.contains("classifier.weight")) {
    enc->_pooler_w = packed(read("pooler.dense.weight", {H, H}), H, H);
    enc->_pooler_b = read("pooler.dense.bias", {H});
    const auto& cls = file.info("classifier.weight");
    if (cls.shape.size() != 2 || cls.shape[1] != H || cls.shape[0] <= 0) {
      throw ModelLoadError(fmt::format("{}: classifier.weight does not fit hidden size {}", file.path().string(), H));
    }
    enc->_config.num_labels = static_cast<int>(cls.shape[0]);
    enc->_classifier_w = packed(file.read_floats("classifier.weight", cls.shape), enc->_config.num_labels, H);
    enc->_classifier_b = file.read_floats("classifier.bias", {cls.shape[0]});
    enc->_has_head = true;
  } else if (need_head) {
    throw ModelLoadError(
        fmt::format("{}: the model has no pooler and classifier head", file.path().string()));
  }
  return enc;
}

EncoderOutput BertEncoder::forward(const std::vector<TokenSequence>& batch) const {
  EncoderWorkspace ws;
  EncoderOutput out;
  forward(batch, ws, out);
  return out;
}

namespace {

// The sizes a forward pass works with, from the model's shape.
struct PassShape {
  int hidden, heads, head_width, inner;
  float eps;
  static PassShape of(const BertConfig& c) {
    return {c.hidden_size, c.num_attention_heads, c.hidden_size / c.num_attention_heads, c.intermediate_size,
            static_cast<float>(c.layer_norm_eps)};
  }
};

}  // namespace

bool BertEncoder::_prepare(const std::vector<TokenSequence>& batch, EncoderWorkspace& ws, EncoderOutput& out) const {
  const BertConfig& c = _config;
  const PassShape shape = PassShape::of(c);
  const int H = shape.hidden, d = shape.head_width, I = shape.inner;
  const float eps = shape.eps;

  out.batch = static_cast<int>(batch.size());
  out.hidden = H;
  out.starts.assign(1, 0);
  if (batch.empty()) {
    out.states.clear();
    return false;
  }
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
    out.starts.push_back(out.starts.back() + seq.ids.size());
  }
  const int B = out.batch;
  // The sequences' rows lie one after another, unpadded: every product and
  // norm below works row by row, and attention reads a sequence's own rows,
  // so a row's result does not depend on the rows beside it.
  const std::size_t N = out.starts.back();

  // Embeddings, then their layer norm.
  std::vector<float>& x = out.states;
  x.resize(N * H);  // every row is written below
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
      float* row = x.data() + (out.starts[b] + t) * H;
      const float* w = _word->row(static_cast<std::size_t>(id));
      const float* p = _position.data() + t * H;
      const float* tt = _token_type.data() + static_cast<std::size_t>(type) * H;
      for (int i = 0; i < H; ++i) row[i] = w[i] + p[i] + tt[i];
    }
  }
  kernels::layer_norm_rows(x.data(), N, H, _emb_ln_w.data(), _emb_ln_b.data(), eps);

  ws.qkv.resize(N * 3 * H);
  ws.ctx.resize(N * H);
  ws.tmp.resize(N * H);
  ws.inter.resize(N * I);
  ws.scores.resize(kernels::attention_scratch(L, d));
  return true;
}

namespace {

// The steps of one forward pass, each cut into pieces that the threads of
// a team take from a counter: a thread that finds none left waits for those
// still being worked on, then goes on to the next step. Every thread runs
// the same steps in the same order; one that joins late passes through the
// steps already done. So the pass needs no number of threads: the caller
// alone finishes it when no helper comes. A piece's work is the same
// whichever thread does it, so the pass gives the bits of a pass on one
// thread.
class PassTeam {
 public:
  PassTeam(std::size_t threads, std::size_t steps) : _threads(threads), _steps(steps) {}
  std::size_t threads() const { return _threads; }

  // One thread of the team; `step` counts the steps it has passed.
  struct Member {
    PassTeam* team = nullptr;  // none: a pass on one thread, one piece a step
    std::size_t step = 0;
    float* scores = nullptr;   // its attention scratch
  };

  // fn(piece) for each piece of [0, count), then a wait for the pieces the
  // other threads took; `last` runs once, on the thread that ends the last
  // piece, after every piece, before any thread goes on.
  template <class Fn, class Last>
  static void step(Member& m, std::size_t count, const Fn& fn, const Last& last) {
    if (m.team == nullptr) {
      for (std::size_t i = 0; i < count; ++i) fn(i);
      last();
      return;
    }
    Counters& c = m.team->_steps[m.step++];
    for (std::size_t i = c.claimed.fetch_add(1); i < count; i = c.claimed.fetch_add(1)) {
      fn(i);
      // The piece that ends the step sees every other piece's writes (the
      // counter's increments form one release sequence).
      if (c.done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
        last();
        c.ended.store(true, std::memory_order_release);
      }
    }
    // The pieces left are in the hands of threads at work: a short spin,
    // then the core is given up while it lasts.
    for (int spins = 0; !c.ended.load(std::memory_order_acquire); ++spins) {
      if (spins < 4000) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
  }
  template <class Fn>
  static void step(Member& m, std::size_t count, const Fn& fn) {
    step(m, count, fn, [] {});
  }

 private:
  struct alignas(64) Counters {
    std::atomic<std::size_t> claimed{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> ended{false};
  };
  std::size_t _threads;
  std::vector<Counters> _steps;
};

// The pieces a product's output panels are cut into for a team: pairs of
// panels (the wide tile's width) while they give each thread a few, else
// single panels; a pass on one thread takes them all at once.
std::size_t panel_pieces(const PassTeam::Member& m, int panels) {
  if (m.team == nullptr) return 1;
  const auto p = static_cast<std::size_t>(panels);
  return p >= 6 * m.team->threads() ? (p + 1) / 2 : p;
}
kernels::PanelRange panel_piece(const PassTeam::Member& m, int panels, std::size_t piece) {
  if (m.team == nullptr) return {};
  const int width = static_cast<std::size_t>(panels) == panel_pieces(m, panels) ? 1 : 2;
  const int begin = static_cast<int>(piece) * width;
  return {begin, std::min(panels, begin + width)};
}

// The PassTeam steps of one layer in _run_layers: its query-key-value
// product, its attention, the attention's output product with its norm, the
// intermediate product with its GELU, and the output product with its norm.
constexpr std::size_t STEPS_A_LAYER = 5;

}  // namespace

void BertEncoder::_run_layers(const std::vector<TokenSequence>& batch, EncoderWorkspace& ws, EncoderOutput& out,
                              void* member) const {
  PassTeam::Member& m = *static_cast<PassTeam::Member*>(member);
  const BertConfig& c = _config;
  const PassShape shape = PassShape::of(c);
  const int H = shape.hidden, heads = shape.heads, d = shape.head_width, I = shape.inner;
  const float eps = shape.eps;
  const int B = out.batch;
  const std::size_t N = out.starts.back();
  float* x = out.states.data();
  float* qkv = ws.qkv.data();
  float* ctx = ws.ctx.data();
  float* tmp = ws.tmp.data();
  float* inter = ws.inter.data();
  float* scores = m.scores;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const std::size_t heads_in_all = static_cast<std::size_t>(B) * heads;

  for (const Layer& layer : _layers) {
    const int qkv_panels = layer.qkv_w.panels();
    PassTeam::step(m, panel_pieces(m, qkv_panels), [&](std::size_t piece) {
      kernels::linear(x, N, layer.qkv_w, layer.qkv_b.data(), qkv, panel_piece(m, qkv_panels, piece));
    });
    // Attention, a head of a sequence a piece (all of them at once on one thread).
    const std::size_t head_pieces = m.team == nullptr ? 1 : heads_in_all;
    PassTeam::step(m, head_pieces, [&](std::size_t piece) {
      const std::size_t first = m.team == nullptr ? 0 : piece;
      const std::size_t last = m.team == nullptr ? heads_in_all : piece + 1;
      for (std::size_t bh = first; bh < last; ++bh) {
        const int b = static_cast<int>(bh / heads);
        const int h = static_cast<int>(bh % heads);
        const int len = static_cast<int>(batch[b].ids.size());
        const float* base = qkv + out.starts[b] * 3 * H;
        // A batch's queries, keys and values outgrow the second-level cache,
        // and a head reads its keys across the rows: the next sequence's rows
        // are fetched while this one's heads run.
        if (h == 0 && m.team == nullptr && b + 1 < B) {
          const float* next = base + static_cast<std::size_t>(len) * 3 * H;
          const int next_len = static_cast<int>(batch[b + 1].ids.size());
          for (std::size_t f = 0; f < static_cast<std::size_t>(next_len) * 3 * H; f += 16) __builtin_prefetch(next + f);
        }
        const float* q = base + h * d;
        float* dst = ctx + out.starts[b] * H + h * d;
        kernels::attention_head(q, q + H, q + 2 * H, 3 * H, len, d, scale, dst, H, scores);
      }
    });
    // Each product into the residual ends with its norm over the rows, on
    // the thread that ends the product: the few rows of a short batch take
    // less than a step of their own would keep the others waiting.
    const int attn_panels = layer.attn_out_w.panels();
    PassTeam::step(
        m, panel_pieces(m, attn_panels),
        [&](std::size_t piece) {
          kernels::linear_add(ctx, N, layer.attn_out_w, layer.attn_out_b.data(), x, tmp,
                              panel_piece(m, attn_panels, piece));
        },
        [&] { kernels::layer_norm_rows(x, N, H, layer.attn_ln_w.data(), layer.attn_ln_b.data(), eps); });

    // The intermediate product and its GELU, which works value by value,
    // on the same outputs.
    const int inter_panels = layer.inter_w.panels();
    PassTeam::step(m, panel_pieces(m, inter_panels), [&](std::size_t piece) {
      const kernels::PanelRange range = panel_piece(m, inter_panels, piece);
      kernels::linear(x, N, layer.inter_w, layer.inter_b.data(), inter, range);
      if (m.team == nullptr) {
        kernels::gelu(inter, N * I);
        return;
      }
      const int j0 = range.begin * kernels::PackedWeights::PANEL;
      const int j1 = std::min(I, range.end * kernels::PackedWeights::PANEL);
      for (std::size_t r = 0; r < N; ++r) kernels::gelu(inter + r * I + j0, static_cast<std::size_t>(j1 - j0));
    });
    const int out_panels = layer.out_w.panels();
    PassTeam::step(
        m, panel_pieces(m, out_panels),
        [&](std::size_t piece) {
          kernels::linear_add(inter, N, layer.out_w, layer.out_b.data(), x, tmp, panel_piece(m, out_panels, piece));
        },
        [&] { kernels::layer_norm_rows(x, N, H, layer.out_ln_w.data(), layer.out_ln_b.data(), eps); });
  }
}

void BertEncoder::forward(const std::vector<TokenSequence>& batch, EncoderWorkspace& ws, EncoderOutput& out) const {
  if (!_prepare(batch, ws, out)) return;
  PassTeam::Member alone{nullptr, 0, ws.scores.data()};
  _run_layers(batch, ws, out, &alone);
}

void BertEncoder::forward_shared(const std::vector<TokenSequence>& batch, EncoderWorkspace& ws, EncoderOutput& out,
                                 std::size_t threads) const {
  if (threads <= 1) return forward(batch, ws, out);
  if (!_prepare(batch, ws, out)) return;
  // Pieces a step are too few for more threads than this to take any.
  const std::size_t most = std::max<std::size_t>(1, static_cast<std::size_t>(out.batch) * _config.num_attention_heads);
  threads = std::min(threads, most);
  PassTeam team(threads, _layers.size() * STEPS_A_LAYER);
  std::vector<std::vector<float>> scratch(threads - 1, std::vector<float>(ws.scores.size()));
  std::atomic<std::size_t> joined{0};
  const std::function<void()> share = [&]() noexcept {
    const std::size_t index = joined.fetch_add(1);
    if (index >= threads) return;
    PassTeam::Member member{&team, 0, index == 0 ? ws.scores.data() : scratch[index - 1].data()};
    _run_layers(batch, ws, out, &member);
  };
  helper_pool().run(share, threads - 1);
}

HelperPool& cross_encoder_pool() {
  static HelperPool& pool = *new HelperPool("vornarerank", usable_cores(), RERANK_THREAD_NICE);
  return pool;
}

void run_batches(std::size_t count, const std::function<void(std::size_t, EncoderWorkspace&)>& work,
                 HelperPool* on_pool, std::size_t max_threads) {
  // The cores lent to a background build are left to it (CoresLent).
  std::size_t threads = std::min({count, foreground_cores(), static_cast<std::size_t>(std::max(1, compute_threads()))});
  if (max_threads > 0) threads = std::min(threads, max_threads);
  // The items are taken in order by whichever thread frees up first. The
  // first failure ends the call: the items not yet started are skipped.
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const std::function<void()> share = [&]() noexcept {
    EncoderWorkspace ws;
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        work(i, ws);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next.store(count);  // the others stop at their next item
      }
    }
  };
  if (on_pool != nullptr && threads > 1) {
    on_pool->run_on_helpers(share, threads);
  } else {
    helper_pool().run(share, threads > 0 ? threads - 1 : 0);
  }
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::vector<float>> BertEncoder::classify(const EncoderOutput& out) const {
  if (!_has_head) throw StateError("classify on an encoder without a classifier head");
  const int H = _config.hidden_size;
  std::vector<float> first(static_cast<std::size_t>(out.batch) * H);
  for (int b = 0; b < out.batch; ++b) std::copy_n(out.row(b, 0), H, first.data() + static_cast<std::size_t>(b) * H);
  std::vector<float> pooled(first.size());
  kernels::linear(first.data(), out.batch, _pooler_w, _pooler_b.data(), pooled.data());
  for (auto& v : pooled) v = std::tanh(v);
  const int labels = _config.num_labels;
  std::vector<float> logits(static_cast<std::size_t>(out.batch) * labels);
  kernels::linear(pooled.data(), out.batch, _classifier_w, _classifier_b.data(), logits.data());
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
  std::vector<TokenSequence> sequences;
  sequences.reserve(pairs.size());
  for (const auto& [first, second] : pairs) sequences.push_back(_tokenizer.encode_pair(first, second, _max_length));
  // Longest first, so that the last batches to start are the short ones and
  // the threads end close together.
  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sequences[a].ids.size() > sequences[b].ids.size(); });
  // One recall's few dozen pairs are cut into batches of a few pairs, so
  // that every compute thread gets some: a row's result does not depend on
  // the rows beside it, so the cut changes no bit of any score.
  const std::size_t threads = std::min(foreground_cores(), static_cast<std::size_t>(std::max(1, compute_threads())));
  const std::size_t shares = threads * PREDICT_BATCH_SHARES;
  const std::size_t per_batch = std::clamp<std::size_t>((order.size() + shares - 1) / shares, 1, PREDICT_BATCH);
  const std::size_t batches = (order.size() + per_batch - 1) / per_batch;
  std::vector<std::vector<float>> result(pairs.size());
  run_batches(batches, [&](std::size_t index, EncoderWorkspace& ws) {
    const std::size_t start = index * per_batch;
    const std::size_t stop = std::min(order.size(), start + per_batch);
    std::vector<TokenSequence> batch;
    batch.reserve(stop - start);
    for (std::size_t i = start; i < stop; ++i) batch.push_back(std::move(sequences[order[i]]));
    EncoderOutput& out = ws.output;
    _encoder->forward(batch, ws, out);
    auto logits = _encoder->classify(out);
    for (std::size_t b = 0; b < logits.size(); ++b) result[order[start + b]] = std::move(logits[b]);
  }, &cross_encoder_pool());
  return result;
}

}  // namespace vorna::embeddings
