#pragma once

// A provider for tests: it records every call with its arguments and
// answers with responses the test queues (or a default one). Header-only,
// so the tests of any library that consults a provider can use it.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorna/llm/protocol.h"

namespace vorna::llm {

// Thread-safety: every member from any thread (one mutex around the record
// and the queue); the answer is copied out before it is returned.
class RecordingProvider : public LLMProvider {
 public:
  struct CompleteCall {
    std::string prompt;
    CompleteOptions options;
  };
  struct CompleteJsonCall {
    std::string prompt;
    CompleteJsonOptions options;
  };

  LLMResponse complete(const std::string& prompt, const CompleteOptions& options = {}) override {
    std::lock_guard guard(_mutex);
    _complete_calls.push_back({prompt, options});
    return _next_locked();
  }

  LLMResponse complete_json(const std::string& prompt, const CompleteJsonOptions& options = {}) override {
    std::lock_guard guard(_mutex);
    _json_calls.push_back({prompt, options});
    return _next_locked();
  }

  LLMMetadata get_metadata() override {
    std::lock_guard guard(_mutex);
    ++_metadata_calls;
    return metadata;
  }

  void close() override {
    std::lock_guard guard(_mutex);
    ++_close_calls;
  }

  // Queues the answer of the next completion; without one, a completion
  // answers default_answer.
  void answer_with(LLMResponse response) {
    std::lock_guard guard(_mutex);
    _answers.push_back(std::move(response));
  }
  // The answer of a completion when nothing is queued.
  void set_default_answer(LLMResponse response) {
    std::lock_guard guard(_mutex);
    _default_answer = std::move(response);
  }

  std::vector<CompleteCall> complete_calls() const {
    std::lock_guard guard(_mutex);
    return _complete_calls;
  }
  std::vector<CompleteJsonCall> json_calls() const {
    std::lock_guard guard(_mutex);
    return _json_calls;
  }
  int metadata_calls() const {
    std::lock_guard guard(_mutex);
    return _metadata_calls;
  }
  int close_calls() const {
    std::lock_guard guard(_mutex);
    return _close_calls;
  }

  // What get_metadata() reports; set by the test before use.
  LLMMetadata metadata{"recording", "fake-model"};

 private:
  LLMResponse _next_locked() {
    if (_answers.empty()) return _default_answer;
    LLMResponse next = std::move(_answers.front());
    _answers.pop_front();
    return next;
  }

  mutable std::mutex _mutex;
  std::vector<CompleteCall> _complete_calls;
  std::vector<CompleteJsonCall> _json_calls;
  int _metadata_calls = 0;
  int _close_calls = 0;
  std::deque<LLMResponse> _answers;
  LLMResponse _default_answer{""};
};

}  // namespace vorna::llm
