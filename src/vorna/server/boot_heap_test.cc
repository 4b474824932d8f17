// The heap a boot holds while it fills the matrix with the stored vectors,
// and while it reads and admits the stored nodes' stubs: every allocation
// of this program through operator new is counted (which is why it is a
// program of its own), and the most held at once during the fill is
// compared with the bytes of the vectors themselves, during the stub pass
// with what the booted graph then holds.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

#include "vorna/base/env.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/matrix.h"
#include "vorna/retrieval/reranker.h"
#include "vorna/server/engine.h"
#include "vorna/server/setup.h"
#include "vorna/storage/sqlite_backend.h"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) return nullptr;
  const auto size = static_cast<std::int64_t>(::malloc_usable_size(p));
  const std::int64_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

void* allocate(std::size_t size) {
  if (void* p = counted(std::malloc(size == 0 ? 1 : size))) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  void* p = nullptr;
  const std::size_t alignment = std::max(static_cast<std::size_t>(align), sizeof(void*));
  if (::posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return counted(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace vorna::server {
namespace {

constexpr std::size_t DIMENSION = 384;

// A store that notes the heap held when the fill starts its read of every
// vector, and from then on the most held at once.
class CountedFillBackend : public storage::SQLiteBackend {
 public:
  std::optional<std::int64_t> live_at_fill;

  storage::RowCursorPtr<storage::EmbeddingEntry> load_node_embeddings(const storage::WalkOptions& options) override {
    if (options.threads > 0) {
      live_at_fill = g_live.load();
      g_peak.store(*live_at_fill);
    }
    return SQLiteBackend::load_node_embeddings(options);
  }

 private:
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;
};

TEST(BootHeapTest, TheFillHoldsTheStoredVectorsOnceAndGivesThePagedWalksRows) {
  // No cross-encoder: none is at hand here, and none is needed.
  ScopedEnv env;
  env.set(retrieval::RERANK_ENV, "0");
  vorna::testing::TempDir dir;
  const std::string path = (dir / "vorna.db").string();
  // Stored unscaled and in an order their ids do not follow, with nodes
  // without a vector among them.
  constexpr int COUNT = 6000;
  {
    auto store = storage::SQLiteBackend::open(path);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::vector<storage::NodePtr> nodes;
    for (int i = 0; i < COUNT; ++i) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = "node-" + std::to_string((i * 7919) % 100000 + 100000);
      node->content = "stored memory " + std::to_string(i);
      node->state = core::NodeState::ACTIVE;
      if (i % 10 != 3) {
        std::vector<float> vector(DIMENSION);
        for (float& v : vector) v = 3.0f * normal(rng);
        node->content_embedding = std::move(vector);
      }
      nodes.push_back(std::move(node));
    }
    ASSERT_EQ(store->save_nodes_bulk(nodes), COUNT);
    store->close();
  }
  const std::int64_t stored_vectors = COUNT - COUNT / 10;
  const auto vector_bytes = static_cast<double>(stored_vectors * DIMENSION * sizeof(float));

  // What the paged walk on one thread reads, added as the engine adds it.
  embeddings::EmbeddingMatrix want;
  {
    auto store = storage::SQLiteBackend::open(path);
    auto cursor = store->load_node_embeddings(storage::WalkOptions{});
    std::vector<storage::EmbeddingEntry> entries;
    while (auto entry = cursor->next()) entries.push_back(std::move(*entry));
    want.add_many(entries);
    store->close();
  }

  auto boot = std::make_shared<StorageBoot>();
  auto backend = storage::SQLiteBackend::open<CountedFillBackend>(path);
  CountedFillBackend* store = backend.get();
  boot->backend = std::move(backend);
  auto engine = std::make_unique<VornaEngine>(path, "mock", boot);
  engine->initialize(VectorFill::INLINE);
  ASSERT_TRUE(store->live_at_fill.has_value());
  const auto held = static_cast<double>(g_peak.load() - *store->live_at_fill);
  // The rows kept ahead for the memories written after the boot: counted
  // here as allocated, though they take no memory until written.
  constexpr std::size_t AHEAD = COUNT / 8 + 64;
  const auto ahead_bytes = static_cast<double>(AHEAD * DIMENSION * sizeof(float));
  // One copy of the vectors (the matrix's rows), the ids' texts and a few
  // bytes a row more. A fill that held the vectors it read beside the
  // matrix it copied them into held twice their bytes.
  EXPECT_LT(held, 1.3 * vector_bytes + ahead_bytes)
      << "held " << held << " bytes for " << vector_bytes << " bytes of vectors";

  const embeddings::EmbeddingMatrix& got = engine->service().embedding_matrix();
  const std::size_t rows = got.count();
  ASSERT_EQ(rows, static_cast<std::size_t>(stored_vectors));
  EXPECT_EQ(got.capacity(), static_cast<std::size_t>(COUNT) + AHEAD);
  {
    // The views hold the matrices' locks: let go before the engine closes.
    const auto got_rows = got.read_rows();
    const auto want_rows = want.read_rows();
    int differing = 0;
    for (std::size_t row = 0; row < rows; ++row) {
      const std::string* got_id = got_rows.id_at(row);
      const std::string* want_id = want_rows.id_at(row);
      ASSERT_NE(got_id, nullptr);
      ASSERT_NE(want_id, nullptr);
      EXPECT_EQ(*got_id, *want_id) << "row " << row;
      if (!std::equal(got_rows.row(row), got_rows.row(row) + DIMENSION, want_rows.row(row))) ++differing;
    }
    EXPECT_EQ(differing, 0);
  }
  engine->close();
}

// A store that notes the heap held when the boot starts its read of the
// stubs, and from then on the most held at once.
class CountedStubsBackend : public storage::SQLiteBackend {
 public:
  std::optional<std::int64_t> live_at_stubs;

  std::optional<std::vector<storage::BootStub>> load_boot_stubs(const core::NodeClass& node_class) override {
    live_at_stubs = g_live.load();
    g_peak.store(*live_at_stubs);
    return SQLiteBackend::load_boot_stubs(node_class);
  }

 private:
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;
};

TEST(BootHeapTest, TheStubPassHoldsAboutWhatTheGraphKeepsOfItsStubs) {
  vorna::testing::TempDir dir;
  const std::string path = (dir / "vorna.db").string();
  // Stored in an order their ids do not follow (the read sorts them), some
  // inactive, some superseded.
  constexpr int COUNT = 20000;
  {
    auto store = storage::SQLiteBackend::open(path);
    std::vector<storage::NodePtr> nodes;
    for (int i = 0; i < COUNT; ++i) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = "node-" + std::to_string((i * 7919) % 100000 + 100000);
      node->content = "memory " + std::to_string(i) + " about the garden, the weather and the plans for the week";
      node->state = i % 9 == 4 ? core::NodeState::DECAYED : core::NodeState::ACTIVE;
      if (i % 50 == 7) node->superseded_by = "node-" + std::to_string(i);
      nodes.push_back(std::move(node));
    }
    ASSERT_EQ(store->save_nodes_bulk(nodes), COUNT);
    store->close();
  }

  auto backend = storage::SQLiteBackend::open<CountedStubsBackend>(path);
  // As the daemon boots: the index fields are read once it serves; no
  // warm-up pages nodes in here.
  bool indexes_deferred = false;
  storage::DemandPagedOptions options;
  options.extended_warmup = false;
  options.deferred_blob_indexes = &indexes_deferred;
  std::unique_ptr<core::MemoryGraph> graph = backend->load_graph_demand_paged(options);
  ASSERT_TRUE(backend->live_at_stubs.has_value());
  const std::int64_t kept = g_live.load() - *backend->live_at_stubs;
  const std::int64_t held = g_peak.load() - *backend->live_at_stubs;
  // The graph keeps a stub as a row of its values, its id and its index
  // entries; the pass holds those and, until they are admitted, the stubs
  // as read (and, for a moment, two lists of them). A pass that read each
  // stub as a whole record held some six times what the graph keeps.
  EXPECT_LT(static_cast<double>(held), 2.0 * static_cast<double>(kept))
      << "held " << held << " bytes at most for the " << kept << " bytes the graph keeps of " << COUNT << " stubs";

  // Every stub is in, unmaterialized, and pages in as stored.
  ASSERT_EQ(graph->node_count(), static_cast<std::size_t>(COUNT));
  EXPECT_EQ(graph->materialized_ids().size(), 0U);
  for (const int i : {0, 4, 7, COUNT - 1}) {
    SCOPED_TRACE(i);
    const std::string id = "node-" + std::to_string((i * 7919) % 100000 + 100000);
    const core::NodePtr stub = graph->get_node_thin(id);
    ASSERT_NE(stub, nullptr);
    EXPECT_FALSE(stub->_materialized);
    EXPECT_EQ(stub->state, i % 9 == 4 ? core::NodeState::DECAYED : core::NodeState::ACTIVE);
    EXPECT_EQ(stub->superseded_by.has_value(), i % 50 == 7);
    const core::NodePtr paged = graph->get_node(id);
    ASSERT_NE(paged, nullptr);
    EXPECT_TRUE(paged->_materialized);
    EXPECT_EQ(paged->content, "memory " + std::to_string(i) + " about the garden, the weather and the plans for the week");
  }
  graph.reset();
  backend->close();
}

}  // namespace
}  // namespace vorna::server
