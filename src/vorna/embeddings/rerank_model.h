#pragma once

#include <string_view>

namespace vorna::embeddings {

// The cross-encoder model that the reranker loads. The embedding worker start
// and the daemon start name it when they decide whether the model hub may be
// left offline; this header carries nothing else, so they need not link the
// retrieval library.
inline constexpr std::string_view RERANK_MODEL = "cross-encoder/ms-marco-MiniLM-L-6-v2";

}  // namespace vorna::embeddings
