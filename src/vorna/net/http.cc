/*
 * Runs one GET on a libcurl easy handle and turns the outcome into either a filled reply or an
 * exception. http_get owns a Transfer on its stack and hands its address to three callbacks, which
 * libcurl calls while curl_easy_perform runs. on_prerequest applies the policy to a hop before its
 * request goes out, on_header collects the responses, and on_body stores the bytes in memory or in
 * the sink. A callback stops the transfer through its return value and leaves the cause in the
 * Transfer, where http_get looks before it falls back on libcurl's own message.
 */
#include "vorna/net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "vorna/base/sha256.h"
#include "vorna/base/text.h"

namespace vorna::net {

namespace {

// curl_global_init has to run before the first handle is made; call_once makes concurrent first
// calls of http_get wait for a single run of it.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// State shared by http_get and the callbacks. The pointers are borrowed and must outlive
// curl_easy_perform.
struct Transfer {
  const GetOptions* options = nullptr;
  CURL* handle = nullptr;
  GetReply* reply = nullptr;
  std::vector<std::string> reasons;
  std::optional<Sha256Hasher> sha;
  bool write_failed = false;
  std::optional<std::uint64_t> over_cap;  // the cap a body went past
  bool seen_https = false;
  std::string refused;  // why the protocol rule stopped a hop
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (starts_with(line, "HTTP/")) {
    t->reply->responses.emplace_back();
    // "HTTP/1.1 404 Not Found": the reason is what follows the code.
    std::string reason;
    if (auto code = line.find(' '); code != std::string::npos) {
      if (auto after = line.find(' ', code + 1); after != std::string::npos) reason = py_strip(line.substr(after + 1));
    }
    // Pushed even when empty, so that the last element belongs to the last response: after a 302
    // "Found" and a final response without a phrase, the result is empty and not "Found".
    t->reasons.push_back(reason);
  } else if (auto colon = line.find(':'); colon != std::string::npos && !t->reply->responses.empty()) {
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // A name that occurs twice in one response keeps its last value.
    t->reply->responses.back()[ascii_lower(line.substr(0, colon))] = value;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const GetOptions& o = *t->options;
  if (o.sink_fd < 0) {
    // The body never exceeds the cap, so the subtraction cannot wrap, as a sum of sizes could.
    // With a cap of 10 and a first chunk of 100 bytes, 100 > 10 - 0 holds and nothing of the chunk
    // is kept. Returning a count other than n makes libcurl end the transfer.
    if (n > o.body_cap - t->reply->body.size()) {
      t->over_cap = o.body_cap;
      return 0;
    }
    t->reply->body.append(data, n);
    return n;
  }
  if (n > o.file_cap - t->reply->written) {
    t->over_cap = o.file_cap;
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    // write may take only part of the chunk, so the loop goes on from `done`.
    const ssize_t w = ::write(o.sink_fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  // Hashed and counted only once the whole chunk is written, so the digest and `written` cover the
  // same bytes.
  t->sha->update(std::string_view(data, n));
  t->reply->written += n;
  return n;
}

bool loopback_address(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  return false;
}

// Called before every request of the transfer (each redirect included),
// once the connection stands: the place to hold a hop to the policy, with
// the address actually reached.
int on_prerequest(void* user, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options->policy != ProtocolPolicy::HTTPS_OR_LOOPBACK_HTTP) return CURL_PREREQFUNC_OK;
  char* url = nullptr;
  curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &url);
  const std::string current = url ? ascii_lower(url) : "";
  if (starts_with(current, "https://")) {
    t->seen_https = true;
    return CURL_PREREQFUNC_OK;
  }
  // Tested before the address, so a hop from https to plain http is refused even when it leads to
  // loopback.
  if (t->seen_https) {
    t->refused = "refused a redirect from https to plain http";
    return CURL_PREREQFUNC_ABORT;
  }
  if (!loopback_address(primary_ip ? primary_ip : "")) {
    t->refused = "plain http is only allowed to a loopback address; use https";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

GetReply http_get(const std::string& url, const GetOptions& options) {
  ensure_curl_initialised();
  CurlPtr curl(curl_easy_init());
  if (!curl) throw HttpError("cannot start an HTTP client");
  GetReply reply;
  Transfer t;
  t.options = &options;
  t.handle = curl.get();
  t.reply = &reply;
  if (options.sink_fd >= 0) t.sha.emplace();

  // HTTPS_OR_LOOPBACK_HTTP has to let http through here, because libcurl's protocol list knows
  // nothing of addresses; on_prerequest narrows it.
  const char* protocols = options.policy == ProtocolPolicy::HTTPS_ONLY ? "https" : "http,https";
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& header : options.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (!grown) throw HttpError("cannot build the request headers");
    // curl_slist_append returns the head of the list, usually the pointer already held. Without
    // the release, reset would free the list it is about to keep. A failed append leaves the old
    // list with its owner.
    static_cast<void>(headers.release());
    headers.reset(grown);
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  if (options.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  if (options.stall_timeout.count() > 0) {
    // A stalled transfer ends instead of hanging forever.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prerequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The causes noted by the callbacks come first, since libcurl's code for them says only that a
    // callback aborted or a write failed.
    if (!t.refused.empty()) throw HttpError(t.refused);
    if (t.over_cap) {
      throw HttpError(fmt::format("the reply could not be stored: it is larger than {} bytes", *t.over_cap));
    }
    if (t.write_failed) throw HttpError("the reply could not be stored: a write failed");
    throw HttpError(curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (!t.reasons.empty()) reply.reason = t.reasons.back();
  if (t.sha) reply.sha256 = t.sha->hex_digest();
  return reply;
}

}  // namespace vorna::net
