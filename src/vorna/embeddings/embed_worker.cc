#include "vorna/embeddings/embed_worker.h"

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "vorna/base/env.h"
#include "vorna/base/error.h"
#include "vorna/base/text.h"
#include "vorna/embeddings/sentence_model.h"

namespace vorna::embeddings {

namespace {

class WorkerError : public vorna::Error {
 public:
  using Error::Error;
};

std::string_view strip_ascii(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

// Writes the rows as one reply frame; every row must have the same length.
void write_rows(std::FILE* out, const std::vector<std::vector<float>>& rows) {
  const std::size_t dim = rows.empty() ? 0 : rows.front().size();
  std::vector<float> payload;
  payload.reserve(rows.size() * dim);
  for (const auto& row : rows) {
    if (row.size() != dim) throw WorkerError("the model returned rows of different lengths");
    payload.insert(payload.end(), row.begin(), row.end());
  }
  Json header = Json::object();
  header["rows"] = rows.size();
  header["dim"] = dim;
  header["bytes"] = payload.size() * sizeof(float);
  write_frame(out, header, payload.data(), payload.size() * sizeof(float));
}

// A request's "threads" as a thread count: a positive integer (at most
// MAX_REQUEST_THREADS), else 0, the runtime's own count.
constexpr std::uint64_t MAX_REQUEST_THREADS = 1024;
int thread_count(const Json& value) {
  if (value.is_number_unsigned()) {
    return static_cast<int>(std::min(value.get<std::uint64_t>(), MAX_REQUEST_THREADS));
  }
  if (value.is_number_integer() && value.get<std::int64_t>() > 0) {
    return static_cast<int>(std::min(static_cast<std::uint64_t>(value.get<std::int64_t>()), MAX_REQUEST_THREADS));
  }
  return 0;
}

}  // namespace

void write_frame(std::FILE* out, const Json& header, const void* payload, std::size_t payload_bytes) {
  const std::string line = json_dump(header) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() ||
      (payload_bytes > 0 && std::fwrite(payload, 1, payload_bytes, out) != payload_bytes) || std::fflush(out) != 0) {
    throw WorkerError(fmt::format("cannot write a frame: {}", std::strerror(errno)));
  }
}

void serve_embed_requests(std::FILE* in, std::FILE* out, const EncodeFn& encode) {
  char* raw = nullptr;
  std::size_t capacity = 0;
  std::unique_ptr<char*, void (*)(char**)> owner(&raw, [](char** p) { std::free(*p); });
  for (;;) {
    const ssize_t n = ::getline(&raw, &capacity, in);
    if (n < 0) {
      if (std::ferror(in)) throw WorkerError(fmt::format("cannot read a request: {}", std::strerror(errno)));
      return;  // end of input
    }
    const std::string_view line = strip_ascii(std::string_view(raw, static_cast<std::size_t>(n)));
    if (line.empty()) continue;
    if (!utf8_valid(line)) throw WorkerError("request line is not UTF-8");
    const Json request = json_parse(line);
    if (!request.is_object()) throw WorkerError("request line is not a JSON object");
    const auto cmd_it = request.find("cmd");
    const std::string cmd = cmd_it != request.end() && cmd_it->is_string() ? cmd_it->get<std::string>() : "";
    const auto normalize_it = request.find("normalize");
    const bool normalize = normalize_it == request.end() || json_truthy(*normalize_it);
    const auto threads_it = request.find("threads");
    const int threads = threads_it == request.end() ? 0 : thread_count(*threads_it);

    if (cmd == "embed") {
      const auto text = request.find("text");
      if (text == request.end()) throw WorkerError("\"embed\" request without \"text\"");
      if (!text->is_string()) throw WorkerError("\"text\" is not a string");
      const auto rows = encode({text->get<std::string>()}, normalize, threads);
      if (rows.size() != 1) throw WorkerError("the model returned no vector");
      write_rows(out, rows);
    } else if (cmd == "embed_batch") {
      const auto texts_it = request.find("texts");
      if (texts_it == request.end()) throw WorkerError("\"embed_batch\" request without \"texts\"");
      if (!texts_it->is_array()) throw WorkerError("\"texts\" is not a list");
      std::vector<std::string> texts;
      texts.reserve(texts_it->size());
      for (const auto& t : *texts_it) {
        if (!t.is_string()) throw WorkerError("\"texts\" holds a value that is not a string");
        texts.push_back(t.get<std::string>());
      }
      const auto rows = encode(texts, normalize, threads);
      if (rows.size() != texts.size()) throw WorkerError("the model returned a vector count unlike the text count");
      write_rows(out, rows);
    } else if (cmd == "shutdown") {
      return;
    }
    // Any other command, or none: no reply, read on.
  }
}

int run_embed_worker(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorna-embed-worker MODEL_NAME DEVICE\n");
    return 2;
  }
  try {
    env_set("TOKENIZERS_PARALLELISM", "true");
    ::signal(SIGINT, SIG_IGN);
    // Encodes on every core (the runtime's default): the provider sends the
    // texts of all callers waiting together as one batch. So does each of
    // several workers of one provider: two batches at once take about as
    // long either way, while a share of the cores would slow a batch that
    // runs alone.
    const std::string model_name = argv[1];
    const std::string device = argv[2];

    std::unique_ptr<SentenceModel> model;
    try {
      // The local cache first: a load that may download asks the hub on
      // every load, and fails on a machine whose network is unreachable
      // without being declared offline, although the model is cached.
      model = SentenceModel::load(model_name, device, /*local_only=*/true);
    } catch (const std::exception& local_failure) {
      std::fprintf(stderr, "vorna-embed-worker: not loadable from the local cache (%s); trying the hub\n",
                   local_failure.what());
      model = SentenceModel::load(model_name, device, /*local_only=*/false);
    }
    (void)model->encode({"warmup"}, false);

    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    Json ready = Json::object();
    ready["ready"] = true;
    ready["dim"] = model->dimension();
    ready["binary"] = true;
    ready["bytes"] = 0;
    write_frame(stdout, ready, nullptr, 0);

    serve_embed_requests(stdin, stdout, [&model](const std::vector<std::string>& texts, bool normalize, int threads) {
      return model->encode(texts, normalize, threads);
    });
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorna-embed-worker: error: %s\n", e.what());
    return 1;
  }
}

}  // namespace vorna::embeddings
