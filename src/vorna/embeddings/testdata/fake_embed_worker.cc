// A stand-in for vorna-embed-worker in the provider's tests. It speaks the
// worker protocol through the real request loop, with vectors from the mock
// provider (doubled when normalisation is off, so a test can see the flag),
// and misbehaves on purpose as its first argument, the "model name", asks:
//
//   ok[:DIM]           answer every request (dimension 4 by default)
//   die-at:N           the N-th request over all workers of the test kills
//                      the worker that serves it (once)
//   die-every          every worker is killed by its first request
//   fail-start:LINES   write LINES lines to stderr and exit before the ready frame
//   fail-start-blank   write only blanks to stderr and exit before the ready frame
//   bad-size           reply {"rows": 2, "dim": 384, "bytes": 3000}
//   wrong-dim          reply with dim 8 after a ready frame with dim 4
//   short:K            reply with a 16-byte frame, send K payload bytes and exit
//   garbage-header     reply with a line that is not JSON
//   header:LINE        reply with LINE as the header and no payload
//   noisy-ready        write a line that is not JSON before the ready frame,
//                      then as ok
//   ignore-shutdown    stay alive after the shutdown line
//   child:MB           start a child process holding MB MiB, then as ok
//
// With VORNA_FAKE_WORKER_STATE set to a directory it appends one line per
// start to "starts" (pid, device, HF_HUB_OFFLINE, the names of the storage
// secrets in its environment or "-") and one line per encoded
// request to "requests" (the texts as JSON). In every answering mode a
// request holding the text "hold" followed by any suffix waits, before it is
// answered, until a writer has opened and closed the FIFO "gate" followed by
// the same suffix in that directory, and a request holding the text
// "poison" kills the worker that reads it.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/embeddings/embed_worker.h"
#include "vorna/embeddings/providers.h"

namespace {

namespace fs = std::filesystem;
using vorna::Json;

std::string g_state;  // state directory or empty

void append(const std::string& file, const std::string& line) {
  if (g_state.empty()) return;
  std::ofstream out(fs::path(g_state) / file, std::ios::app);
  out << line << "\n";
}

int count_lines(const std::string& file) {
  if (g_state.empty()) return 0;
  std::ifstream in(fs::path(g_state) / file);
  int n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ready(int dim) {
  Json header = Json::object();
  header["ready"] = true;
  header["dim"] = dim;
  header["binary"] = true;
  header["bytes"] = 0;
  vorna::embeddings::write_frame(stdout, header, nullptr, 0);
}

// Reads request lines and answers each with `reply`, until end of input.
template <class Reply>
void each_request(Reply reply) {
  char buffer[1 << 16];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    if (std::strspn(buffer, " \t\r\n") == std::strlen(buffer)) continue;
    reply(std::string(buffer));
  }
}

// Returns once the child holds its memory, so that the first measurement sees it.
void hold_memory_in_child(int megabytes) {
  const pid_t parent = ::getpid();
  int ready_pipe[2];
  if (::pipe(ready_pipe) != 0) std::_Exit(4);
  if (::fork() == 0) {
    std::vector<char> block(static_cast<std::size_t>(megabytes) << 20);
    for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
    if (::write(ready_pipe[1], "r", 1) != 1) std::_Exit(4);
    // Lives as long as the worker does.
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::_Exit(0);
  }
  char byte = 0;
  if (::read(ready_pipe[0], &byte, 1) != 1) std::_Exit(4);
  ::close(ready_pipe[0]);
  ::close(ready_pipe[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string spec = argv[1];
  const std::string device = argv[2];
  g_state = vorna::env_get("VORNA_FAKE_WORKER_STATE").value_or("");
  std::string secrets;
  for (const char* name : {"VORNA_STORAGE_PASSWORD", "VORNA_RECOVERY_KEY", "KELO_RECOVERY_KEY",
                           "KELO_STORAGE_PASSWORD", "VORNA_STORAGE_KEY_COMMAND"}) {
    if (vorna::env_get(name)) secrets += (secrets.empty() ? "" : ",") + std::string(name);
  }
  append("starts", std::to_string(::getpid()) + " " + device + " HF_HUB_OFFLINE=" +
                       vorna::env_get("HF_HUB_OFFLINE").value_or("-") + " secrets=" +
                       (secrets.empty() ? "-" : secrets));

  const auto colon = spec.find(':');
  const std::string mode = spec.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : spec.substr(colon + 1);

  if (mode == "fail-start") {
    const int lines = std::atoi(arg.c_str());
    for (int i = 1; i <= lines; ++i) std::fprintf(stderr, "stderr line %d\n", i);
    return 3;
  }
  if (mode == "fail-start-blank") {
    std::fprintf(stderr, "  \n\t\n");
    return 3;
  }
  if (mode == "bad-size" || mode == "wrong-dim" || mode == "short" || mode == "garbage-header" || mode == "header") {
    ready(4);
    each_request([&](const std::string&) {
      if (mode == "header") write_line(arg);
      if (mode == "bad-size") write_line("{\"rows\": 2, \"dim\": 384, \"bytes\": 3000}");
      if (mode == "wrong-dim") write_line("{\"rows\": 1, \"dim\": 8, \"bytes\": 32}");
      if (mode == "garbage-header") write_line("this is not a header");
      if (mode == "short") {
        write_line("{\"rows\": 1, \"dim\": 4, \"bytes\": 16}");
        const std::string part(static_cast<std::size_t>(std::atoi(arg.c_str())), '\0');
        std::fwrite(part.data(), 1, part.size(), stdout);
        std::fflush(stdout);
        std::_Exit(0);
      }
    });
    return 0;
  }

  int dim = 4;
  if (mode == "ok" && !arg.empty()) dim = std::atoi(arg.c_str());
  if (mode == "child") hold_memory_in_child(std::atoi(arg.c_str()));
  const vorna::embeddings::MockEmbeddingProvider mock(dim);
  if (mode == "noisy-ready") write_line("loading the model...");
  ready(dim);
  vorna::embeddings::serve_embed_requests(stdin, stdout, [&](const std::vector<std::string>& texts, bool normalize,
                                                              int threads) {
    if (mode == "die-every") ::raise(SIGKILL);
    if (mode == "die-at" && count_lines("requests") + 1 == std::atoi(arg.c_str()) && count_lines("died") == 0) {
      append("died", "1");
      ::raise(SIGKILL);
    }
    append("requests", vorna::json_dump(Json(texts)));
    append("threads", std::to_string(threads));
    for (const auto& text : texts) {
      if (text == "poison") ::raise(SIGKILL);
      if (text.starts_with("hold") && !g_state.empty()) {
        // Blocks until the test opens the gate, then until it closes it.
        const int gate = ::open((fs::path(g_state) / ("gate" + text.substr(4))).c_str(), O_RDONLY);
        char byte;
        while (gate >= 0 && ::read(gate, &byte, 1) > 0) {
        }
        if (gate >= 0) ::close(gate);
      }
    }
    std::vector<std::vector<float>> rows;
    for (const auto& text : texts) {
      std::vector<float> row;
      for (double x : mock.embed(text)) row.push_back(static_cast<float>(normalize ? x : 2 * x));
      rows.push_back(std::move(row));
    }
    return rows;
  });
  if (mode == "ignore-shutdown") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  return 0;
}
