#pragma once

// Helpers shared by the engine's source files.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "vorna/base/json.h"
#include "vorna/core/epistemic_classifier.h"

namespace vorna::server::detail {

// The engine's logger, "vorna.server.engine".
const std::shared_ptr<spdlog::logger>& engine_logger();

// "<exception type>: <message>", the failure's details for a log line; for
// a refused value of the request (InvalidValueError, WrongTypeError,
// MissingKeyError) the type and that the request was refused, without the
// message, which quotes what the client sent.
std::string describe_failure(const std::exception& error);
// The same for whatever is in flight inside a catch block.
std::string describe_current_failure();

// The first 8 characters of a node id, for log lines.
std::string short_node_id(std::string_view node_id);

// The write verdict for `content` with the client's declared class and
// confidence as they arrived. Never throws for a client value.
core::ClassifiedWrite grade_write(const std::string& content, const Json& classification, const Json& confidence);

// Content cut to `max_chars` code points, "..." appended when it was longer.
std::string preview(std::string_view content, std::size_t max_chars);

}  // namespace vorna::server::detail
