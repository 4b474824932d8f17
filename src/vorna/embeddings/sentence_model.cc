#include "vorna/embeddings/sentence_model.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "vorna/base/env.h"
#include "vorna/base/slices.h"
#include "vorna/base/text.h"
#include "vorna/embeddings/bert_encoder.h"
#include "vorna/embeddings/hub_download.h"
#include "vorna/embeddings/model_files.h"
#include "vorna/embeddings/tokenizer.h"

namespace vorna::embeddings {

namespace fs = std::filesystem;

namespace {

// Texts run through the encoder this many at a time, longest first, so that
// batches run side by side end at about the same time.
constexpr std::size_t ENCODE_BATCH = 32;

// A call with fewer texts than that per thread runs about this many smaller
// batches per thread, taken as threads free up. A call ends with its slowest
// batch: with one batch per thread, a thread that the system preempts, or
// that shares a core, holds up the whole call (128 texts on every core ran
// about a sixth faster as batches of 3 than as one batch of 9 per thread).
constexpr std::size_t ENCODE_BATCH_SHARES = 4;

// The threads one pass of a text alone is shared by when the whole machine
// is the call's: each of them reads a quarter of the weights, so the pass
// waits on memory a quarter as long (a recall's query of 13 tokens, MiniLM's
// shapes, 15 idle cores: 1.4-1.9 ms to embed it over the worker's pipe on 4,
// 1.2-1.4 on 6 or 8, against 4.1-5.1 on one). Beyond a few threads the
// steps' pieces get too small for what a thread's start and waits cost.
constexpr std::size_t LONE_TEXT_PASS_THREADS = 4;

fs::path home_dir() {
  if (auto home = env_get("HOME"); home && !home->empty()) return fs::path(*home);
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return fs::path(result->pw_dir);
  }
  throw ModelLoadError("the home directory cannot be determined (HOME is not set)");
}

std::vector<std::string> cache_folders(const std::string& name) {
  std::string folder = "models--";
  for (char c : name) {
    if (c == '/') {
      folder += "--";
    } else {
      folder += c;
    }
  }
  std::vector<std::string> folders{folder};
  if (name.find('/') == std::string::npos) folders.push_back("models--sentence-transformers--" + name);
  return folders;
}

bool non_empty_directory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

std::optional<fs::path> snapshot_in(const fs::path& repo) {
  std::error_code ec;
  const fs::path snapshots = repo / "snapshots";
  if (!fs::is_directory(snapshots, ec)) return std::nullopt;
  // The revision refs/main names, when it is a plain name of a present snapshot.
  try {
    const std::string revision = py_strip(read_model_file(repo / "refs" / "main"));
    if (!revision.empty() && revision != "." && revision != ".." && revision.find('/') == std::string::npos &&
        non_empty_directory(snapshots / revision)) {
      return snapshots / revision;
    }
  } catch (const ModelLoadError&) {
    // No readable refs/main: fall back to whatever snapshot is there.
  }
  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    if (non_empty_directory(it->path())) candidates.push_back(it->path());
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end());
  return candidates.front();
}

enum class Pooling { MEAN, CLS };

bool is_cpu(const std::string& device) {
  const std::string d = ascii_lower(py_strip(device));
  return d.empty() || d == "cpu" || starts_with(d, "cpu:");
}

}  // namespace

struct SentenceModel::Impl {
  std::unique_ptr<BertEncoder> encoder;
  std::optional<WordPieceTokenizer> tokenizer;
  int max_seq_length = 0;
  Pooling pooling = Pooling::MEAN;
  bool normalize_module = false;
  bool lower_case_input = false;
};

SentenceModel::SentenceModel() : _impl(std::make_unique<Impl>()) {}
SentenceModel::~SentenceModel() = default;

fs::path hub_cache_dir() {
  if (auto v = env_get("HUGGINGFACE_HUB_CACHE"); v && !v->empty()) return fs::path(*v);
  if (auto v = env_get("HF_HOME"); v && !v->empty()) return fs::path(*v) / "hub";
  return home_dir() / ".cache" / "huggingface" / "hub";
}

std::optional<fs::path> find_cached_snapshot(const std::string& model_name) {
  if (model_name.empty()) return std::nullopt;
  const fs::path root = hub_cache_dir();
  for (const auto& folder : cache_folders(model_name)) {
    if (auto snapshot = snapshot_in(root / folder)) return snapshot;
  }
  return std::nullopt;
}

std::unique_ptr<SentenceModel> SentenceModel::load(const std::string& model_name, const std::string& device,
                                                   bool local_only) {
  if (!is_cpu(device)) {
    throw ModelLoadError(fmt::format("device '{}' is not available: this runtime computes on the cpu only", device));
  }
  return load_dir(resolve_model_dir(model_name, local_only));
}

std::unique_ptr<SentenceModel> SentenceModel::load_dir(const fs::path& snapshot_dir) {
  std::unique_ptr<SentenceModel> model(new SentenceModel());
  Impl& m = *model->_impl;

  fs::path transformer_dir = snapshot_dir;
  std::optional<fs::path> pooling_config;
  const fs::path modules_path = snapshot_dir / "modules.json";
  if (fs::exists(modules_path)) {
    const Json modules = read_model_json(modules_path);
    if (!modules.is_array()) throw ModelLoadError(fmt::format("{}: not a JSON list", modules_path.string()));
    bool seen_transformer = false;
    for (std::size_t i = 0; i < modules.size(); ++i) {
      const ModelJson module(modules[i], modules_path, fmt::format("entry {}", i));
      const std::string type = module.text("type").value_or("");
      const std::string path = module.text("path").value_or("");
      // Module paths come from the model's files: keep them inside the snapshot.
      if (path.find("..") != std::string::npos || (!path.empty() && path.front() == '/')) {
        throw ModelLoadError(fmt::format("{}: module path '{}' leaves the model directory", modules_path.string(), path));
      }
      if (ends_with(type, ".Transformer") && !seen_transformer) {
        transformer_dir = snapshot_dir / path;
        seen_transformer = true;
      } else if (ends_with(type, ".Pooling") && !pooling_config) {
        pooling_config = snapshot_dir / path / "config.json";
      } else if (ends_with(type, ".Normalize")) {
        m.normalize_module = true;
      } else {
        throw ModelLoadError(fmt::format("{}: module '{}' is not supported", modules_path.string(), type));
      }
    }
    if (!seen_transformer) {
      throw ModelLoadError(fmt::format("{}: the model lists no Transformer module", modules_path.string()));
    }
  }

  m.encoder = BertEncoder::load_dir(transformer_dir);
  m.tokenizer.emplace(WordPieceTokenizer::load_dir(transformer_dir));
  const BertConfig& config = m.encoder->config();
  if (m.tokenizer->vocab_size() > static_cast<std::size_t>(config.vocab_size)) {
    throw ModelLoadError(fmt::format("{}: vocab.txt lists {} tokens but the model embeds only {}",
                                     transformer_dir.string(), m.tokenizer->vocab_size(), config.vocab_size));
  }

  std::int64_t max_len = m.tokenizer->config().model_max_length;
  const fs::path st_config_path = transformer_dir / "sentence_bert_config.json";
  if (fs::exists(st_config_path)) {
    const ModelJson st = ModelJson::read(st_config_path);
    if (auto v = st.integer("max_seq_length"); v && *v > 0) max_len = *v;
    m.lower_case_input = st.flag("do_lower_case").value_or(false);
  }
  // The position table bounds every sequence, whatever the configuration says.
  if (max_len <= 0 || max_len > config.max_position_embeddings) max_len = config.max_position_embeddings;
  m.max_seq_length = static_cast<int>(max_len);

  if (pooling_config) {
    const ModelJson pool = ModelJson::read(*pooling_config);
    if (auto dim = pool.integer("word_embedding_dimension"); dim && *dim != config.hidden_size) {
      throw ModelLoadError(fmt::format("{}: word_embedding_dimension {} differs from the model's hidden size {}",
                                       pooling_config->string(), *dim, config.hidden_size));
    }
    const bool mean = pool.flag("pooling_mode_mean_tokens").value_or(false);
    const bool cls = pool.flag("pooling_mode_cls_token").value_or(false);
    for (const char* other : {"pooling_mode_max_tokens", "pooling_mode_mean_sqrt_len_tokens",
                              "pooling_mode_weightedmean_tokens", "pooling_mode_lasttoken"}) {
      if (pool.flag(other).value_or(false)) {
        throw ModelLoadError(fmt::format("{}: {} is not supported", pooling_config->string(), other));
      }
    }
    if (mean == cls) {
      throw ModelLoadError(fmt::format("{}: exactly one of mean and CLS pooling must be chosen",
                                       pooling_config->string()));
    }
    m.pooling = cls ? Pooling::CLS : Pooling::MEAN;
  }
  return model;
}

int SentenceModel::dimension() const { return _impl->encoder->config().hidden_size; }

int SentenceModel::max_seq_length() const { return _impl->max_seq_length; }

std::vector<std::vector<float>> SentenceModel::encode(const std::vector<std::string>& texts, bool normalize,
                                                      int threads_given) const {
  const Impl& m = *_impl;
  const int H = dimension();
  std::vector<TokenSequence> sequences;
  sequences.reserve(texts.size());
  for (const auto& text : texts) {
    sequences.push_back(m.tokenizer->encode(m.lower_case_input ? unicode_lower(text) : text, m.max_seq_length));
  }
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sequences[a].ids.size() > sequences[b].ids.size(); });

  std::vector<std::vector<float>> result(texts.size());
  // Fewer texts than ENCODE_BATCH_SHARES full batches per thread are split
  // into smaller batches, a few per thread; a row's result does not depend
  // on the rows beside it, so the split changes no bit of any vector. Texts
  // no more than ENCODE_BATCH_SHARES a thread (the queries of recalls that
  // waited together) go as one batch per thread: a pass reads every weight
  // of the model once, however many texts it carries (42 MB at MiniLM's
  // shapes, more than the last-level cache holds), so a thread's texts in
  // one pass cost less than a pass for each (the MiniLM-shaped fixture on
  // one pinned core of a busy machine: a query alone 8.4 ms at best and 12
  // to 15 ms while other work streamed memory, against 7.0 to 7.6 ms a
  // query for 4 to 8 queries in one pass).
  int threads_wanted = std::max(1, compute_threads());
  if (threads_given > 0) threads_wanted = std::min(threads_wanted, threads_given);
  const auto threads = static_cast<std::size_t>(threads_wanted);
  const std::size_t shares = threads * ENCODE_BATCH_SHARES;
  const std::size_t per_batch =
      order.size() <= shares ? std::max<std::size_t>(1, (order.size() + threads - 1) / threads)
                             : std::clamp<std::size_t>((order.size() + shares - 1) / shares, 1, ENCODE_BATCH);
  std::size_t batches = (order.size() + per_batch - 1) / per_batch;
  // A call given the whole machine with no more texts than threads (a
  // recall's query, a memory being remembered): one pass for all of them,
  // its work shared out over the threads, rather than a pass for each text
  // on a thread of its own, each reading every weight. A caller that gives
  // a count (a worker beside others that are busy) keeps a pass a thread.
  std::size_t team = 1;
  if (threads_given <= 0 && threads > 1 && order.size() <= threads && order.size() <= ENCODE_BATCH) {
    team = std::min(threads, order.size() == 1 ? LONE_TEXT_PASS_THREADS : order.size());
    batches = 1;
  }
  const std::size_t in_batch = batches == 1 ? order.size() : per_batch;
  run_batches(batches, [&](std::size_t index, EncoderWorkspace& ws) {
    const std::size_t start = index * in_batch;
    const std::size_t stop = std::min(order.size(), start + in_batch);
    std::vector<TokenSequence> batch;
    for (std::size_t i = start; i < stop; ++i) batch.push_back(std::move(sequences[order[i]]));
    EncoderOutput& out = ws.output;
    m.encoder->forward_shared(batch, ws, out, team);
    std::vector<double> acc(H);
    for (std::size_t i = start; i < stop; ++i) {
      const int b = static_cast<int>(i - start);
      const int len = static_cast<int>(batch[b].ids.size());
      std::fill(acc.begin(), acc.end(), 0.0);
      const int rows = m.pooling == Pooling::CLS ? 1 : len;
      for (int t = 0; t < rows; ++t) {
        const float* row = out.row(b, t);
        for (int k = 0; k < H; ++k) acc[k] += row[k];
      }
      std::vector<float> vec(H);
      for (int k = 0; k < H; ++k) vec[k] = static_cast<float>(acc[k] / rows);
      if (normalize || m.normalize_module) {
        double norm = 0;
        for (float v : vec) norm += static_cast<double>(v) * v;
        norm = std::sqrt(norm);
        // A zero vector stays zero rather than becoming NaN.
        if (norm > 1e-12) {
          for (auto& v : vec) v = static_cast<float>(v / norm);
        }
      }
      result[order[i]] = std::move(vec);
    }
  }, nullptr, threads);
  return result;
}

namespace {

std::atomic<int>& compute_thread_setting() {
  // The cores this process may run on, which are fewer than the machine's
  // when it is pinned: threads beyond them only take turns.
  static std::atomic<int> threads{static_cast<int>(all_core_slice_workers())};
  return threads;
}

}  // namespace

void set_compute_threads(int n) { compute_thread_setting().store(std::max(1, n)); }

int compute_threads() { return compute_thread_setting().load(); }

}  // namespace vorna::embeddings
