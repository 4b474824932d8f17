#include "vorna/core/slot_list.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <mutex>

namespace vorna::core::slot_blocks {

namespace {

// A slab holds blocks of one class. It is small, so that a class few lists
// use keeps little carved ahead of them. Slabs are cut from regions mapped
// for them alone, away from malloc's heaps: the lists' blocks live as long
// as the graph, and among the short-lived blocks of a boot they would keep
// the pages those leave from going back. A page of a region is resident
// once a block on it is carved.
constexpr std::size_t SLAB_BYTES = std::size_t{16} << 10;
constexpr std::size_t REGION_BYTES = std::size_t{1} << 20;
static_assert(REGION_BYTES % SLAB_BYTES == 0);
constexpr std::size_t CLASSES = POOLED_BYTES / GRAIN;
static_assert(POOLED_BYTES % GRAIN == 0 && GRAIN >= sizeof(void*) && GRAIN % alignof(void*) == 0);

// A block waiting in its class; its first bytes link it to the next one.
struct Waiting {
  Waiting* next;
};

struct SizeClass {
  std::mutex mutex;
  Waiting* waiting = nullptr;
  char* carve = nullptr;  // the next block of the slab being carved
  char* carve_end = nullptr;
};

struct Pool {
  std::array<SizeClass, CLASSES> classes;
  std::mutex region_mutex;
  char* region = nullptr;  // the next slab of the region being cut
  char* region_end = nullptr;
  std::atomic<std::size_t> slab_bytes{0};

  char* new_slab() {
    const std::lock_guard lock(region_mutex);
    if (region == region_end) {
      void* mapped = ::mmap(nullptr, REGION_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) throw std::bad_alloc();
      region = static_cast<char*>(mapped);
      region_end = region + REGION_BYTES;
    }
    char* slab = region;
    region += SLAB_BYTES;
    slab_bytes.fetch_add(SLAB_BYTES, std::memory_order_relaxed);
    return slab;
  }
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
    char* slab = all.new_slab();
    c.carve = slab;
    c.carve_end = slab + SLAB_BYTES / size * size;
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
