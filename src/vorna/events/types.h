#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna::events {

// The closed vocabulary of event kinds. The enumerators are declared in
// event_types.def; a kind's ordinal is its position there (1 for the first).
// A kind is identified by its name (to_string / parse_event_type); nothing
// reads the ordinal. Kinds are plain values: any thread may use them.
enum class EventType : std::uint16_t {
#define VORNA_EVENT_TYPE(name) name,
#include "vorna/events/event_types.def"
};

inline constexpr std::size_t EVENT_TYPE_COUNT = 0
#define VORNA_EVENT_TYPE(name) +1
#include "vorna/events/event_types.def"
    ;
static_assert(EVENT_TYPE_COUNT == 578, "the event vocabulary holds 578 kinds");

// Every kind once, in declaration order.
inline constexpr std::array<EventType, EVENT_TYPE_COUNT> ALL_EVENT_TYPES = [] {
  std::array<EventType, EVENT_TYPE_COUNT> kinds{};
  for (std::size_t i = 0; i < EVENT_TYPE_COUNT; ++i) kinds[i] = static_cast<EventType>(i);
  return kinds;
}();

// The kind's name ("NODE_CREATED"). A value outside the vocabulary (made by
// a cast) gives "EventType(<number>)".
std::string to_string(EventType type);

// The kind whose name is exactly `name` (same case, no trimming), or nothing.
std::optional<EventType> parse_event_type(std::string_view name);

// 1 for the first kind of the vocabulary, 578 for the last.
constexpr int ordinal(EventType type) { return static_cast<int>(type) + 1; }

// An immutable set of kinds with a constant-time membership test. Walking it
// yields its kinds in declaration order, though no caller may rely on that.
// Built at compile time, so a set that names an unknown kind does not compile.
class EventTypeSet {
  static constexpr std::size_t kWords = (EVENT_TYPE_COUNT + 63) / 64;

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = EventType;
    using difference_type = std::ptrdiff_t;
    using pointer = const EventType*;
    using reference = EventType;

    constexpr iterator() = default;
    constexpr EventType operator*() const { return static_cast<EventType>(_index); }
    constexpr iterator& operator++() {
      _index = _set->next_from(_index + 1);
      return *this;
    }
    constexpr iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend constexpr bool operator==(const iterator& a, const iterator& b) { return a._index == b._index; }

   private:
    friend class EventTypeSet;
    constexpr iterator(const EventTypeSet* set, std::size_t index) : _set(set), _index(index) {}
    const EventTypeSet* _set = nullptr;
    std::size_t _index = EVENT_TYPE_COUNT;
  };

  constexpr EventTypeSet() = default;
  constexpr EventTypeSet(std::initializer_list<EventType> kinds) {
    for (EventType kind : kinds) {
      const auto index = static_cast<std::size_t>(kind);
      _bits[index / 64] |= std::uint64_t{1} << (index % 64);
    }
  }

  // Every kind of the vocabulary.
  static constexpr EventTypeSet all() {
    EventTypeSet set;
    for (EventType kind : ALL_EVENT_TYPES) {
      const auto index = static_cast<std::size_t>(kind);
      set._bits[index / 64] |= std::uint64_t{1} << (index % 64);
    }
    return set;
  }

  constexpr bool contains(EventType kind) const {
    const auto index = static_cast<std::size_t>(kind);
    return index < EVENT_TYPE_COUNT && ((_bits[index / 64] >> (index % 64)) & 1U) != 0;
  }

  constexpr std::size_t size() const {
    std::size_t count = 0;
    for (std::uint64_t word : _bits) count += static_cast<std::size_t>(std::popcount(word));
    return count;
  }

  constexpr bool empty() const { return size() == 0; }

  constexpr iterator begin() const { return iterator(this, next_from(0)); }
  constexpr iterator end() const { return iterator(this, EVENT_TYPE_COUNT); }

  friend constexpr bool operator==(const EventTypeSet&, const EventTypeSet&) = default;

 private:
  // The first member index at or after `index`, or EVENT_TYPE_COUNT.
  constexpr std::size_t next_from(std::size_t index) const {
    while (index < EVENT_TYPE_COUNT) {
      const std::uint64_t word = _bits[index / 64] >> (index % 64);
      if (word != 0) return index + static_cast<std::size_t>(std::countr_zero(word));
      index = (index / 64 + 1) * 64;
    }
    return EVENT_TYPE_COUNT;
  }

  std::array<std::uint64_t, kWords> _bits{};
};

// The named category sets, each the kinds one concern of the system emits.
// They overlap: a kind may stand in two sets, and some kinds in none.
#define VORNA_EVENT_CATEGORY(set_name, set_size, ...)                                   \
  inline constexpr EventTypeSet set_name = [] {                                         \
    using enum EventType;                                                               \
    return EventTypeSet{__VA_ARGS__};                                                   \
  }();                                                                                  \
  static_assert(set_name.size() == (set_size), #set_name " must hold " #set_size " kinds");
#include "vorna/events/event_types.def"

// Every kind, including those that stand in no named set.
inline constexpr EventTypeSet ALL_EVENTS = EventTypeSet::all();
static_assert(ALL_EVENTS.size() == EVENT_TYPE_COUNT);

// Payload key of an event that stands for many occurrences of its kind found
// in one pass (mapped to true), and the key of their number.
inline constexpr std::string_view AGGREGATE_MARKER_KEY = "aggregate";
inline constexpr std::string_view AGGREGATE_COUNT_KEY = "aggregate_count";

// One published event: its kind, a payload, the name of its producer, the
// moment it was made, an id of its own and an optional correlation id.
// Immutable once built. Copies share one frozen payload, so the bus, its
// history and every handler thread see the data as it was at creation and
// never race on it. No hash: events are not keys.
class Event {
 public:
  // Only `type` is required. A missing `timestamp` is the current time and a
  // missing `event_id` a fresh random UUID. The payload is stored as given
  // (no validation); the caller may move it in to avoid a copy.
  explicit Event(EventType type, Json data = Json::object(), std::string source = "unknown",
                 std::optional<Timestamp> timestamp = std::nullopt,
                 std::optional<std::string> event_id = std::nullopt,
                 std::optional<std::string> correlation_id = std::nullopt);

  EventType type() const { return _type; }
  const Json& data() const { return *_data; }
  const std::string& source() const { return _source; }
  Timestamp timestamp() const { return _timestamp; }
  const std::string& event_id() const { return _event_id; }
  const std::optional<std::string>& correlation_id() const { return _correlation_id; }

  // All six fields equal, the payload compared by value.
  friend bool operator==(const Event& a, const Event& b);

 private:
  EventType _type;
  std::shared_ptr<const Json> _data;
  std::string _source;
  Timestamp _timestamp;
  std::string _event_id;
  std::optional<std::string> _correlation_id;
};

// A new event of `event_type` made now with a fresh id. An absent (null) or
// empty payload gives an empty map; otherwise the event keeps `data` as it is
// at this call: later changes to the caller's map do not show in the event.
Event create_event(EventType event_type, Json data = nullptr, std::string source = "unknown",
                   std::optional<std::string> correlation_id = std::nullopt);

// "Event(NODE_CREATED, {'id': 'n1'}, src=graph)": the payload as Python
// shows a dict, cut after 50 code points and then marked with "...".
std::string to_string(const Event& event);

// A subscriber of the event bus: a callable taking one event, with an
// identity. Copies of one EventHandler are the same handler (equal, one
// hash), so a holder can unsubscribe what it subscribed; two handlers built
// from the same callable are different handlers. Keep the EventHandler you
// subscribed. Immutable and safe to share between threads.
class EventHandler {
 public:
  using Function = std::function<void(const Event&)>;

  // `name` is how the handler is shown in log lines; without one it is
  // shown as "EventHandler#<n>", n unique in the process.
  explicit EventHandler(Function function, std::string name = {});

  // Calls the function; whatever it throws passes to the caller
  // (std::bad_function_call when the function is empty).
  void operator()(const Event& event) const { _state->function(event); }

  const std::string& name() const { return _state->name; }

  friend bool operator==(const EventHandler& a, const EventHandler& b) { return a._state == b._state; }
  std::size_t hash() const { return std::hash<const void*>{}(_state.get()); }

 private:
  struct State {
    Function function;
    std::string name;
  };
  std::shared_ptr<const State> _state;
};

}  // namespace vorna::events

template <>
struct std::hash<vorna::events::EventHandler> {
  std::size_t operator()(const vorna::events::EventHandler& handler) const noexcept { return handler.hash(); }
};
