// The launcher's readers of outside bytes: the discovery file, the answer
// of a daemon and the daemon log. They need nothing beyond the base
// library, so that the fuzz target can build them alone.
#include <algorithm>

#include <fmt/format.h>

#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/launcher/launcher.h"
#include "vorna/launcher/memory_client.h"

namespace vorna::launcher {

namespace fs = std::filesystem;

// Unparsable bytes and JSON that is not an object end the same way, as nothing. A caller that gets
// a value may look members up without checking its type; "{}" counts as a record.
std::optional<Json> _parse_discovery(std::string_view bytes) {
  try {
    Json value = json_parse(bytes);  // refuses bytes that are not UTF-8
    if (value.is_object()) return value;
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::optional<Json> read_discovery(const Paths& paths) {
  std::string bytes;
  try {
    bytes = read_whole_file(paths.discovery_path);
  } catch (const std::exception&) {
    return std::nullopt;  // missing, unreadable, a directory
  }
  return _parse_discovery(bytes);
}

ConnectionValues connection_values(const Json& record) {
  ConnectionValues values;
  // The pointer leads into `record` and is good only while that lives. Null, "", 0, false, [] and
  // {} count as absent, so {"host": ""} keeps 127.0.0.1.
  const auto member = [&](const char* name) -> const Json* {
    auto it = record.find(name);
    if (it == record.end() || !json_truthy(*it)) return nullptr;
    return &*it;
  };
  values.host = "127.0.0.1";
  // A value that is not text takes its printed form.
  const auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : python_repr(v); };
  if (const Json* host = member("host")) values.host = text(*host);
  if (const Json* token = member("auth_token")) values.token = text(*token);
  if (const Json* port = member("port")) {
    // Text holding a whole number works and a fraction is cut: "8123" and 8123.9 both give 8123,
    // while "81.5" throws.
    const std::int64_t number = json_to_int(*port);
    // Checked on the 64-bit number, before the narrowing to int could change it: 70000 and -1
    // throw here.
    if (number < 0 || number > 65535) throw InvalidValueError(fmt::format("port out of range: {}", number));
    values.port = static_cast<int>(number);
  }
  return values;
}

Json _parse_wire_answer(std::string_view received) {
  const auto nl = received.find('\n');
  // Bytes after the first line feed are dropped; an answer that ends without one is taken whole.
  const std::string_view line = nl == std::string_view::npos ? received : received.substr(0, nl);
  // A bare line feed also leaves an empty line, so it gives the same error as a connection closed
  // without a byte.
  if (line.empty()) throw ServiceError("the engine closed the connection without answering");
  Json answer;
  try {
    answer = json_parse(line);
  } catch (const JsonError& error) {
    throw ServiceError(std::string("the engine sent something unreadable: ") + error.what());
  }
  if (!answer.is_object()) throw ServiceError("the engine sent something unreadable");
  return answer;
}

std::string _log_tail(const fs::path& log_path, int lines) {
  std::string raw;
  try {
    raw = read_whole_file(log_path);
  } catch (const std::exception&) {
    return "";
  }
  std::string text;
  text.reserve(raw.size());
  // Cleaned before the split, so the returned lines are valid UTF-8; a stray 0xFF becomes U+FFFD.
  const std::string clean = utf8_sanitize(raw);
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (clean[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < clean.size() && clean[i + 1] == '\n') ++i;
    } else {
      text.push_back(clean[i]);
    }
  }
  std::string_view section = text;
  // The last marker wins, which leaves earlier launches out. The rest of the marker's line goes
  // too, if it has an end; without a marker the whole log counts.
  if (const auto at = section.rfind(RUN_MARKER); at != std::string_view::npos) {
    section.remove_prefix(at + RUN_MARKER.size());
    const auto nl = section.find('\n');
    if (nl != std::string_view::npos) section.remove_prefix(nl + 1);
  }
  std::vector<std::string_view> all;
  while (!section.empty()) {
    const auto nl = section.find('\n');
    all.push_back(section.substr(0, nl));
    if (nl == std::string_view::npos) break;
    section.remove_prefix(nl + 1);
  }
  const std::size_t keep = static_cast<std::size_t>(std::max(lines, 0));
  // Blank lines use up places in the count before they are skipped: 25 lines with 5 blank ones
  // give 20. A negative `lines` gives "".
  const std::size_t first = all.size() > keep ? all.size() - keep : 0;
  std::string out;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (py_strip(all[i]).empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(all[i]);
  }
  return out;
}

std::optional<interchange::WirePage> _read_page(const Json& result, const std::string& state) {
  const auto member = [&](const char* key) { return result.is_object() ? result.find(key) : result.end(); };
  if (!result.is_object()) return std::nullopt;
  if (const auto error = member("error"); error != result.end() && json_truthy(*error)) return std::nullopt;
  const auto filter = member("filter_type");
  // The daemon must echo the state asked for; another filter name means that its list is not the
  // one wanted.
  if (filter == result.end() || !filter->is_string() || filter->get<std::string>() != state) return std::nullopt;
  const auto next = member("next_cursor");
  const auto nodes = member("nodes");
  // A null cursor marks the last page, but a missing one refuses the whole answer.
  if (next == result.end() || !(next->is_null() || next->is_string()) || nodes == result.end() ||
      !nodes->is_array()) {
    return std::nullopt;
  }
  interchange::WirePage page;
  if (next->is_string()) page.next_cursor = next->get<std::string>();
  page.nodes.reserve(nodes->size());
  for (const Json& entry : *nodes) {
    // A malformed entry, or one without an id, is left out without failing the page.
    if (!entry.is_object()) continue;
    const auto text = [&](const char* key) {
      const auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    interchange::WireNode node{text("node_id"), text("content"), "", "", text("state"), {}};
    if (node.id.empty()) continue;
    if (const auto domain = entry.find("domain"); domain != entry.end() && domain->is_array()) {
      for (const Json& name : *domain) {
        if (name.is_string() && !name.get<std::string>().empty()) node.domain.push_back(name.get<std::string>());
      }
    }
    page.nodes.push_back(std::move(node));
  }
  return page;
}

}  // namespace vorna::launcher
