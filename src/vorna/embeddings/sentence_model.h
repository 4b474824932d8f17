#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorna/base/error.h"

namespace vorna::embeddings {

class ModelLoadError : public vorna::Error {
  using Error::Error;
};

// Where the hub cache is (HUGGINGFACE_HUB_CACHE, else HF_HOME/hub, else ~/.cache/huggingface/hub).
std::filesystem::path hub_cache_dir();

// The snapshot directory of `model_name` in the cache (models--ORG--NAME/snapshots/<refs/main>),
// trying "sentence-transformers/" for a bare name as the hub cache rules say; nothing when absent.
std::optional<std::filesystem::path> find_cached_snapshot(const std::string& model_name);

// A loaded sentence-embedding model (BERT + pooling [+ Normalize]); const methods are thread-safe.
class SentenceModel {
 public:
  // local_only: from the cache only; otherwise download missing files first (never while HF_HUB_OFFLINE is set).
  // device: "cpu" (others are refused with ModelLoadError unless they mean cpu). Throws ModelLoadError.
  static std::unique_ptr<SentenceModel> load(const std::string& model_name, const std::string& device,
                                             bool local_only);
  static std::unique_ptr<SentenceModel> load_dir(const std::filesystem::path& snapshot_dir);

  ~SentenceModel();
  SentenceModel(const SentenceModel&) = delete;
  SentenceModel& operator=(const SentenceModel&) = delete;

  int dimension() const;
  int max_seq_length() const;

  // One row per text, in order; normalize scales each row to unit length.
  // `threads`: the most threads the call runs on, at most compute_threads()
  // (0: compute_threads()). How the texts are cut into batches changes no
  // bit of any row. With 0 and no more texts than threads, the texts go as
  // one pass whose work the threads share (BertEncoder::forward_shared);
  // with a count given, each thread runs passes of its own.
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, bool normalize,
                                         int threads = 0) const;

 private:
  SentenceModel();
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// How many batches the encoders run side by side (each on one thread);
// at least 1, by default every core this process may run on.
// Thread-safe; a call in progress keeps the count it started with.
void set_compute_threads(int n);
int compute_threads();

}  // namespace vorna::embeddings
