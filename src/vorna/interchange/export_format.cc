#include "vorna/interchange/export_format.h"

namespace vorna {

namespace {

const JsonFormat kCanonical{.python_separators = false, .ensure_ascii = false, .sort_keys = true};

}  // namespace

std::string _dumps(const Json& obj) { return json_dump(obj, kCanonical); }

void _dumps_append(std::string& out, const Json& obj, int depth) { json_dump_append(out, obj, kCanonical, depth); }

void _dumps_string_append(std::string& out, std::string_view text) {
  json_append_string(out, text, kCanonical.ensure_ascii);
}

std::string digest_header_text(const Json& header) {
  Json copy = header;
  copy["exported_at"] = "";
  return _dumps(copy) + "\n";
}

}  // namespace vorna
