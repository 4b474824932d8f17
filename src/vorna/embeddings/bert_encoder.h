#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorna/base/helper_pool.h"
#include "vorna/embeddings/matmul_kernels.h"
#include "vorna/embeddings/tokenizer.h"

namespace vorna::embeddings {

// The shape of a BERT model, from its config.json.
struct BertConfig {
  int vocab_size = 0;
  int hidden_size = 0;
  int num_hidden_layers = 0;
  int num_attention_heads = 0;
  int intermediate_size = 0;
  int max_position_embeddings = 0;
  int type_vocab_size = 2;
  double layer_norm_eps = 1e-12;
  int num_labels = 1;  // rows of a classifier head, when the model has one

  // Reads and checks config.json. Throws ModelLoadError on a missing or
  // non-positive size, a hidden size the heads do not divide, or an
  // activation or position embedding this runtime does not compute.
  static BertConfig load(const std::filesystem::path& config_json);
};

// The last hidden states of one batch: a row of `hidden` floats per token,
// the sequences' rows one after another with no padding between them.
// Sequence b's rows are starts[b] … starts[b + 1] - 1 (starts has batch + 1
// entries, the last the number of rows).
struct EncoderOutput {
  int batch = 0;
  int hidden = 0;
  std::vector<std::size_t> starts;
  std::vector<float> states;

  // Token t of sequence b; t below that sequence's length.
  const float* row(int b, int t) const { return states.data() + (starts[b] + t) * hidden; }
};

// Scratch buffers of the forward pass, kept from batch to batch so that a
// run of batches allocates once and fills nothing it overwrites anyway;
// `output` is there for the caller to pass back in as the output of the
// next batch, for the same reason. One per thread; never shared between
// concurrent calls.
struct EncoderWorkspace {
  std::vector<float> qkv, ctx, tmp, inter, scores;
  EncoderOutput output;
};

// Runs work(i, workspace) for every i in [0, count) on up to
// compute_threads() threads (the calling thread alone for one item or one
// thread), each thread with a workspace of its own for the call. The
// threads beside the caller are the process's helper threads (see
// helper_pool), shared by calls that run at once and never more than one
// fewer than the cores, however many calls run; the caller works on its
// own items from the start, so a call never waits for another's whole pass.
// Items are taken in order as threads free up. When an item throws, the
// others not yet started are skipped and the first exception is rethrown
// once every thread ended. With `on_pool`, the work runs on up to
// compute_threads() of that pool's threads while the caller waits
// (HelperPool::run_on_helpers) instead, so that however many callers there
// are, the work keeps to that pool's threads and their priority. Calls then
// take the pool's threads in the order they came: a call starts once the
// calls before it have handed out their last items, not at once.
// `max_threads`, when not 0, lowers the thread count below compute_threads().
void run_batches(std::size_t count, const std::function<void(std::size_t, EncoderWorkspace&)>& work,
                 HelperPool* on_pool = nullptr, std::size_t max_threads = 0);

// The pool the cross-encoder's passes run on, named "vornarerank": one
// thread for each usable core, at a nice value RERANK_THREAD_NICE above
// the process's. A recall's rescoring is the longest computation the
// daemon does while it answers; at that lower priority it takes whatever
// the cores have to spare, and a write or a recall's own short steps beside
// it are not kept waiting behind every pass at once.
constexpr int RERANK_THREAD_NICE = 5;
HelperPool& cross_encoder_pool();

// A BERT encoder (embeddings, self-attention layers with GELU, layer norm)
// with its weights in memory (the token embeddings' rows as they are first
// needed, read from the model file it was loaded from), computing in float32 on the calling thread
// (parallel work runs whole batches side by side, see run_batches). Also holds
// the pooler (dense + tanh on the first token) and a classifier head when
// the checkpoint has them.
// Thread-safety: immutable after load; forward may run on any number of
// threads at once, each call using its own buffers.
class BertEncoder {
 public:
  // Reads config.json and model.safetensors from `dir`. Tensor names may
  // carry the "bert." prefix of a task checkpoint. `need_head`: the pooler
  // and "classifier.*" must be present. Throws ModelLoadError.
  static std::unique_ptr<BertEncoder> load_dir(const std::filesystem::path& dir, bool need_head = false);
  ~BertEncoder();

  const BertConfig& config() const { return _config; }
  bool has_head() const { return _has_head; }

  // Runs the sequences as one batch, each attending to its own tokens only.
  // Throws std::invalid_argument when a sequence is empty, longer than the
  // position table, or holds an id outside the vocabulary or token-type
  // table.
  EncoderOutput forward(const std::vector<TokenSequence>& batch) const;
  // The same into `out`, whose buffer is reused, with the scratch of `ws`.
  void forward(const std::vector<TokenSequence>& batch, EncoderWorkspace& ws, EncoderOutput& out) const;
  // As forward, as one pass run by up to `threads` threads together (the
  // calling thread and the process's helper threads): each product's
  // outputs, each sequence's heads and the rows of each norm are shared
  // out, so every weight is still read once for the batch, and the bits are
  // those of forward. For a few short sequences (the queries of recalls),
  // whose pass on one thread mostly waits on the weights coming from
  // memory. The validation errors are forward's, thrown before any thread
  // starts.
  void forward_shared(const std::vector<TokenSequence>& batch, EncoderWorkspace& ws, EncoderOutput& out,
                      std::size_t threads) const;

  // Pooler and classifier on the first token of each sequence:
  // batch × num_labels logits. Requires has_head().
  std::vector<std::vector<float>> classify(const EncoderOutput& out) const;

 private:
  friend struct BertEncoderPeer;  // white-box checks in the unit tests

  BertEncoder();
  // Rows of the token table read from the model file so far.
  std::size_t token_rows_read() const;
  // Checks the batch, lays out `out` with the embeddings' normed rows and
  // sizes the scratch of `ws`; false for an empty batch (nothing to run).
  bool _prepare(const std::vector<TokenSequence>& batch, EncoderWorkspace& ws, EncoderOutput& out) const;
  // The layers, as one thread of a pass (`member`: a PassTeam::Member).
  void _run_layers(const std::vector<TokenSequence>& batch, EncoderWorkspace& ws, EncoderOutput& out,
                   void* member) const;
  struct Layer;
  class TokenTable;
  BertConfig _config;
  bool _has_head = false;
  // The token embeddings, the largest tensor of a small model (30522 x 384
  // floats, 47 MB, in the default models), of which a workload reads few
  // rows: a float32 table is read from the model file a row at a time as
  // a token first needs it, so only those rows take memory.
  std::unique_ptr<TokenTable> _word;
  std::vector<float> _position, _token_type, _emb_ln_w, _emb_ln_b;
  std::vector<Layer> _layers;
  kernels::PackedWeights _pooler_w, _classifier_w;
  std::vector<float> _pooler_b, _classifier_b;
};

// A cross-encoder: a BERT sequence-classification checkpoint that scores a
// pair of texts read together ([CLS] a [SEP] b [SEP]).
// Thread-safety: immutable after load; predict may run on any number of
// threads at once, each call with scratch of its own.
class CrossEncoderModel {
 public:
  // The model in `dir` (config.json, model.safetensors, vocab.txt,
  // tokenizer_config.json). `max_length` <= 0: the tokenizer's own limit,
  // bounded by the position table. Throws ModelLoadError.
  static std::unique_ptr<CrossEncoderModel> load_dir(const std::filesystem::path& dir, int max_length = 0);
  // As SentenceModel::load: from the hub cache, downloading when allowed.
  static std::unique_ptr<CrossEncoderModel> load(const std::string& model_name, bool local_only,
                                                 int max_length = 0);
  ~CrossEncoderModel();

  // One row of num_labels logits per pair, in order. The pairs are spread
  // over the compute threads in small batches (see run_batches); each
  // pair's logits are the same bits whatever the split or the thread count.
  // Throws what tokenizing or the forward pass throws.
  std::vector<std::vector<float>> predict(const std::vector<std::pair<std::string, std::string>>& pairs) const;
  int num_labels() const;
  int max_length() const { return _max_length; }

 private:
  CrossEncoderModel(std::unique_ptr<BertEncoder> encoder, WordPieceTokenizer tokenizer, int max_length);
  std::unique_ptr<BertEncoder> _encoder;
  WordPieceTokenizer _tokenizer;
  int _max_length;
};

}  // namespace vorna::embeddings
