#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ratio.h"
#include "vorna/base/encoding.h"
#include "vorna/base/encoding_internal.h"
#include "vorna/base/json.h"
#include "vorna/base/text.h"

namespace {

// A record shaped like a stored memory: nested maps, a float vector, texts
// with non-ASCII characters, timestamps as text.
vorna::Json sample_record(int i) {
  vorna::Json embedding = vorna::Json::array();
  for (int k = 0; k < 384; ++k) embedding.push_back(0.001 * (k * 7 % 997) - 0.5);
  return vorna::Json{
      {"id", "9f1c2b7e-0c4d-4a8e-b1f2-" + std::to_string(100000000000 + i)},
      {"content", "Caf\xC3\xA9 meeting notes \xE2\x80\x94 agreed to ship on Friday"},
      {"content_embedding", embedding},
      {"memory_kind", "semantic"},
      {"temporal",
       {{"created_at", "2026-01-02 03:04:05.250000+00:00"}, {"access_count", 3},
        {"expires_at", nullptr}}},
      {"salience", {{"score", 0.5}, {"factors", {{"recency", 1.0}, {"user_emphasis", 0.25}}}}},
      {"data_type_tags", vorna::Json::array({"note", "work"})},
  };
}

void BM_JsonDumpCompact(benchmark::State& state) {
  vorna::Json record = sample_record(1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vorna::json_dump(record);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonDumpCompact);

void BM_JsonParse(benchmark::State& state) {
  std::string text = vorna::json_dump(sample_record(1));
  for (auto _ : state) {
    vorna::Json value = vorna::json_parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse);

// A store file's id-keyed map of many records, read in one go.
void BM_JsonParseLargeObject(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < state.range(0); ++i) {
    if (i > 0) text += ", ";
    text += "\"node-" + std::to_string(i) + "\": {\"accessibility\": 1.0, \"state\": \"active\"}";
  }
  text += "}";
  for (auto _ : state) {
    vorna::Json value = vorna::json_parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JsonParseLargeObject)->Arg(10000)->Arg(100000);

void BM_Utf8Length(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "memory \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
  for (auto _ : state) benchmark::DoNotOptimize(vorna::utf8_length(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Length);

// The one-pass decoding of sealed values as the store's rows hold them
// (base64 of `range(0)` bytes: 585 give an edge's 780 characters, 1912 a
// node's 2552), with the kernel base64_decode_lenient runs on this
// processor against the table loop alone in the same run; every other
// vector kernel the processor has is a counter of its own. All in ns per
// text, the best of the passes over 1000 texts.
void BM_Base64DecodeSealed(benchmark::State& state) {
  using vorna::encoding_detail::CleanB64Kernel;
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    texts.push_back(vorna::base64_encode(bytes));
  }
  using Clock = std::chrono::steady_clock;
  const auto pass = [&](CleanB64Kernel kernel) {
    std::size_t decoded = 0;
    const auto start = Clock::now();
    for (const std::string& text : texts) {
      std::optional<std::string> bytes = vorna::encoding_detail::decode_clean_b64_using(text, kernel);
      decoded += bytes ? bytes->size() : 0;
      benchmark::DoNotOptimize(bytes);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (decoded != texts.size() * static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("a text did not decode");
    }
    return ns / static_cast<double>(texts.size());
  };
  const std::vector<CleanB64Kernel>& kernels = vorna::encoding_detail::clean_b64_kernels();
  std::vector<double> best(kernels.size(), 0.0);
  for (auto _ : state) {
    for (std::size_t k = 0; k < kernels.size(); ++k) {
      const double ns = pass(kernels[k]);
      best[k] = best[k] == 0.0 ? ns : std::min(best[k], ns);
    }
  }
  state.counters["chars"] = static_cast<double>(texts[0].size());
  for (std::size_t k = 1; k + 1 < kernels.size(); ++k) {
    state.counters[std::string(vorna::encoding_detail::kernel_name(kernels[k]))] = best[k];
  }
  vorna::bench::report_ratio(state, best.back(), best.front(),
                             "ns per text (" + std::string(vorna::encoding_detail::kernel_name(kernels.back())) +
                                 " against the table loop), lower is better");
}
BENCHMARK(BM_Base64DecodeSealed)->Arg(585)->Arg(1912);

}  // namespace
