/*
 * Runs check_for_updates() against a local server that stands in for the website. The check takes
 * the site's address from PELORIN_WEBSITE_URL, so the fixture starts the server first and then
 * points that variable at it. One test reads a good manifest; the others make the request or the
 * manifest fail in different ways and expect an empty result each time, without an exception
 * reaching the caller.
 */
#include <gtest/gtest.h>

#include <string>

#include "integration/weather/local_server.h"
#include "unit/weather/weather_test_support.h"
#include "update_checker/update_checker.h"
#include "version.h"

namespace pelorin {
namespace {

constexpr const char* MANIFEST_PATH = "/updates/latest.json";

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!_server.ok()) {
      GTEST_SKIP() << "cannot start a local HTTP server";
    }
  }
  test::LocalServer _server;
  // Must stay below _server: members are initialised in order of declaration, and the address
  // needs the port that the server got.
  test::ScopedEnv _site{"PELORIN_WEBSITE_URL", _server.base_url()};
};

TEST_F(UpdateCheckTest, ReadsTheManifestFromTheWebsite) {
  _server.route_text(MANIFEST_PATH, test::read_fixture("manifest_minimal.json"));
  const auto info = check_for_updates(HOST_VERSION, std::string(FIRMWARE_VERSION));
  ASSERT_TRUE(info);
  // The manifest offers host 0.2.0 against the current 0.1.1, hence an update for the host; the
  // firmware version passed in needs none.
  EXPECT_TRUE(info->host_update_available);
  EXPECT_FALSE(info->client_update_available);
  EXPECT_EQ(info->latest_host, "0.2.0");
  EXPECT_EQ(info->current_host, "0.1.1");
  EXPECT_EQ(info->host_download_url, _server.base_url() + "/downstall/latest/pelorin/linux");
  EXPECT_EQ(info->firmware_download_url, _server.base_url() + "/pl/downstall#firmware-hub");
  EXPECT_EQ(info->download_url, _server.base_url() + "/downstall");
  const auto seen = _server.seen(MANIFEST_PATH);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].user_agent, "Q9-Pelorin-UpdateChecker/1.0");
}

TEST_F(UpdateCheckTest, EveryFailureGivesNoResult) {
  test::LineCapture traced(test::LineCapture::TRACING);
  // The body is a full manifest, so it is the 404 that must decide.
  _server.route_text("/updates/latest.json", test::read_fixture("manifest_full.json"), 404);
  EXPECT_FALSE(check_for_updates(HOST_VERSION));
  // Each failure leaves a verbose trace of what it was.
  EXPECT_EQ(traced.count_prefix("Update check failed: HttpStatusError: "), 1);
  test::LocalServer other;
  // This answer has status 200 and fails later, when its text is read as a manifest, so it leaves
  // the other trace.
  other.route_text(MANIFEST_PATH, test::read_fixture("manifest_html.txt"));
  {
    test::ScopedEnv site("PELORIN_WEBSITE_URL", other.base_url());
    EXPECT_FALSE(check_for_updates(HOST_VERSION));
    EXPECT_EQ(traced.count_prefix("Update manifest unreadable: "), 1);
  }
  test::LocalServer truncated;
  truncated.route(MANIFEST_PATH, [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(500, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 // These 14 bytes are complete JSON, but 500 were promised: a cut
                                 // answer must not pass for a small manifest.
                                 sink.write("{\"latest\": {}}", 14);
                                 return true;
                               }
                               return false;
                             });
  });
  {
    test::ScopedEnv site("PELORIN_WEBSITE_URL", truncated.base_url());
    EXPECT_FALSE(check_for_updates(HOST_VERSION));
    // Exactly one request shows that the check did reach this server and did not try again.
    EXPECT_EQ(truncated.seen(MANIFEST_PATH).size(), 1U);
  }
  {
    test::ScopedEnv site("PELORIN_WEBSITE_URL", "http://127.0.0.1:1");
    EXPECT_FALSE(check_for_updates(HOST_VERSION));
  }
}

TEST_F(UpdateCheckTest, StalledServerGivesNoResultAfterTheTimeOut) {
  _server.route(MANIFEST_PATH, [this](const httplib::Request&, httplib::Response& res) {
    _server.release_gate().wait(15.0);
    res.set_content("{}", "application/json");
  });
  EXPECT_FALSE(check_for_updates(HOST_VERSION));
  // Lets the waiting handler finish now instead of after the rest of its 15 s.
  _server.release_gate().open();
}

}  // namespace
}  // namespace pelorin
