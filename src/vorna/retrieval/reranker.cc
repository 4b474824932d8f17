// Rerank settings, the reordering of a recall's rows, and QueryReranker.

#include "vorna/retrieval/reranker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "vorna/retrieval/gossip_retriever_records.h"
#include "vorna/base/env.h"
#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/numbers.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/materialize.h"
#include "vorna/embeddings/hf_egress.h"
#include "vorna/embeddings/providers.h"

namespace vorna::retrieval {
namespace {

// The function-local static is built on the first call, and the language makes that initialisation
// thread-safe, so concurrent recalls can reach the logger without a lock here.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("vorna.agents.reranker");
  return log;
}

// The quoted-literal form of a raw setting value.
std::string repr(std::string_view text) { return python_repr(Json(std::string(text))); }

// The value of `name` when set and not blank.
std::optional<std::string> setting(std::string_view name) {
  auto raw = env_get(name);
  if (!raw || py_strip(*raw).empty()) return std::nullopt;
  // The raw text goes back unstripped, so a warning can quote the value as it was set; the
  // stripped copy above only decides whether it is blank.
  return raw;
}

// Strips and lower-cases the value before matching, so " Off  " is compared as "off" and gives
// false. A switch goes off only through one of the four off-words: "enable" is in neither list and
// gives true with a warning.
bool read_switch(std::string_view name) {
  const auto raw = setting(name);
  if (!raw) return true;
  const std::string word = unicode_lower(py_strip(*raw));
  if (word == "1" || word == "true" || word == "on" || word == "yes") return true;
  if (word == "0" || word == "false" || word == "off" || word == "no") return false;
  logger()->warn("{}={} is not a recognised boolean; using default ON", name, repr(*raw));
  return true;
}

// `fallback` is returned as given, with no check against `lo` and `hi`, so a caller must pass one
// that already lies in the range.
std::int64_t read_bounded_int(std::string_view name, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
  const auto raw = setting(name);
  if (!raw) return fallback;
  const auto value = parse_py_int(*raw);
  if (!value) {
    logger()->warn("{}={} is not an integer; using default {}", name, repr(*raw), fallback);
    return fallback;
  }
  // Both bounds are inclusive: with [1, 500], 500 is kept and 501 gives the fallback.
  if (*value < lo || *value > hi) {
    logger()->warn("{}={} is outside [{}, {}]; using default {}", name, repr(*raw), lo, hi, fallback);
    return fallback;
  }
  return *value;
}

// The text of a pool row to score: `content_of`, else the row's "content"
// when it is text; nothing becomes "".
std::string row_text(const Json& row, const PoolRowText& content_of) {
  // A given reader replaces the "content" field altogether: when it returns nothing the row counts
  // as "", even if "content" holds text.
  if (content_of) return content_of(row).value_or(std::string());
  if (!row.is_object()) return {};
  auto it = row.find("content");
  if (it == row.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The reference points into the row's own JSON string, so it is valid only while the row lives
// unchanged. A row that is no object, lacks the key or holds a non-text id ends in the throw.
const std::string& row_node_id(const Json& row) {
  if (row.is_object()) {
    auto it = row.find("node_id");
    if (it != row.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  throw MissingKeyError("node_id");
}

}  // namespace

// ---- Settings ---------------------------------------------------------------------

bool rerank_enabled() { return read_switch(RERANK_ENV); }

bool rerank_fp16() { return read_switch(RERANK_FP16_ENV); }

std::int64_t rerank_depth() { return read_bounded_int(RERANK_DEPTH_ENV, RERANK_DEPTH, 1, 500); }

std::int64_t rerank_superseded_penalty() {
  return read_bounded_int(RERANK_SUPERSEDED_PENALTY_ENV, DEFAULT_RERANK_SUPERSEDED_PENALTY, 0, 1000);
}

// ---- Reordering -------------------------------------------------------------------

std::vector<std::size_t> rerank_pool(Rescorer& reranker, std::string_view query, const std::vector<Json>& pool,
                                     const PoolNodeLookup& get_node, std::int64_t superseded_penalty,
                                     std::optional<std::int64_t> depth, const PoolRowText& content_of) {
  if (pool.empty()) return {};
  // The clamp has to come before the cast to an unsigned type: -5 cast directly would be a huge
  // number, and the minimum below would then pick the whole pool instead of no row.
  const std::int64_t d = std::max<std::int64_t>(0, depth ? *depth : rerank_depth());
  const std::size_t head = std::min(pool.size(), static_cast<std::size_t>(d));

  RescoreItems items;
  items.reserve(head);
  for (std::size_t i = 0; i < head; ++i) items.emplace_back(row_node_id(pool[i]), row_text(pool[i], content_of));

  std::vector<std::size_t> order(pool.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Called even when `head` is 0. An empty list is still an order, so the tail and the push-down
  // below go ahead; only a missing order returns the pool's own order, without any push-down.
  const auto ranked = reranker.rescore(query, items);
  if (!ranked) return order;

  // The keys are views into the id strings of `items`, so `items` must stay unchanged while this
  // map is in use. For a repeated id, emplace keeps the first position.
  std::unordered_map<std::string_view, std::size_t> head_position;
  for (std::size_t i = 0; i < head; ++i) head_position.emplace(items[i].first, i);
  std::vector<std::size_t> reranked;
  reranked.reserve(pool.size());
  std::vector<bool> taken(head, false);
  // A head row that the rescorer doesn't name is left out of the result. With seven rows, depth 3
  // and the answer C, zz, A for rows A, B, C, `reranked` becomes 2, 0 and then 3 to 6.
  for (const auto& id : *ranked) {
    auto it = head_position.find(id);
    // An id naming no head row is skipped; a row is carried over once.
    if (it == head_position.end() || taken[it->second]) continue;
    taken[it->second] = true;
    reranked.push_back(it->second);
  }
  for (std::size_t i = head; i < pool.size(); ++i) reranked.push_back(i);

  if (superseded_penalty <= 0) return reranked;
  // Indexed by place in `reranked`, not by pool position, because the penalty counts from the new
  // order. Tail rows are looked up too, so with a penalty their ids must be present as well.
  std::vector<bool> historical(reranked.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < reranked.size(); ++i) {
    const auto node = get_node(row_node_id(pool[reranked[i]]));
    if (node && node->state == core::NodeState::HISTORICAL) historical[i] = any = true;
  }
  if (!any) return reranked;
  std::vector<std::size_t> positions(reranked.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  // With penalty 4, a historical row at place 1 gets key 5 and ties with the row at place 5. The
  // stable sort leaves it ahead of that row, so a lone historical row passes at most penalty - 1
  // others, here the three at places 2 to 4.
  const auto key = [&](std::size_t i) {
    return static_cast<std::int64_t>(i) + (historical[i] ? superseded_penalty : 0);
  };
  std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<std::size_t> result;
  result.reserve(positions.size());
  // `positions` holds places in `reranked`; this maps them back to positions in the pool, which is
  // what the caller expects.
  for (std::size_t p : positions) result.push_back(reranked[p]);
  return result;
}

// ---- The reranker --------------------------------------------------------------------

QueryReranker::QueryReranker(std::string model_name) : _model_name(std::move(model_name)) {}

QueryReranker::~QueryReranker() = default;

// After a failed load this returns false without the notice, since _ensure_model has already
// logged a warning. A true answer before loading rests on the probe alone, so the load may still
// fail later.
bool QueryReranker::available() {
  if (_model_loaded.load()) return true;
  if (_load_failed.load()) return false;
  if (cross_encoder_runtime()->probe()) return true;
  _log_unavailable_once("the cross-encoder runtime cannot be loaded in this process");
  return false;
}

void QueryReranker::_log_unavailable_once(std::string_view reason) {
  // The exchange sets the flag and reads its old value in one atomic step, so only one of several
  // racing threads goes on to log.
  if (_unavailable_logged.exchange(true)) return;
  logger()->info("rerank stage unavailable ({}); recall serves the un-reranked order", reason);
}

// Both flags are checked again here because a caller may have waited for `_lock` while another
// thread finished or failed the load; without this the load would run a second time.
bool QueryReranker::_ensure_model() {
  if (_model_loaded.load()) return true;
  if (_load_failed.load()) return false;
  try {
    for (const auto& [name, value] : embeddings::offline_env_if_cached(
             {_model_name, std::string(embeddings::SentenceTransformersProvider::DEFAULT_MODEL)})) {
      // This changes the environment of the whole process, and comes before the runtime is asked
      // for the model so that the load already sees the values.
      env_set(name, value);
    }
    const auto runtime = cross_encoder_runtime();
    std::shared_ptr<CrossEncoderNetwork> model;
    try {
      model = runtime->load(_model_name, /*local_only=*/true);
    } catch (const std::exception&) {
      // Not in the local cache (or unreadable there): the second attempt may
      // fetch it; only its failure is worth a line.
      model = runtime->load(_model_name, /*local_only=*/false);
    }
    // A null network would be dereferenced below; throwing sends it to the outer catch, which
    // records the failure.
    if (!model) throw StateError("the cross-encoder runtime returned no model");
    std::string precision = "fp32";
    if (rerank_fp16()) {
      // The inner try keeps a failed conversion from counting as a failed load. `precision`
      // changes only after to_half returns, so the ready line reports what was applied. The
      // conversion also finishes before `_model` is set, so no other thread can be predicting with
      // the network meanwhile.
      try {
        if (model->device_kind() == "cuda") {
          model->to_half();
          precision = "fp16";
        }
      } catch (const std::exception& e) {
        logger()->warn("rerank fp16 requested but not applied; serving fp32\n{}", exception_trace(e));
      }
    }
    _model = std::move(model);
    _model_loaded.store(true);
    logger()->info("rerank stage ready ({}, {})", _model_name, precision);
    return true;
  } catch (const std::exception& e) {
    _load_failed.store(true);
    logger()->warn("rerank model {} failed to load; stage disabled for this process\n{}", _model_name,
                   exception_trace(e));
    return false;
  }
}

bool QueryReranker::prewarm() {
  std::lock_guard guard(_lock);
  return _ensure_model();
}

std::shared_ptr<CrossEncoderNetwork> QueryReranker::_loaded_model() {
  // Set once under `_lock` before the flag, never changed after: a reader
  // that sees the flag reads the pointer without the lock.
  if (_model_loaded.load()) return _model;
  std::lock_guard guard(_lock);
  if (!_ensure_model()) return nullptr;
  return _model;
}

std::optional<std::vector<std::string>> QueryReranker::rescore(std::string_view query, const RescoreItems& items) {
  // Comes before _loaded_model, so an empty call never starts a load and gives an empty list even
  // after a failed one.
  if (items.empty()) return std::vector<std::string>{};
  // The forward pass runs with no lock held: the network is read-only once
  // loaded, and any number of recalls score with it at once. This call's
  // own reference keeps it alive for the pass.
  const std::shared_ptr<CrossEncoderNetwork> model = _loaded_model();
  if (!model) return std::nullopt;
  std::vector<std::string> readable_ids;
  std::vector<std::string> unreadable_ids;
  // Grows in step with `readable_ids`, so the score at index i belongs to the id at index i.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [id, text] : items) {
    if (text.empty() || core::is_unreadable(text)) {
      unreadable_ids.push_back(id);
    } else {
      readable_ids.push_back(id);
      pairs.emplace_back(std::string(query), text);
    }
  }
  // With no readable text there is nothing to rank, so the caller keeps its own order instead of
  // getting a list of unreadable ids.
  if (pairs.empty()) return std::nullopt;
  std::vector<double> scores;
  try {
    scores = model->predict(pairs);
    // The sort below indexes `scores` by positions in `readable_ids`; a shorter vector would be
    // read past its end.
    if (scores.size() != pairs.size()) {
      throw StateError("the cross-encoder gave " + std::to_string(scores.size()) + " scores for " +
                       std::to_string(pairs.size()) + " pairs");
    }
  } catch (const std::exception& e) {
    // The query is named by its digest: the daemon log is plaintext.
    logger()->warn("rerank predict failed for query {}; serving the un-reranked order\n{}",
                   query_log_form(utf8_cut(query, 80)), exception_trace(e));
    // No flag is set here, unlike after a failed load, so the next call tries the prediction
    // again.
    return std::nullopt;
  }
  std::vector<std::size_t> order(readable_ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Highest first; a NaN below every number (a NaN in the comparison itself
  // would break the strict weak order a sort needs).
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x = scores[a];
    const double y = scores[b];
    // Scores NaN, -3 and 4 come out as 4, -3, NaN. Two NaNs compare as equal and keep their input
    // order.
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  });
  std::vector<std::string> result;
  result.reserve(items.size());
  // `order` holds each index once, so no id is moved from twice.
  for (std::size_t i : order) result.push_back(std::move(readable_ids[i]));
  for (auto& id : unreadable_ids) result.push_back(std::move(id));
  return result;
}

namespace {

std::mutex& shared_lock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<QueryReranker>& shared_slot() {
  static std::unique_ptr<QueryReranker> slot;
  return slot;
}

}  // namespace

// The lock covers creating and finding the instance, not its use. Creating it loads no model; the
// first prewarm or non-empty rescore does that.
QueryReranker& shared_reranker() {
  std::lock_guard guard(shared_lock());
  auto& slot = shared_slot();
  if (!slot) slot = std::make_unique<QueryReranker>();
  return *slot;
}

void reset_shared_reranker_for_tests() {
  std::lock_guard guard(shared_lock());
  shared_slot().reset();
}

}  // namespace vorna::retrieval
