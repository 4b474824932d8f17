#pragma once

// The embeddings package: one include for hosts that embed the engine. Its
// public names, in order: Embedding, EmbeddingProvider,
// SentenceTransformersProvider, MockEmbeddingProvider, EmbeddingService,
// EmbeddingMatrix, HNSWIndex, cosine_similarity, normalize_embedding,
// create_embedding_provider, create_embedding_service. The model-hub module
// (hf_egress.h) is not part of it; include it by its own path.

#include "vorna/embeddings/providers.h"
#include "vorna/embeddings/matrix.h"
#include "vorna/embeddings/ann_index.h"
#include "vorna/embeddings/service.h"
