// The launcher's readers of outside bytes: the discovery file a daemon left
// (and the connection values taken from it), the answer bytes a daemon
// sent, the daemon log whose newest section is shown after a failed start,
// and a page of a daemon's listing as a switch reads it. One input holds
// the four, split at "=====" lines.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/base/text.h"
#include "vorna/launcher/launcher.h"
#include "vorna/launcher/memory_client.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = vorna::fuzz::split_parts(vorna::fuzz::as_text(data, size), 4);

  if (auto record = vorna::launcher::_parse_discovery(parts[0])) {
    if (!record->is_object()) std::abort();
    try {
      const auto values = vorna::launcher::connection_values(*record);
      if (values.port < 0 || values.port > 65535 || values.host.empty()) std::abort();
    } catch (const vorna::Error&) {
    }
  }

  if (parts.size() > 1) {
    try {
      const vorna::Json answer = vorna::launcher::_parse_wire_answer(parts[1]);
      if (!answer.is_object()) std::abort();
    } catch (const vorna::launcher::ServiceError&) {
    }
  }

  if (parts.size() > 2) {
    const auto log = vorna::fuzz::scratch_dir() / "vorna-server.log";
    vorna::fuzz::write_file(log, parts[2]);
    const std::string tail = vorna::launcher::_log_tail(log);
    if (!vorna::utf8_valid(tail)) std::abort();
    if (!tail.empty() && (tail.front() == '\n' || tail.back() == '\n')) std::abort();
  }
  if (parts.size() > 3) {
    try {
      const vorna::Json answer = vorna::launcher::_parse_wire_answer(parts[3]);
      const vorna::Json result = answer.contains("result") ? answer["result"] : answer;
      if (const auto page = vorna::launcher::_read_page(result, "retracted")) {
        for (const auto& node : page->nodes) {
          if (node.id.empty()) std::abort();
        }
        if (page->next_cursor && !result.at("next_cursor").is_string()) std::abort();
      }
    } catch (const vorna::launcher::ServiceError&) {
    }
  }
  return 0;
}
