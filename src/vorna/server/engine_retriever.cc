// The engine's default retriever: the spreading-activation GossipRetriever
// over the engine's embedding service.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorna/retrieval/gossip_retriever.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_storage.h"
#include "vorna/server/engine_ports.h"

namespace vorna::server {

namespace {

// Pages in the untouched stubs among `ids` (MemoryGraph::is_untouched_stub)
// with `hold` let go while the store reads and opens their records: what a
// writer did to one meanwhile (a forget, a write, a page-in) keeps it out,
// and the retrieval pages whatever it still wants under the hold. A store
// failure here is left to that page-in, which raises it as before. Returns
// with `hold` held, taken again as retrieve takes it (behind waiting writes).
void page_in_beside(core::MemoryGraph& graph, std::unique_lock<SharedRecursiveMutex>& hold,
                    const std::vector<std::string>& ids) {
  const std::shared_ptr<core::GraphStorage> store = graph.graph_storage();
  if (!store) return;
  std::vector<std::string> wanted;
  for (const std::string& id : ids) {
    if (graph.is_untouched_stub(id)) wanted.push_back(id);
  }
  if (wanted.empty()) return;
  std::vector<std::pair<std::string, std::shared_ptr<core::MemoryNode>>> loaded;
  hold.unlock();
  try {
    loaded = store->load_nodes_batch(wanted);
  } catch (...) {
    loaded.clear();
  }
  hold.release();
  graph.access_mutex().lock_yielding();
  hold = std::unique_lock(graph.access_mutex(), std::adopt_lock);
  graph.install_paged_records(wanted, loaded);
}

// Owns one GossipRetriever and hands its rows on as maps.
class GossipRecallRetriever final : public RecallRetriever {
 public:
  explicit GossipRecallRetriever(EmbeddingService& service)
      : _service(service), _retriever(std::make_shared<retrieval::EmbeddingServiceAdapter>(service)) {}

  void embed_query(const std::string& query) override {
    if (!query.empty()) (void)_service.embed_text(query);
  }

  void prepare(const std::string& query, const RetrievalContext& context) override {
    // The query was embedded by embed_query, so its vector comes from the
    // provider's text cache here and in the recall's own embed under the
    // mutex, which then does not wait for the model. The recall's one
    // search over the whole retrievable set (the coverage ranking when it
    // harvests, else the seed search) scans the matrix here, beside other
    // recalls' scans; under the mutex the search then takes the rows while
    // the matrix is unchanged. A domain-scoped search reads only its
    // scope's rows: it is only embedded.
    if (query.empty()) return;
    std::int64_t top_k = context.seed_count;
    if (context.coverage_harvest) {
      top_k = std::max(top_k, context.coverage_rank_limit != 0 ? context.coverage_rank_limit : context.max_results);
    }
    if (context.domain_scope_node_ids) top_k = 0;
    _service.prepare_text_search(query, top_k);
  }

  RetrievalRows retrieve(const std::string& query, core::MemoryGraph& graph,
                         const RetrievalContext& context) override {
    // The retrieval walks the graph under a shared hold, beside other
    // recalls, changing nothing the graph holds; its write-backs (the
    // records it read for the stubs it met, access counts, co-access
    // strengthening) run under the exclusive hold, which it trades the
    // shared one for once its reads are done (RecallInputs::exclusive).
    // What it derives from the query and context alone (the query's log
    // form, the causal intent, the context's shape key) is worked out
    // before the hold. A recall that falls back to the exclusive path
    // reads the stored records of the stubs it pages in (its seeds, its
    // result window) with the hold let go, and installs them under it
    // again. Its rows are values, so their maps are made once the hold is
    // let go. The exclusive hold is taken behind the writes that wait for
    // it (lock_yielding): a remember or forget would otherwise wait for a
    // queue of recalls' write-backs.
    retrieval::GossipRetriever::RecallInputs inputs = retrieval::GossipRetriever::recall_inputs(query, &context);
    retrieval::RetrievalResultPtr result;
    {
      SharedRecursiveMutex& mutex = graph.access_mutex();
      std::shared_lock shared_guard(mutex);
      std::unique_lock<SharedRecursiveMutex> graph_guard;
      inputs.exclusive = [&mutex, &shared_guard, &graph_guard] {
        shared_guard.unlock();
        mutex.lock_yielding();
        graph_guard = std::unique_lock(mutex, std::adopt_lock);
      };
      inputs.page_in = [&graph, &graph_guard](const std::vector<std::string>& ids) {
        page_in_beside(graph, graph_guard, ids);
      };
      result = _retriever.retrieve(query, graph, &context, inputs);
    }
    RetrievalRows rows;
    if (!result) return rows;
    rows.reserve(result->nodes.size());
    for (const auto& row : result->nodes) rows.push_back(row.to_json());
    return rows;
  }

 private:
  EmbeddingService& _service;
  retrieval::GossipRetriever _retriever;
};

}  // namespace

std::unique_ptr<RecallRetriever> default_retriever(EmbeddingService& service) {
  return std::make_unique<GossipRecallRetriever>(service);
}

}  // namespace vorna::server
