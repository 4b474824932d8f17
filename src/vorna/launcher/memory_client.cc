/*
 * Turns each memory operation into one request to a running daemon and turns the JSON answer into
 * a small result struct. connect() comes first: it locates the discovery record, stores host, port
 * and token, and proves them with a ping. The operations then build a parameter object and go
 * through call(), which raises wire-level errors, so they only judge what the engine put inside
 * the result. Writes funnel through remember_item(), which throws on an engine error, while
 * show(), supersede() and retract() report one through empty or false fields.
 */
#include "vorna/launcher/memory_client.h"

#include <cstdint>
#include <filesystem>
#include <utility>

#include "vorna/base/interrupt.h"
#include "vorna/launcher/launcher.h"

namespace vorna::launcher {

namespace {

// Tests presence and truthiness together, so a member that is there but falsy counts as absent. A
// value that is not an object gives false, which lets callers pass a result of unknown shape.
bool true_member(const Json& map, std::string_view key) {
  if (!map.is_object()) return false;
  auto it = map.find(key);
  return it != map.end() && json_truthy(*it);
}

// A string is taken as it stands, without quotes; another kind of value, such as a numeric id or a
// structured error, becomes its Python-style text instead of raising a type error.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : python_repr(value); }

}  // namespace

MemoryClient::MemoryClient(std::optional<std::string> discovery_dir, double timeout_s)
    : _discovery_dir(std::move(discovery_dir)), _timeout_s(timeout_s) {}

// Starts from the default paths and overrides only the discovery folder and file when a folder was
// given.
void MemoryClient::connect() {
  Paths paths = resolve_paths();
  // The data directory whose daemon a missing record asks the user to
  // start: the default one, or the one the discovery folder belongs to.
  std::optional<std::string> data_dir;
  if (_discovery_dir) {
    const std::filesystem::path given(*_discovery_dir);
    paths.discovery_dir = given;
    // A data directory given for its run-time folder: its daemon writes
    // the record one level down, and a start of it is what the user means.
    std::error_code ec;
    // The record in the given folder wins; the runtime folder is tried only when that one is
    // missing. With neither present the given folder stays, so the error below names the path the
    // caller chose. The error_code overloads report a failed lookup as false instead of throwing.
    if (!std::filesystem::exists(given / std::string(DISCOVERY_FILENAME), ec) &&
        std::filesystem::exists(given / "runtime" / std::string(DISCOVERY_FILENAME), ec)) {
      paths.discovery_dir = given / "runtime";
    }
    paths.discovery_path = paths.discovery_dir / std::string(DISCOVERY_FILENAME);
    // For the start hint, "/data/runtime" yields "/data" and "/data" yields itself. A bare
    // "runtime" has an empty parent, which becomes "." on the next line.
    data_dir = given.filename() == "runtime" ? given.parent_path().string() : given.string();
    if (data_dir->empty()) data_dir = ".";
  }
  std::optional<Json> record = read_discovery(paths);
  if (!record || record->empty()) {
    throw ServiceError("no running engine: no discovery file at " + paths.discovery_path.string() +
                       " (start one with: " + command_for("start", data_dir) + ")");
  }
  // Read into a local first, so a throw here leaves the stored connection untouched.
  const ConnectionValues values = connection_values(*record);
  _host = values.host;
  _port = values.port;
  _token = values.token;
  // Must precede the ping, because call() refuses to send while this flag is false.
  _connected = true;
  call("ping", Json::object());
}

Json MemoryClient::call(const std::string& method, const Json& params) const {
  if (!_connected) throw StateError("the wire client is not connected");
  Json answer;
  try {
    answer = wire_call(_host, _port, _token, method, params, _timeout_s);
  } catch (const NetworkError&) {
    // A receive cut off by ^C is the user's stop, not a fault of the daemon.
    if (const int signal = interrupt_requested(); signal != 0) throw InterruptedError(signal);
    throw;
  }
  // A falsy "error" member is no failure; the answer then still has to carry a result.
  if (answer.contains("error") && json_truthy(answer["error"])) {
    const Json& error = answer["error"];
    std::string message = error.is_object() && error.contains("message") ? text_of(error["message"]) : text_of(error);
    throw ServiceError("the engine refused " + method + ": " + message);
  }
  // Only the key is required: a result of null passes and is returned as null, so callers check
  // the shape.
  if (!answer.contains("result")) throw ServiceError("the engine answered " + method + " without a result");
  return answer["result"];
}

interchange::WireResult MemoryClient::remember(const std::string& content, const std::string& /*context*/,
                                               const std::string& origin) {
  // A batch of one, not "sdk_remember": its answer says whether the daemon
  // already held the content (and then stores nothing), which a switch run
  // needs to count what it brought in. The engine keeps no context line.
  Json item = Json::object();
  item["content"] = content;
  item["origin"] = origin;
  return remember_item(item);
}

interchange::WireResult MemoryClient::remember_retracted(const std::string& content, const std::string& /*context*/,
                                                         const std::string& origin) {
  Json item = Json::object();
  item["content"] = content;
  item["origin"] = origin;
  item["state"] = "retracted";
  return remember_item(item);
}

interchange::WireResult MemoryClient::remember_item(const Json& item) {
  Json params = Json::object();
  params["items"] = Json::array({item});
  // The batch can fail as a whole or in its single item, so the unwrapping happens here and again
  // on the entry.
  Json result = interchange::_unwrap(call("sdk_remember_batch", params), "remember");
  const auto items = result.find("items");
  // One item was sent, so exactly one object must come back; otherwise the outcome of the write is
  // unknown and is reported as failed.
  if (items == result.end() || !items->is_array() || items->size() != 1 || !(*items)[0].is_object()) {
    throw interchange::WriteFailed("remember: unexpected result " + python_repr(result));
  }
  const Json& entry = (*items)[0];
  // Called for its throw on an item error; the returned value is not needed.
  interchange::_unwrap(entry, "remember");
  interchange::WireResult out;
  if (true_member(entry, "node_id")) out.node_id = text_of(entry["node_id"]);
  out.held = true_member(entry, "deduped");
  if (const auto state = entry.find("state"); state != entry.end() && state->is_string()) {
    out.state = state->get<std::string>();
  }
  return out;
}

std::optional<interchange::WireNode> MemoryClient::show(const std::string& node_id) {
  Json params = Json::object();
  params["node_id"] = node_id;
  Json result = call("sdk_show", params);
  // The engine's not-found answer is an error map.
  if (!result.is_object() || true_member(result, "error") || !true_member(result, "id")) return std::nullopt;
  // A missing or null member becomes an empty string, so a memory without a successor has an empty
  // superseded_by.
  const auto text = [&](const char* key) {
    const auto it = result.find(key);
    return it == result.end() || it->is_null() ? std::string() : text_of(*it);
  };
  // Filled by position, so the order must match the members of WireNode; the domain list starts
  // empty and is filled below.
  interchange::WireNode node{text("id"), text("content"), text("supersedes"), text("superseded_by"), text("state"), {}};
  if (const auto domain = result.find("domain"); domain != result.end() && domain->is_array()) {
    for (const Json& entry : *domain) {
      // Entries that are not strings, or are empty, are dropped without failing the whole node.
      if (entry.is_string() && !entry.get<std::string>().empty()) node.domain.push_back(entry.get<std::string>());
    }
  }
  return node;
}

std::optional<interchange::WirePage> MemoryClient::page(const std::string& state, const std::string& cursor,
                                                       std::size_t limit) {
  Json params = Json::object();
  params["filter_type"] = state;
  params["limit"] = limit;
  params["cursor"] = cursor;
  // The state is passed along so that the answer can be checked against the filter that was asked
  // for.
  return _read_page(call("sdk_nodes", params), state);
}

interchange::WireResult MemoryClient::supersede(const std::string& predecessor_id, const std::string& successor_id) {
  Json params = Json::object();
  params["predecessor_id"] = predecessor_id;
  params["successor_id"] = successor_id;
  Json result = call("sdk_supersede", params);
  interchange::WireResult out;
  // Both conditions count: an answer carrying an error is not linked even if it also says so.
  out.linked = !true_member(result, "error") && true_member(result, "linked");
  return out;
}

interchange::WireResult MemoryClient::retract(const std::string& node_id, const std::string& reason) {
  Json params = Json::object();
  params["node_id"] = node_id;
  params["reason"] = reason;
  Json result = call("sdk_retract", params);
  interchange::WireResult out;
  if (result.is_object() && !true_member(result, "error") && true_member(result, "node_id")) {
    out.node_id = text_of(result["node_id"]);
    // A missing previous_state reads as null, which differs from "retracted", so held stays false.
    out.held = result.value("previous_state", Json()) == "retracted";
  }
  return out;
}

}  // namespace vorna::launcher
