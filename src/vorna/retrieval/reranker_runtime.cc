// The process-wide cross-encoder runtime slot and our runtime: the BERT
// cross-encoder of the embeddings library, run on the CPU in this process.

#include <mutex>

#include "vorna/retrieval/reranker.h"
#include "vorna/base/error.h"
#include "vorna/embeddings/bert_encoder.h"

namespace vorna::retrieval {
namespace {

// A one-label sequence-classification checkpoint; its raw logit is the
// score (a sigmoid would only squash distinct high scores into ties).
class BertCrossEncoderNetwork final : public CrossEncoderNetwork {
 public:
  explicit BertCrossEncoderNetwork(std::unique_ptr<embeddings::CrossEncoderModel> model)
      : _model(std::move(model)) {}

  std::string device_kind() const override { return "cpu"; }

  void to_half() override { throw StateError("half precision needs a CUDA device; this network runs on the CPU"); }

  std::vector<double> predict(const std::vector<std::pair<std::string, std::string>>& pairs) override {
    std::vector<double> scores;
    scores.reserve(pairs.size());
    for (const auto& row : _model->predict(pairs)) scores.push_back(static_cast<double>(row.at(0)));
    return scores;
  }

 private:
  std::unique_ptr<embeddings::CrossEncoderModel> _model;
};

class BertCrossEncoderRuntime final : public CrossEncoderRuntime {
 public:
  bool probe() const override { return true; }

  std::unique_ptr<CrossEncoderNetwork> load(const std::string& model_id, bool local_only) override {
    auto model = embeddings::CrossEncoderModel::load(model_id, local_only);
    if (model->num_labels() != 1) {
      throw InvalidValueError("cross-encoder " + model_id + " has " + std::to_string(model->num_labels()) +
                              " labels; the reranker scores with exactly one");
    }
    return std::make_unique<BertCrossEncoderNetwork>(std::move(model));
  }
};

std::mutex& runtime_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<CrossEncoderRuntime>& runtime_slot() {
  static std::shared_ptr<CrossEncoderRuntime> slot = std::make_shared<BertCrossEncoderRuntime>();
  return slot;
}

}  // namespace

std::shared_ptr<CrossEncoderRuntime> cross_encoder_runtime() {
  std::lock_guard guard(runtime_lock());
  return runtime_slot();
}

void set_cross_encoder_runtime(std::shared_ptr<CrossEncoderRuntime> runtime) {
  std::lock_guard guard(runtime_lock());
  runtime_slot() = runtime ? std::move(runtime) : std::make_shared<BertCrossEncoderRuntime>();
}

}  // namespace vorna::retrieval
