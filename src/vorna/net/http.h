#pragma once

// One HTTP GET through libcurl, for the model hub's downloads and the release
// updater: redirects followed (at most 5), the protocols a caller allows,
// a connection time-out and a stall time-out, an optional deadline for the
// whole transfer, and the body kept in memory under a cap or streamed into
// a file descriptor with its SHA-256.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorna/base/error.h"

namespace vorna::net {

// A transfer that did not complete: the URL could not be used, the host
// could not be reached, a protocol rule refused a hop, the time ran out, or
// the body could not be stored. The message is the failure's description
// alone (no URL).
class HttpError : public Error {
 public:
  using Error::Error;
};

// Which URLs a transfer may visit, the first one and every redirect.
enum class ProtocolPolicy {
  HTTP_OR_HTTPS,  // either, anywhere
  HTTPS_ONLY,
  // https anywhere, with certificate and host checks; plain http only to a
  // loopback address; never from https back to http.
  HTTPS_OR_LOOPBACK_HTTP,
};

struct GetOptions {
  // Request headers ("Name: value"); a "User-Agent" here replaces libcurl's
  // own (which sends none).
  std::vector<std::string> headers;
  ProtocolPolicy policy = ProtocolPolicy::HTTPS_ONLY;
  std::chrono::seconds connect_timeout{30};
  // The whole transfer, redirects included; nothing means no deadline.
  std::optional<std::chrono::milliseconds> timeout;
  // A transfer that moves no byte for this long ends; zero turns it off.
  std::chrono::seconds stall_timeout{60};
  // In-memory body: at most this many bytes.
  std::size_t body_cap = 16u << 20;
  // File sink: the body goes to this descriptor (the caller's; not closed)
  // and into the reply's SHA-256 as it is received; `file_cap` bytes at
  // most, the transfer ending at the first byte past it.
  int sink_fd = -1;
  std::uint64_t file_cap = 64ull << 30;
};

struct GetReply {
  long status = 0;  // of the last response
  std::string reason;  // its reason phrase ("Not Found"); may be empty
  // Headers of every response of the transfer (a redirect adds one), names
  // lower-cased.
  std::vector<std::map<std::string, std::string>> responses;
  std::string body;            // in-memory transfers
  std::uint64_t written = 0;   // file transfers: bytes written
  std::string sha256;          // file transfers: lower-case hex digest of the body
};

// Runs the GET. Returns whatever status the server gave (the caller decides
// what counts as success). Throws HttpError for a transfer that did not
// complete.
GetReply http_get(const std::string& url, const GetOptions& options);

}  // namespace vorna::net
