#include "vorna/embeddings/providers.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"
#include "vorna/embeddings/providers_internal.h"

namespace vorna::embeddings {

namespace {

constexpr std::string_view kEmbedDeviceEnv = "VORNA_EMBED_DEVICE";

// A decimal integer: an optional sign and digits, white space around.
// Values beyond 64 bits saturate.
std::int64_t parse_int_setting(std::string_view name, std::string_view fallback) {
  const std::string raw = env_get(name).value_or(std::string(fallback));
  const std::string text = py_strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) {
    throw InvalidValueError(fmt::format("{} is not a decimal integer: {}", name, python_repr(Json(raw))));
  }
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      throw InvalidValueError(fmt::format("{} is not a decimal integer: {}", name, python_repr(Json(raw))));
    }
    if (!saturated && (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))) {
      saturated = true;
    }
  }
  if (saturated) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return negative ? -value : value;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// The caller's stack, outermost frame first, at most the 25 innermost frames.
std::string capture_stack() {
  constexpr int kMaxFrames = 25;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = n - 1; i >= 0; --i) {
    std::string entry = symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x1f) [0x...]": show the function demangled.
    const auto open = entry.find('(');
    const auto plus = entry.find('+', open == std::string::npos ? 0 : open);
    std::string where = entry;
    std::string function = "??";
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      where = entry.substr(0, open);
      const std::string mangled = entry.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      function = status == 0 && demangled ? demangled.get() : mangled;
    }
    out += fmt::format("  File \"{}\", in {}\n    {}\n", where, function, entry);
  }
  return out;
}

}  // namespace

std::shared_ptr<spdlog::logger> subprocess_logger() {
  static const auto logger = get_logger("vorna.embeddings.providers.subprocess");
  return logger;
}

// ---- Mock provider --------------------------------------------------------------

MockEmbeddingProvider::MockEmbeddingProvider(int dimension)
    : _dimension(dimension), _model_name(fmt::format("mock-{}d", dimension)) {}

Embedding MockEmbeddingProvider::embed(const std::string& text) const {
  const std::string digest = sha256_hex(text);  // 64 lower-case hex digits
  Embedding values;
  values.reserve(static_cast<std::size_t>(std::max(_dimension, 0)));
  for (int i = 0; i < _dimension; ++i) {
    // The 32 digest bytes repeat when more values are needed than it has.
    const std::size_t start = (2 * static_cast<std::size_t>(i)) % digest.size();
    const int b = std::stoi(digest.substr(start, 2), nullptr, 16);
    values.push_back((b / 255.0) * 2 - 1);
  }
  return normalize_embedding(values);
}

std::vector<Embedding> MockEmbeddingProvider::embed_batch(const std::vector<std::string>& texts) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(embed(text));
  return out;
}

// ---- Sentence-embedding provider: settings and front ----------------------------------

std::string _resolve_embed_device() {
  const std::string value = unicode_lower(py_strip(env_get(kEmbedDeviceEnv).value_or("")));
  if (value.empty()) return "cpu";
  if (value == "cpu" || value == "cuda" || starts_with(value, "cuda:")) return value;
  subprocess_logger()->warn("{}={} is not a recognised device (cpu / cuda / cuda:N); using cpu", kEmbedDeviceEnv,
                            python_repr(Json(value)));
  return "cpu";
}

SentenceTransformersProvider::SentenceTransformersProvider(std::optional<std::string> model_name,
                                                           std::optional<std::string> device, bool normalize)
    : _model_name(model_name && !model_name->empty() ? *model_name : std::string(DEFAULT_MODEL)),
      _device(device ? *device : _resolve_embed_device()),
      _normalize(normalize),
      _rss_ceiling_bytes(saturating_mul(parse_int_setting("VORNA_EMBED_WORKER_RSS_MAX_MB", "3072"), 1024 * 1024)),
      _probe(proc_memory_probe()),
      _max_batch(std::max<std::int64_t>(1, parse_int_setting("VORNA_EMBED_MAX_BATCH", "256"))),
      _max_text_chars(std::max<std::int64_t>(0, parse_int_setting("VORNA_EMBED_MAX_TEXT_CHARS", "8000"))),
      _worker_program(env_get("VORNA_EMBED_WORKER")) {
  // Unset, a worker per core this process may run on: each query of a
  // recall runs its pass alone on one core, so as many run side by side as
  // there are cores for them.
  _cores = std::max<std::size_t>(1, usable_cores());
  const std::int64_t workers = std::clamp<std::int64_t>(
      env_get("VORNA_EMBED_WORKERS") ? parse_int_setting("VORNA_EMBED_WORKERS", "")
                                     : static_cast<std::int64_t>(_cores),
      1, MAX_WORKERS);
  _workers.reserve(static_cast<std::size_t>(workers));
  for (std::int64_t i = 0; i < workers; ++i) _workers.push_back(std::make_unique<Worker>(static_cast<std::size_t>(i)));
}

int SentenceTransformersProvider::dimension() {
  if (_dimension.load() < 0) {
    // The first worker, which the first caller takes when it is idle.
    Worker& first = *_workers.front();
    std::lock_guard guard(first.lock);
    try {
      _ensure_subprocess(first);
    } catch (...) {
      first.running.store(first.proc != nullptr);
      throw;
    }
    first.running.store(true);
  }
  return _dimension.load();
}

std::string SentenceTransformersProvider::_clip(const std::string& text) const {
  const std::int64_t limit = _max_text_chars;
  if (limit <= 0) return text;
  // Cheap exit: a text of at most `limit` bytes has at most `limit` characters.
  if (text.size() <= static_cast<std::size_t>(limit)) return text;
  if (utf8_length(text) <= static_cast<std::size_t>(limit)) return text;
  return utf8_cut(text, static_cast<std::size_t>(limit));
}

void SentenceTransformersProvider::_note_clipping(std::size_t n_texts, std::size_t raw_chars, std::size_t kept_chars) {
  if (_clip_reported.exchange(true)) return;
  subprocess_logger()->info(
      "Embed input clipped to {} chars/text: {} text(s), {:.1f} MB -> {:.1f} MB ({:.0f}x less). Output vectors are "
      "UNCHANGED -- the model reads only its first ~256 tokens; the remainder was tokenised and discarded. This is "
      "the S1480 memory fix.",
      _max_text_chars, n_texts, static_cast<double>(raw_chars) / 1000000.0,
      static_cast<double>(kept_chars) / 1000000.0,
      static_cast<double>(raw_chars) / static_cast<double>(std::max<std::size_t>(kept_chars, 1)));
}

void SentenceTransformersProvider::_report_if_oversized(std::size_t n_texts, std::size_t n_chars,
                                                         std::string_view where) {
  if (n_texts <= OVERSIZE_TEXTS && n_chars <= OVERSIZE_CHARS) return;
  if (_oversize_reported.exchange(true)) return;
  subprocess_logger()->warn(
      "OVERSIZED EMBED REQUEST via {}: {} texts, {:.1f} MB of text (thresholds {} / {:.1f} MB). This is the shape "
      "that drove the S1480 memory blow-up. Caller stack:\n{}",
      where, n_texts, static_cast<double>(n_chars) / 1000000.0, OVERSIZE_TEXTS,
      static_cast<double>(OVERSIZE_CHARS) / 1000000.0, capture_stack());
}

Embedding SentenceTransformersProvider::embed(const std::string& text) {
  const std::size_t raw_len = utf8_length(text);
  const std::string c = _clip(text);
  const std::size_t kept_len = c.size() == text.size() ? raw_len : utf8_length(c);
  if (raw_len != kept_len) _note_clipping(1, raw_len, kept_len);
  _report_if_oversized(1, kept_len, "embed");

  {
    std::lock_guard guard(_cache_lock);
    if (auto hit = _embed_cache.find(c); hit != _embed_cache.end()) {
      if (auto pos = std::find(_embed_cache_order.begin(), _embed_cache_order.end(), c);
          pos != _embed_cache_order.end()) {
        _embed_cache_order.erase(pos);
      }
      _embed_cache_order.push_back(c);
      return hit->second;
    }
  }

  // The exchange runs without the cache lock: two callers missing on the
  // same text both ask the worker and both store, which does no harm.
  Embedding vector = std::move(_embed_together({c}, /*single=*/true).at(0));

  std::lock_guard guard(_cache_lock);
  _embed_cache[c] = vector;
  _embed_cache_order.push_back(c);
  if (_embed_cache_order.size() > _embed_cache_max) {
    _embed_cache.erase(_embed_cache_order.front());
    _embed_cache_order.pop_front();
  }
  return vector;
}

Embedding SentenceTransformersProvider::_embed_one(Worker& worker, const std::string& text, int threads) {
  Json request = Json::object();
  request["cmd"] = "embed";
  request["text"] = text;
  request["normalize"] = _normalize;
  if (threads > 0) request["threads"] = threads;
  const Reply reply = _send_recv(worker, request, 1);
  if (!reply.has_vectors || reply.rows < 1) {
    throw EmbeddingWorkerError("Embedding subprocess returned no vector");
  }
  return Embedding(reply.vectors.begin(), reply.vectors.begin() + reply.dim);
}

// One caller's texts in the queue; its caller waits until `done`.
struct SentenceTransformersProvider::Waiter {
  const std::vector<std::string>* texts;  // the caller's, alive while it waits
  bool single = false;
  std::vector<Embedding> vectors;  // written by the carrier before `done`
  std::exception_ptr error;
  bool done = false;  // guarded by _queue_lock
};

void SentenceTransformersProvider::_serve_alone(Worker& worker, Waiter& waiter, int threads) noexcept {
  try {
    if (waiter.single) {
      waiter.vectors.clear();
      waiter.vectors.push_back(_embed_one(worker, waiter.texts->front(), threads));
    } else {
      waiter.vectors = _embed_chunk(worker, *waiter.texts, threads);
    }
  } catch (...) {
    waiter.error = std::current_exception();
  }
}

void SentenceTransformersProvider::_serve_group(Worker& worker, const std::vector<Waiter*>& group,
                                                int threads) noexcept {
  if (group.size() == 1) {
    _serve_alone(worker, *group.front(), threads);
    return;
  }
  try {
    std::vector<std::string> texts;
    for (const Waiter* w : group) texts.insert(texts.end(), w->texts->begin(), w->texts->end());
    std::vector<Embedding> vectors = _embed_chunk(worker, texts, threads);
    auto next = vectors.begin();
    for (Waiter* w : group) {
      const auto end = next + static_cast<std::ptrdiff_t>(w->texts->size());
      w->vectors.assign(std::make_move_iterator(next), std::make_move_iterator(end));
      next = end;
    }
    return;
  } catch (...) {
    // Whose texts broke the exchange is unknown: each caller is served on
    // its own, and so gets exactly what it would have got alone.
  }
  for (Waiter* w : group) {
    w->vectors.clear();
    _serve_alone(worker, *w, threads);
  }
}

int SentenceTransformersProvider::_exchange_threads_locked(std::size_t texts, std::size_t callers) const {
  std::size_t busy = 0;
  for (const auto& worker : _workers) busy += worker->busy ? 1 : 0;
  const std::size_t share = busy <= 1 ? _cores : std::max<std::size_t>(1, _cores / busy);
  // The queries of recalls that waited together: a pass for each thread's
  // few texts, not a thread for each text, as the worker would split them.
  if (callers > 1) {
    const std::size_t passes = std::max<std::size_t>(1, (texts + QUERY_PASS_TEXTS - 1) / QUERY_PASS_TEXTS);
    if (passes < share) return static_cast<int>(passes);
  }
  return busy <= 1 ? 0 : static_cast<int>(share);
}

SentenceTransformersProvider::Worker* SentenceTransformersProvider::_idle_worker_locked() {
  // Beside enough short exchanges, texts that do not fill a pass wait for
  // one of them to end: its worker then carries them with the texts that
  // came meanwhile. A long exchange (a bulk embedding) is never waited for.
  std::size_t short_busy = 0;
  for (const auto& worker : _workers) short_busy += worker->busy && worker->carrying <= SHORT_EXCHANGE_TEXTS ? 1 : 0;
  if (short_busy >= std::max(SHORT_EXCHANGES_BESIDE, _cores / SHORT_EXCHANGE_CORES)) {
    std::size_t waiting = 0;
    for (const Waiter* w : _waiting) waiting += w->texts->size();
    if (waiting < QUERY_PASS_TEXTS) return nullptr;
  }
  // A running worker first; a worker that has to be started only when every
  // running one is busy, so a lone caller never starts a second process.
  Worker* unstarted = nullptr;
  for (const auto& worker : _workers) {
    if (worker->busy) continue;
    if (worker->running.load()) return worker.get();
    if (unstarted == nullptr) unstarted = worker.get();
  }
  return unstarted;
}

std::vector<Embedding> SentenceTransformersProvider::_embed_together(const std::vector<std::string>& texts,
                                                                     bool single) {
  Waiter me{&texts, single, {}, nullptr, false};
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(1, _max_batch));
  std::vector<Waiter*> group;
  std::unique_lock lock(_queue_lock);
  _waiting.push_back(&me);
  while (!me.done) {
    // An empty queue while this caller is not done means another carrier
    // took its texts: it waits for that exchange, carrying nothing.
    Worker* worker = _waiting.empty() ? nullptr : _idle_worker_locked();
    if (worker == nullptr) {
      _queue_changed.wait(lock);
      continue;
    }
    // This caller carries the oldest waiting texts, its own among them or
    // not, and comes back for its own when they were left for later or
    // another carrier took them.
    group.clear();
    try {
      group.reserve(_waiting.size());
    } catch (...) {
      _waiting.erase(std::find(_waiting.begin(), _waiting.end(), &me));
      throw;
    }
    std::size_t total = 0;
    while (!_waiting.empty()) {
      Waiter* next = _waiting.front();
      if (!group.empty() && total + next->texts->size() > limit) break;
      total += next->texts->size();
      group.push_back(next);
      _waiting.pop_front();
    }
    worker->busy = true;
    worker->carrying = total;
    // Workers that encode at once share the cores: each runs on its share
    // (its texts then go as one pass a thread, see SentenceModel::encode),
    // rather than every worker putting a thread on every core.
    const int threads = _exchange_threads_locked(total, group.size());
    lock.unlock();
    _serve_group(*worker, group, threads);
    lock.lock();
    for (Waiter* w : group) w->done = true;
    worker->busy = false;
    worker->carrying = 0;
    _queue_changed.notify_all();
  }
  if (me.error) std::rethrow_exception(me.error);
  return std::move(me.vectors);
}

std::size_t SentenceTransformersProvider::waiting_callers() {
  std::lock_guard guard(_queue_lock);
  return _waiting.size();
}

std::vector<Embedding> SentenceTransformersProvider::_embed_chunk(Worker& worker,
                                                                  const std::vector<std::string>& texts,
                                                                  int threads) {
  Json request = Json::object();
  request["cmd"] = "embed_batch";
  request["texts"] = texts;
  request["normalize"] = _normalize;
  if (threads > 0) request["threads"] = threads;
  const Reply reply = _send_recv(worker, request, texts.size());
  if (!reply.has_vectors || static_cast<std::size_t>(reply.rows) != texts.size()) {
    throw EmbeddingWorkerError(fmt::format("Embedding subprocess returned {} vectors for {} texts",
                                           reply.has_vectors ? reply.rows : 0, texts.size()));
  }
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (int r = 0; r < reply.rows; ++r) {
    const auto row = reply.vectors.begin() + static_cast<std::ptrdiff_t>(r) * reply.dim;
    out.emplace_back(row, row + reply.dim);
  }
  return out;
}

std::vector<Embedding> SentenceTransformersProvider::embed_batch(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  std::size_t raw_chars = 0;
  std::size_t kept_chars = 0;
  std::vector<std::string> clipped;
  clipped.reserve(texts.size());
  for (const auto& text : texts) {
    raw_chars += utf8_length(text);
    clipped.push_back(_clip(text));
    kept_chars += utf8_length(clipped.back());
  }
  const std::size_t n = clipped.size();
  if (raw_chars != kept_chars) _note_clipping(n, raw_chars, kept_chars);
  _report_if_oversized(n, kept_chars, "embed_batch");

  const auto chunk = static_cast<std::size_t>(std::max<std::int64_t>(1, _max_batch));
  if (n <= chunk) return _embed_together(clipped, /*single=*/false);
  std::vector<Embedding> out;
  out.reserve(n);
  for (std::size_t start = 0; start < n; start += chunk) {
    const std::size_t end = std::min(n, start + chunk);
    std::vector<std::string> part(std::make_move_iterator(clipped.begin() + static_cast<std::ptrdiff_t>(start)),
                                  std::make_move_iterator(clipped.begin() + static_cast<std::ptrdiff_t>(end)));
    auto vectors = _embed_together(part, /*single=*/false);
    for (auto& v : vectors) out.push_back(std::move(v));
  }
  return out;
}

// ---- Factory --------------------------------------------------------------------------

EmbeddingProvider create_embedding_provider(std::string_view provider_type, std::optional<std::string> model_name,
                                            const ProviderArgs& args) {
  if (provider_type == "sentence-transformers") {
    // The sentence-embedding constructor takes model_name, device and
    // normalize; an argument meant for another provider is refused as it would be there.
    if (args.dimension) {
      throw InvalidValueError("SentenceTransformersProvider does not take the argument 'dimension'");
    }
    return EmbeddingProvider(std::make_shared<SentenceTransformersProvider>(std::move(model_name), args.device,
                                                                            args.normalize.value_or(true)));
  }
  if (provider_type == "mock") {
    return EmbeddingProvider(std::make_shared<MockEmbeddingProvider>(args.dimension.value_or(384)));
  }
  throw InvalidValueError(fmt::format("Unknown provider type: {}", provider_type));
}

}  // namespace vorna::embeddings
