#pragma once

// The rerank stage of recall: its environment settings, the reordering of a
// recall's rows, and the cross-encoder reranker that scores them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/embeddings/rerank_model.h"
#include "vorna/base/json.h"

namespace vorna::core {
class MemoryNode;
}

namespace vorna::retrieval {

// Default number of leading rows the cross-encoder rescores.
inline constexpr std::int64_t RERANK_DEPTH = 40;
inline constexpr std::string_view RERANK_ENV = "VORNA_RERANK";
inline constexpr std::string_view RERANK_DEPTH_ENV = "VORNA_RERANK_DEPTH";
inline constexpr std::string_view RERANK_FP16_ENV = "VORNA_RERANK_FP16";
inline constexpr std::string_view RERANK_SUPERSEDED_PENALTY_ENV = "VORNA_RERANK_SUPERSEDED_PENALTY";

// ---- Settings ---------------------------------------------------------------------
// Each reads the process environment at every call, so a changed variable
// takes effect at the next recall. Unset or blank gives the default
// silently; an unusable value gives the default with one warning line on
// "vorna.agents.reranker". Never throw.

// VORNA_RERANK: "1", "true", "on", "yes" / "0", "false", "off", "no"
// (surrounding white space and letter case ignored); default true.
bool rerank_enabled();
// VORNA_RERANK_FP16, read like VORNA_RERANK; default true.
bool rerank_fp16();
// VORNA_RERANK_DEPTH: an integer in [1, 500]; default RERANK_DEPTH. A
// value outside the range gives the default, not the nearer bound.
std::int64_t rerank_depth();
// VORNA_RERANK_SUPERSEDED_PENALTY: an integer in [0, 1000]; default
// DEFAULT_RERANK_SUPERSEDED_PENALTY.
std::int64_t rerank_superseded_penalty();

// ---- Reordering -------------------------------------------------------------------

// (node id, text) pairs handed to a rescorer, in pool order.
using RescoreItems = std::vector<std::pair<std::string, std::string>>;

// What reorders the leading rows of a pool.
class Rescorer {
 public:
  virtual ~Rescorer() = default;
  // The ids of `items` best first, unreadable ones last in input order; an
  // empty list for no items; nothing when no order can be given (the
  // caller then keeps its own order).
  virtual std::optional<std::vector<std::string>> rescore(std::string_view query, const RescoreItems& items) = 0;
};

// Node lookup of the push-down: the node held under an id, or null.
using PoolNodeLookup = std::function<std::shared_ptr<core::MemoryNode>(std::string_view)>;
// Text of a row to score; nothing counts as the empty text.
using PoolRowText = std::function<std::optional<std::string>(const Json& row)>;

// Reorders a recall's rows and returns the new order as positions into
// `pool` (rows are never copied). An empty pool gives an empty order and
// nothing else happens. Otherwise the first `depth` rows (rerank_depth()
// when not given; a negative depth counts as 0) are handed to
// `reranker.rescore` once, as ("node_id", text) pairs, the text from
// `content_of` or else the row's "content" when it is text; when it gives
// no order the pool's own order comes back. The head rows follow in the
// order it names, then the rest of the pool unchanged. With
// `superseded_penalty` above 0, every row whose node `get_node` finds in
// state HISTORICAL moves down: position i sorts as i + penalty (stable).
// Throws MissingKeyError for a row without a text "node_id"; errors of
// `rescore` and `get_node` pass through.
std::vector<std::size_t> rerank_pool(Rescorer& reranker, std::string_view query, const std::vector<Json>& pool,
                                     const PoolNodeLookup& get_node, std::int64_t superseded_penalty,
                                     std::optional<std::int64_t> depth = std::nullopt,
                                     const PoolRowText& content_of = nullptr);

// ---- Cross-encoder runtime ----------------------------------------------------------

// One loaded cross-encoder network.
// Thread-safety: to_half runs before the network is shared; after that it
// is read-only, and predict may run on any number of threads at once.
class CrossEncoderNetwork {
 public:
  virtual ~CrossEncoderNetwork() = default;
  // The kind of device holding the network: "cpu", or "cuda" for a GPU.
  virtual std::string device_kind() const = 0;
  // Converts the network to half precision in place. Throws on failure.
  virtual void to_half() = 0;
  // One score per (query, text) pair, in order; higher is a better match.
  // Throws on any failure.
  virtual std::vector<double> predict(const std::vector<std::pair<std::string, std::string>>& pairs) = 0;
};

// What loads cross-encoders into this process.
// Thread-safety: any thread may call it.
class CrossEncoderRuntime {
 public:
  virtual ~CrossEncoderRuntime() = default;
  // Whether the runtime can be used in this process at all; loads no model.
  virtual bool probe() const = 0;
  // The network of `model_id`; with `local_only`, from files already in the
  // local model-hub cache only, else fetching it from the hub unless the hub
  // is set offline (HF_HUB_OFFLINE). Throws when it cannot produce the model.
  virtual std::unique_ptr<CrossEncoderNetwork> load(const std::string& model_id, bool local_only) = 0;
};

// The process-wide runtime: ours (the in-process BERT cross-encoder on the
// CPU, one label, its raw logit as the score) unless a test installed
// another. Any thread may read or set it.
std::shared_ptr<CrossEncoderRuntime> cross_encoder_runtime();
// Installs `runtime`; null puts ours back.
void set_cross_encoder_runtime(std::shared_ptr<CrossEncoderRuntime> runtime);

// ---- The reranker --------------------------------------------------------------------

// The cross-encoder stage: scores every readable (id, text) pair of a query
// with a cross-encoder and gives the ids best first. The model is loaded
// lazily, at most once per instance; every failure is soft (no order).
// States: unloaded, then ready (model loaded) or failed (a load failed),
// both final. Owned by the engine (or shared_reranker()).
// Thread-safety: every method may be called from any thread. `_lock`
// serialises loading only: a rescore that arrives during a load waits for
// it, and once the model is loaded any number of rescores score at once
// with no lock held across the forward pass (the network is read-only, each
// pass has scratch of its own, and each call holds the network by a
// reference of its own). available() and model_name() take no lock.
// `_lock` is a component lock: a caller may hold the graph mutex, never
// the store's lock.
class QueryReranker : public Rescorer {
 public:
  explicit QueryReranker(std::string model_name = std::string(embeddings::RERANK_MODEL));
  ~QueryReranker() override;
  QueryReranker(const QueryReranker&) = delete;
  QueryReranker& operator=(const QueryReranker&) = delete;

  const std::string& model_name() const noexcept { return _model_name; }

  // True once loaded; false once a load failed; otherwise the runtime's
  // probe (false logs the "unavailable" notice once per instance). Never
  // loads. A probe's own error passes through.
  bool available();
  // Loads the model now; true when it is loaded (now or before).
  bool prewarm();
  // The ids of `items` best first by the model's score (stable among equal
  // scores; a NaN score sorts below every number), then the ids whose text
  // is empty or unreadable, in input order. Empty items give an empty list
  // at once. Nothing when the model cannot be loaded, no text is readable
  // or the prediction fails.
  std::optional<std::vector<std::string>> rescore(std::string_view query, const RescoreItems& items) override;

 private:
  // Loads the model when needed; true when it is loaded. Requires `_lock`.
  bool _ensure_model();
  // The loaded model, loading it first when needed (under `_lock`); null
  // when it cannot be loaded.
  std::shared_ptr<CrossEncoderNetwork> _loaded_model();
  void _log_unavailable_once(std::string_view reason);

  const std::string _model_name;
  std::mutex _lock;
  std::shared_ptr<CrossEncoderNetwork> _model;  // set once under _lock before _model_loaded, never cleared
  std::atomic<bool> _model_loaded{false};       // _model is set (read without the lock)
  std::atomic<bool> _load_failed{false};
  std::atomic<bool> _unavailable_logged{false};
};

// The process-wide reranker with the default model, created on first use.
QueryReranker& shared_reranker();
// Drops the process-wide reranker so the next shared_reranker() makes a new
// one. For tests only: no other thread may use the old one any more.
void reset_shared_reranker_for_tests();

}  // namespace vorna::retrieval
