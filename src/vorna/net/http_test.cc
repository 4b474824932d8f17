/*
 * Runs http_get against a local HTTP stub and checks both what comes back and what the stub was
 * asked for. Each test registers its paths on a stub of its own and starts from loopback_options,
 * changing just the option under test. Refused transfers are checked by exception, and for the
 * address rule also by the list of paths that reached the stub.
 */
#include "vorna/net/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "http_stub.h"
#include "temp_dir.h"
#include "vorna/base/text.h"

namespace vorna::net {
namespace {

using testing::HttpStub;

GetOptions loopback_options() {
  GetOptions options;
  options.headers = {"User-Agent: vorna-test"};
  options.policy = ProtocolPolicy::HTTPS_OR_LOOPBACK_HTTP;
  // Bounds a test whose transfer hangs.
  options.timeout = std::chrono::seconds(20);
  return options;
}

TEST(HttpGetTest, SendsTheHeadersAndReturnsStatusReasonAndBody) {
  HttpStub stub;
  stub.set("/a.txt", "hello\n");
  GetReply ok = http_get(stub.url() + "/a.txt", loopback_options());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello\n");
  // A 404 is a completed transfer: it comes back as a reply and does not throw.
  GetReply missing = http_get(stub.url() + "/nope", loopback_options());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "vorna-test");
}

TEST(HttpGetTest, FollowsRedirectsOnLoopbackAndRecordsEveryResponse) {
  HttpStub stub;
  stub.set("/old", HttpStub::Reply{302, "", {"Location: " + stub.url() + "/new", "X-First: 1"}, {}});
  stub.set("/new", "moved here");
  GetReply reply = http_get(stub.url() + "/old", loopback_options());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "moved here");
  // One entry for the 302 and one for the 200. The size is asserted first because the next line
  // indexes the vector.
  ASSERT_EQ(reply.responses.size(), 2u);
  EXPECT_EQ(reply.responses[0].at("x-first"), "1");
}

TEST(HttpGetTest, RefusalsComeOutAsHttpError) {
  HttpStub stub;
  // The reply is held back for 5 seconds, well past the 1 second deadline set below.
  stub.set("/slow", HttpStub::Reply{200, "late", {}, std::chrono::seconds(5)});
  stub.set("/big", std::string(100, 'x'));
  {
    SCOPED_TRACE("plain http where only https is allowed");
    GetOptions options = loopback_options();
    options.policy = ProtocolPolicy::HTTPS_ONLY;
    EXPECT_THROW(http_get(stub.url() + "/big", options), HttpError);
  }
  {
    SCOPED_TRACE("the deadline");
    GetOptions options = loopback_options();
    options.timeout = std::chrono::seconds(1);
    EXPECT_THROW(http_get(stub.url() + "/slow", options), HttpError);
  }
  {
    SCOPED_TRACE("the body cap");
    GetOptions options = loopback_options();
    options.body_cap = 10;
    // Caught by hand because the message matters too: 100 bytes against a cap of 10 must be
    // reported as a storage failure, not as any other HttpError.
    try {
      http_get(stub.url() + "/big", options);
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_TRUE(starts_with(e.what(), "the reply could not be stored")) << e.what();
    }
  }
}

// A non-loopback IPv4 address of this machine, or nothing.
std::optional<std::string> own_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must precede the family
    // test.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    // The text is copied into a string, so it outlives both the buffer and the freed list.
    if (!starts_with(text, "127.")) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(HttpGetTest, PlainHttpReachesOnlyLoopbackAddresses) {
  const std::optional<std::string> address = own_address();
  if (!address) GTEST_SKIP() << "no non-loopback IPv4 address";
  HttpStub stub(/*all_interfaces=*/true);
  stub.set("/x", "served");
  const std::string elsewhere = "http://" + *address + ":" + std::to_string(stub.port()) + "/x";
  stub.set("/away", HttpStub::Reply{302, "", {"Location: " + elsewhere}, {}});
  // The same server answers on both addresses; only the loopback one may be used.
  EXPECT_EQ(http_get(stub.url() + "/x", loopback_options()).body, "served");
  // The control case: the same URL works under the looser policy, so the refusals below come from
  // the policy and not from an unreachable address.
  GetOptions anywhere = loopback_options();
  anywhere.policy = ProtocolPolicy::HTTP_OR_HTTPS;
  EXPECT_EQ(http_get(elsewhere, anywhere).body, "served");
  // The first URL breaks the rule at once, the second only after a permitted redirect from
  // loopback.
  for (const std::string& url : {elsewhere, stub.url() + "/away"}) {
    SCOPED_TRACE(url);
    try {
      http_get(url, loopback_options());
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(std::string(e.what()), "plain http is only allowed to a loopback address; use https");
    }
  }
  // The refused hops sent no request: two served, one redirect.
  EXPECT_EQ(stub.paths(), (std::vector<std::string>{"/x", "/x", "/away"}));
}

TEST(HttpGetTest, AFileSinkGetsTheBodyAndItsDigest) {
  HttpStub stub;
  // Larger than libcurl's default receive buffer of 16 KiB, so the body arrives in many chunks and
  // the digest has to be built up across them.
  const std::string body(300000, 'q');
  stub.set("/f", body);
  testing::TempDir dir;
  const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  GetOptions options = loopback_options();
  options.sink_fd = fd;
  GetReply reply = http_get(stub.url() + "/f", options);
  ::close(fd);
  EXPECT_EQ(reply.written, body.size());
  EXPECT_EQ(reply.sha256, sha256_hex(body));
  EXPECT_EQ(testing::read_file(dir / "f"), body);
  // With a sink, nothing is kept in memory.
  EXPECT_TRUE(reply.body.empty());
}

}  // namespace
}  // namespace vorna::net
