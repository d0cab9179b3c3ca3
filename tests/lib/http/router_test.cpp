/*
 * Checks path cleaning and how the Router answers each request target. The RouterTest fixture
 * registers one handler at "/metrics" that records every request it receives in seen_, so tests
 * can check both the responses and which requests reached the handler. Unclean paths are answered
 * with a 301 redirect to the cleaned path, bad escapes and unusable targets with 400, and anything
 * else with 404. HEAD handling and case-insensitive header lookup are covered too.
 */
#include "lib/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace http {
namespace {

using ::testing::ElementsAre;

TEST(CleanPathTest, ResolvesDotsMergesSlashesKeepsTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Dot segments above the root stay at the root ("/../../metrics" gives "/metrics"). A trailing
  // slash survives a ".." before it ("/a/b/../" gives "/a/"). Names that only start with dots,
  // such as "..metrics" or "...", are ordinary segments.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"/metrics//", "/metrics/"},
      {"metrics", "/metrics"},
      {"/./metrics", "/metrics"},
      {"/a/../metrics", "/metrics"},
      {"/a/b/../../metrics", "/metrics"},
      {"/../../metrics", "/metrics"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/metrics/.", "/metrics"},
      {"/metrics/./", "/metrics/"},
      {"/..metrics/...", "/..metrics/..."},
      {"/a//b/./c/", "/a/b/c/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "path " << c.in;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Records the method and target exactly as the router passed them, so tests can see whether a
    // target reached the handler decoded or cleaned.
    router_.handle("/metrics", [this](const Request& req) {
      seen_.push_back(req.method + " " + req.target);
      Response res;
      res.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      res.setHeader("Content-Length", "1");  // wrong on purpose: the router owns it
      res.body = "metrics body\n";
      return res;
    });
  }

  Response serve(const std::string& method, const std::string& target) {
    // Every request carries a Host header and an empty body.
    return router_.serve(Request{method, target, {{"Host", "x"}}, ""});
  }

  Router router_;
  std::vector<std::string> seen_;
};

TEST_F(RouterTest, AnswersEachTargetAsRouted) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // nullptr: no Location header
    const char* body;
  };
  const char* kNotFound = "404 page not found\n";
  const char* kMetrics = "metrics body\n";
  // "/metric%73" decodes to "/metrics" and is handled without a redirect, while "%3F" decodes to a
  // '?' inside the path and so gives 404. An absolute-form target is routed by its path alone, and
  // one with no path redirects to "/". Redirects keep the query, and a decoded CR LF is re-encoded
  // in upper case. "*" is accepted only with OPTIONS.
  const Case cases[] = {
      {"GET", "/metrics", 200, nullptr, kMetrics},
      {"GET", "/metrics?x=1", 200, nullptr, kMetrics},
      {"POST", "/metrics", 200, nullptr, kMetrics},
      {"DELETE", "/metrics", 200, nullptr, kMetrics},
      {"GET", "/metric%73", 200, nullptr, kMetrics},
      {"GET", "http://example.org:9686/metrics?x=1", 200, nullptr, kMetrics},
      {"GET", "/", 404, nullptr, kNotFound},
      {"GET", "/metrics/", 404, nullptr, kNotFound},
      {"GET", "/metricsx", 404, nullptr, kNotFound},
      {"GET", "/METRICS", 404, nullptr, kNotFound},
      {"GET", "/metrics%3Fx=1", 404, nullptr, kNotFound},
      {"GET", "//metrics", 301, "/metrics", ""},
      {"GET", "//metrics?x=1&y=%0A", 301, "/metrics?x=1&y=%0A", ""},
      {"GET", "/a/../metrics", 301, "/metrics", ""},
      {"GET", "/./metrics", 301, "/metrics", ""},
      {"POST", "/%2e%2e/metrics", 301, "/metrics", ""},
      {"GET", "/metrics//", 301, "/metrics/", ""},
      {"GET", "/metrics//?", 301, "/metrics/", ""},
      {"GET", "http://example.org", 301, "/", ""},
      // A decoded CR LF must not reach the Location header as such.
      {"GET", "/%0d%0aSet-Cookie:%20a//x", 301, "/%0D%0ASet-Cookie:%20a/x", ""},
      {"GET", "/bad%zzescape", 400, nullptr, "400 Bad Request"},
      {"GET", "/bad%2", 400, nullptr, "400 Bad Request"},
      {"GET", "example.org:80", 400, nullptr, "400 Bad Request"},
      {"GET", "*", 400, nullptr, "400 Bad Request"},
      {"OPTIONS", "*", 200, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response res = serve(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // This holds for every answer, including empty-bodied redirects, which carry "0".
    EXPECT_EQ(res.header("Content-Length"), std::to_string(std::string_view(c.body).size()));
    if (c.location) {
      EXPECT_EQ(res.header("Location"), c.location);
    } else {
      EXPECT_EQ(res.header("Location"), std::nullopt);
    }
    if (c.status == 404 || c.status == 400) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(RouterTest, HandlerSeesTheRequestAsSentAndOnlyForItsPath) {
  serve("GET", "/metrics?x=1");
  // Only the first and third requests reach the handler, and the third arrives with its target
  // still percent-encoded.
  serve("GET", "//metrics");  // redirected, not handled
  serve("PUT", "/metric%73");
  EXPECT_THAT(seen_, ElementsAre("GET /metrics?x=1", "PUT /metric%73"));
}

TEST_F(RouterTest, HeadKeepsHeadersAndLengthButDropsBody) {
  // Both a routed path and a 404 are checked, so the router's own error answers follow the HEAD
  // rule as well.
  for (const char* target : {"/metrics", "/nowhere"}) {
    SCOPED_TRACE(target);
    Response get = serve("GET", target);
    Response head = serve("HEAD", target);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers, get.headers);
    EXPECT_FALSE(get.body.empty());
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  }
}

TEST(RouterHeadersTest, LookupIgnoresCaseAndRouterDropsHopByHopHeaders) {
  Router router;
  router.handle("/x", [](const Request& req) {
    Response res;
    res.body = std::string(req.header("accept-ENCODING").value_or("none"));
    // The lower-case spelling is still removed, so the hop-by-hop check ignores case as well.
    res.headers.push_back({"transfer-encoding", "chunked"});
    res.headers.push_back({"Connection", "close"});
    return res;
  });
  Response res = router.serve(Request{"GET", "/x", {{"Accept-Encoding", "gzip"}}, ""});
  EXPECT_EQ(res.body, "gzip");
  EXPECT_EQ(res.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(res.header("Connection"), std::nullopt);
  res = router.serve(Request{"GET", "/x", {}, ""});
  EXPECT_EQ(res.body, "none");
}

}  // namespace
}  // namespace http
