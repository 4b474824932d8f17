#pragma once

// The fast reader of the index fields of a stored node body: the body this
// system writes, checked in one pass without building a JSON tree, taking
// only the members the boot's index completion needs.

#include <optional>
#include <string_view>

#include "vorna/storage/protocol.h"

namespace vorna::storage {

// Whether read_index_fields takes a "content" member: a body whose content
// lives elsewhere (a column of its own) must not carry one.
enum class ContentMember { REFUSED, READ };

// harvest_index_fields of `body` parsed, when `body` is a JSON map in the
// plain form this system writes: ASCII text, no NaN or Infinity tokens, a
// "context", a "provenance" and a "temporal" member at most once each (and a
// "domain", a "source_project", an "expires_at", an "expiration_policy", a
// "streaming_decay_rate", a "derived_from" in them at most once, the
// sources a list of texts when a list, the expiry's two without
// escapes when texts, the rate a finite number that is no integer of more
// than 18 digits), the domain a text or a list of
// texts and the source project a text, none of them (nor the names of
// those members) holding an escape. A "content" member refuses the body
// unless `content` is READ; then it may appear once, and a text (escapes
// read as the JSON reader reads them) gives the fingerprint. Nothing for
// any other text, also for text that is not JSON at all: the caller then
// parses it and reads the parsed map, which accepts or refuses it. Never
// throws.
std::optional<HarvestedIndexFields> read_index_fields(std::string_view body,
                                                      ContentMember content = ContentMember::REFUSED) noexcept;

}  // namespace vorna::storage
