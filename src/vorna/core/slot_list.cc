#include "vorna/core/slot_list.h"

#include <array>
#include <atomic>
#include <mutex>

namespace vorna::core::slot_blocks {

namespace {

// A slab holds blocks of one class. It is small, so that a class few lists
// use keeps little carved ahead of them, and it comes from malloc as one
// block, so that its header is paid once for every block carved from it.
constexpr std::size_t SLAB_BYTES = std::size_t{16} << 10;
constexpr std::size_t CLASSES = POOLED_BYTES / GRAIN;
static_assert(POOLED_BYTES % GRAIN == 0 && GRAIN >= sizeof(void*) && GRAIN % alignof(void*) == 0);

// A block waiting in its class; its first bytes link it to the next one.
struct Waiting {
  Waiting* next;
};

// Slabs are linked through their first word, so that every one stays
// reachable from the pool.
struct Slab {
  Slab* next;
};
constexpr std::size_t SLAB_HEAD = GRAIN;
static_assert(sizeof(Slab) <= SLAB_HEAD);

struct SizeClass {
  std::mutex mutex;
  Waiting* waiting = nullptr;
  char* carve = nullptr;  // the next block of the slab being carved
  char* carve_end = nullptr;
  Slab* slabs = nullptr;
};

struct Pool {
  std::array<SizeClass, CLASSES> classes;
  std::atomic<std::size_t> slab_bytes{0};
};

// Never destroyed: lists of objects destroyed at exit give their blocks
// back after any static of this file would be gone.
Pool& pool() {
  static Pool* const held = new Pool;
  return *held;
}

std::size_t class_of(std::size_t bytes) noexcept { return (bytes + GRAIN - 1) / GRAIN - 1; }

}  // namespace

void* take(std::size_t bytes) {
  if (bytes > POOLED_BYTES) {
    void* block = std::malloc(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  const std::size_t klass = class_of(bytes);
  const std::size_t size = (klass + 1) * GRAIN;
  Pool& all = pool();
  SizeClass& c = all.classes[klass];
  const std::lock_guard lock(c.mutex);
  if (Waiting* block = c.waiting) {
    c.waiting = block->next;
    return block;
  }
  if (static_cast<std::size_t>(c.carve_end - c.carve) < size) {
    auto* slab = static_cast<char*>(std::malloc(SLAB_BYTES));
    if (slab == nullptr) throw std::bad_alloc();
    auto* head = reinterpret_cast<Slab*>(slab);
    head->next = c.slabs;
    c.slabs = head;
    c.carve = slab + SLAB_HEAD;
    c.carve_end = c.carve + (SLAB_BYTES - SLAB_HEAD) / size * size;
    all.slab_bytes.fetch_add(SLAB_BYTES, std::memory_order_relaxed);
  }
  void* block = c.carve;
  c.carve += size;
  return block;
}

void give(void* block, std::size_t bytes) noexcept {
  if (bytes > POOLED_BYTES) {
    std::free(block);
    return;
  }
  SizeClass& c = pool().classes[class_of(bytes)];
  auto* waiting = static_cast<Waiting*>(block);
  const std::lock_guard lock(c.mutex);
  waiting->next = c.waiting;
  c.waiting = waiting;
}

std::size_t slab_bytes() noexcept { return pool().slab_bytes.load(std::memory_order_relaxed); }

}  // namespace vorna::core::slot_blocks
