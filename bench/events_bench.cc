// Cost of the event layer on a publisher's path: making an event, looking a
// kind up by name, and handing an event to a bus with a few handlers.
#include <atomic>
#include <future>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorna/events/bus.h"
#include "vorna/events/types.h"

namespace {

using vorna::Json;
using vorna::events::create_event;
using vorna::events::Event;
using vorna::events::EventBus;
using vorna::events::EventHandler;
using vorna::events::EventType;

void BM_CreateEvent(benchmark::State& state) {
  for (auto _ : state) {
    Event event = create_event(EventType::NODE_CREATED, Json{{"node_id", "n-0001"}, {"kind", "semantic"}}, "graph");
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_CreateEvent);

void BM_ParseEventType(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vorna::events::parse_event_type("CONTRADICTION_DETECTED"));
}
BENCHMARK(BM_ParseEventType);

// emit_sync of one event to `handlers` trivial handlers: submission, pool
// hand-off and the wait for every task.
void BM_EmitSync(benchmark::State& state) {
  EventBus bus(4);
  std::atomic<long> calls{0};
  std::vector<EventHandler> handlers;
  for (int i = 0; i < state.range(0); ++i) {
    handlers.emplace_back([&calls](const Event&) { calls.fetch_add(1, std::memory_order_relaxed); });
    bus.subscribe(EventType::NODE_CREATED, handlers.back());
  }
  const Event event = create_event(EventType::NODE_CREATED, Json{{"node_id", "n-0001"}}, "graph");
  for (auto _ : state) benchmark::DoNotOptimize(bus.emit_sync(event));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EmitSync)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// A burst of emits that nobody waits for, as the graph publishes them,
// drained once at the end of each batch.
void BM_EmitBurst(benchmark::State& state) {
  EventBus bus(4);
  const EventHandler handler([](const Event&) {});
  bus.subscribe(EventType::EDGE_STRENGTHENED, handler);
  const Event event = create_event(EventType::EDGE_STRENGTHENED, Json{{"edge_id", "e-1"}}, "graph");
  std::vector<std::future<void>> futures;
  futures.reserve(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    futures.clear();
    for (int i = 0; i < state.range(0); ++i) {
      for (auto& f : bus.emit(event)) futures.push_back(std::move(f));
    }
    for (auto& f : futures) f.get();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EmitBurst)->Arg(1000)->UseRealTime();

}  // namespace
