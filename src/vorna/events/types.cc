/*
 * Turns event kinds into text and back, and builds the events and handlers that the bus passes
 * around. The name table, expanded from the same list as the enum, serves both directions:
 * to_string indexes it by enum value, and parse_event_type searches a map built from it.
 * Compile-time checks stop the build when the category sets break their rules.
 */
#include "vorna/events/types.h"

#include <atomic>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "vorna/base/json.h"
#include "vorna/base/text.h"
#include "vorna/base/uuid.h"

namespace vorna::events {
namespace {

// Entry i names the kind with value i, since both expand the same list in order.
constexpr std::array<std::string_view, EVENT_TYPE_COUNT> kNames = {
#define VORNA_EVENT_TYPE(name) #name,
#include "vorna/events/event_types.def"
};

// The named sets, in declaration order, for the checks below.
constexpr const EventTypeSet* kNamedSets[] = {
#define VORNA_EVENT_CATEGORY(set_name, set_size, ...) &set_name,
#include "vorna/events/event_types.def"
};
static_assert(std::size(kNamedSets) == 86, "the vocabulary names 86 category sets");

constexpr bool no_named_set_is_empty() {
  for (const EventTypeSet* set : kNamedSets) {
    if (set->empty()) return false;
  }
  return true;
}
// The size assertion beside each set would accept a declared size of 0; this one rejects it.
static_assert(no_named_set_is_empty());

constexpr std::size_t kPreviewLength = 50;

}  // namespace

std::string to_string(EventType type) {
  const auto index = static_cast<std::size_t>(type);
  // Valid values run from 0 to 577, so a cast 578 falls through and gives "EventType(578)", which
  // parse_event_type does not read back.
  if (index < kNames.size()) return std::string(kNames[index]);
  // Only a cast can make such a value; name it so a log line stays readable.
  return fmt::format("EventType({})", index);
}

std::optional<EventType> parse_event_type(std::string_view name) {
  // Built once, on the first call, even when threads race to it. The keys view string literals, so
  // they never dangle.
  static const std::unordered_map<std::string_view, EventType> by_name = [] {
    std::unordered_map<std::string_view, EventType> map;
    map.reserve(EVENT_TYPE_COUNT);
    for (EventType kind : ALL_EVENT_TYPES) map.emplace(kNames[static_cast<std::size_t>(kind)], kind);
    return map;
  }();
  const auto it = by_name.find(name);
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

Event::Event(EventType type, Json data, std::string source, std::optional<Timestamp> timestamp,
             std::optional<std::string> event_id, std::optional<std::string> correlation_id)
    : _type(type),
      _data(std::make_shared<const Json>(std::move(data))),
      _source(std::move(source)),
      _timestamp(timestamp ? *timestamp : Timestamp::now()),
      _event_id(event_id ? std::move(*event_id) : uuid4()),
      _correlation_id(std::move(correlation_id)) {}

bool operator==(const Event& a, const Event& b) {
  // Copies share one payload, so equal pointers spare the deep comparison.
  return a._type == b._type && (a._data == b._data || *a._data == *b._data) && a._source == b._source &&
         a._timestamp == b._timestamp && a._event_id == b._event_id && a._correlation_id == b._correlation_id;
}

Event create_event(EventType event_type, Json data, std::string source, std::optional<std::string> correlation_id) {
  // An empty array is not replaced and stays an array.
  if (data.is_null() || (data.is_object() && data.empty())) data = Json::object();
  return Event(event_type, std::move(data), std::move(source), std::nullopt, std::nullopt,
               std::move(correlation_id));
}

std::string to_string(const Event& event) {
  std::string preview = python_repr(event.data());
  // A 50-point preview stays whole; one of 51 becomes 50 plus the dots.
  if (utf8_length(preview) > kPreviewLength) preview = utf8_cut(preview, kPreviewLength) + "...";
  std::string text = "Event(";
  text += to_string(event.type());
  text += ", ";
  text += preview;
  text += ", src=";
  text += event.source();
  text += ")";
  return text;
}

EventHandler::EventHandler(Function function, std::string name) {
  static std::atomic<std::uint64_t> next_number{1};
  // Relaxed order suffices: the atomic increment alone makes numbers unique. Named handlers use up
  // no number.
  if (name.empty()) name = fmt::format("EventHandler#{}", next_number.fetch_add(1, std::memory_order_relaxed));
  // The address of this new State is the handler's identity, which equality and hash read.
  _state = std::make_shared<const State>(State{std::move(function), std::move(name)});
}

}  // namespace vorna::events
