#include <fstream>
#include <sstream>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/self_signed.h"
#include "testing/temp_dir.h"

namespace testsupport {
namespace {

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Fetches `url` with plain libcurl, trusting only `ca_file` when given.
CURLcode Fetch(const std::string& url, const std::string& ca_file, std::string* body) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc;
}

TEST(LoopbackServerTest, HttpsCertificateVerifiesForLoopbackNames) {
  LoopbackServer server(LoopbackServer::Scheme::kHttps);
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  ASSERT_FALSE(server.Start());
  for (std::string host : {"127.0.0.1", "localhost"}) {
    std::string body;
    std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/hello?a=1";
    EXPECT_EQ(Fetch(url, server.ca_file(), &body), CURLE_OK) << host;
    EXPECT_EQ(body, "hi");
  }
  // Without trusting the certificate the peer check fails.
  std::string body;
  TempDir empty;
  std::string bogus = empty.WriteFile("none.pem", "");
  EXPECT_NE(Fetch(server.base_url() + "/hello", bogus, &body), CURLE_OK);

  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/hello");
  EXPECT_EQ(reqs[0].query, "a=1");
  EXPECT_FALSE(reqs[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(LoopbackServerTest, UnmatchedRequestsAreRecordedAndGet404) {
  LoopbackServer server;
  ASSERT_FALSE(server.Start());
  std::string body;
  EXPECT_EQ(Fetch(server.base_url() + "/nowhere%2Fx", "", &body), CURLE_OK);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.last_request().path, "/nowhere%2Fx");
}

TEST(LogCaptureTest, KeepsLevelsAndOrderAndRestoresTheLogger) {
  {
    LogCapture logs;
    logging::Infof("one %d", 1);
    logging::Warn("two");
    logging::Debug("three");
    EXPECT_EQ(logs.Lines(),
              (std::vector<std::string>{"info: one 1", "warning: two", "debug: three"}));
    EXPECT_EQ(logs.Messages(logging::Level::kWarning), std::vector<std::string>{"two"});
  }
  LogCapture outer;
  {
    LogCapture inner;
    logging::Info("to inner");
  }
  logging::Info("to outer");
  EXPECT_EQ(outer.Lines(), std::vector<std::string>{"info: to outer"});
}

TEST(TempDirTest, WritesNestedFilesAndRemovesEverything) {
  std::string root;
  {
    TempDir dir;
    root = dir.path();
    std::string file = dir.WriteFile("a/b/c.txt", "content");
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "content");
  }
  EXPECT_FALSE(std::ifstream(root + "/a/b/c.txt").good());
}

}  // namespace
}  // namespace testsupport
