#pragma once

// The gossip retriever module: spreading-activation recall over the memory
// graph, with its records, result cache, spread kernel and collaborator
// interfaces.

#include "vorna/agents/causal_intent.h"
#include "vorna/agents/gossip_retriever_cache.h"
#include "vorna/agents/gossip_retriever_kernel.h"
#include "vorna/agents/gossip_retriever_records.h"
