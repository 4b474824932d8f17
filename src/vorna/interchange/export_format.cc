#include "vorna/interchange/export_format.h"

namespace vorna {

std::string _dumps(const Json& obj) {
  static const JsonFormat kCanonical{.python_separators = false, .ensure_ascii = false, .sort_keys = true};
  return json_dump(obj, kCanonical);
}

std::string digest_header_text(const Json& header) {
  Json copy = header;
  copy["exported_at"] = "";
  return _dumps(copy) + "\n";
}

}  // namespace vorna
