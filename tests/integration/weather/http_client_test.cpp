#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "integration/weather/local_server.h"
#include "platform/http_client.h"
#include "unit/weather/weather_test_support.h"

namespace pelorin {
namespace {

using platform::HttpError;
using platform::HttpRequest;
using platform::HttpStatusError;

// gtest builds the fixture anew for each test, so routes and recorded requests do not carry over
// from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!_server.ok()) {
      GTEST_SKIP() << "cannot start a local HTTP server";
    }
  }

  HttpRequest request(const std::string& path, double timeout_seconds = 5.0) {
    HttpRequest r;
    r.url = _server.base_url() + path;
    r.headers = {{"User-Agent", "ESP32-Pelorin"}, {"X-Test", "yes"}};
    r.timeout_seconds = timeout_seconds;
    return r;
  }

  // Returns the text of the HttpError that get() throws. A request that succeeds marks the test as
  // failed and gives an empty text; an exception of another type is not caught here.
  std::string failure(const HttpRequest& r) {
    try {
      _http->get(r);
    } catch (const HttpError& exc) {
      return exc.what();
    }
    ADD_FAILURE() << "request to " << r.url << " succeeded";
    return "";
  }

  test::LocalServer _server;
  std::shared_ptr<platform::HttpClient> _http = platform::make_http_client();
};

TEST_F(HttpClientTest, GetsTheBodyAndSendsTheHeaders) {
  // The handler writes this on a server thread. Reading it after get() is in order, because the
  // answer goes out only once the handler has returned.
  std::string test_header;
  _server.route("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    test_header = req.get_header_value("X-Test");
    res.set_content("{\"ok\":true}", "application/json");
  });
  const auto response = _http->get(request("/hello?name=New+York&count=10"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"ok\":true}");
  const auto seen = _server.seen("/hello");
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].user_agent, "ESP32-Pelorin");
  EXPECT_EQ(seen[0].target, "/hello?name=New+York&count=10");
  EXPECT_EQ(test_header, "yes");
}

TEST_F(HttpClientTest, StatusesOutside2xxFailWithAReadableText) {
  // The last case has a number without a phrase, so its text ends after 418.
  const std::pair<int, const char*> cases[] = {
      {400, "HTTP Error 400: Bad Request"},         {404, "HTTP Error 404: Not Found"},
      {429, "HTTP Error 429: Too Many Requests"},   {500, "HTTP Error 500: Internal Server Error"},
      {503, "HTTP Error 503: Service Unavailable"}, {418, "HTTP Error 418"},
  };
  for (const auto& [status, text] : cases) {
    const std::string path = "/status" + std::to_string(status);
    _server.route_text(path, "{\"error\":true,\"reason\":\"x\"}", status);
    try {
      // The query is sent but missing from the expected text: the message names the URL only up to
      // its path.
      _http->get(request(path + "?secret=1"));
      ADD_FAILURE() << status << " accepted";
    } catch (const HttpStatusError& exc) {
      EXPECT_EQ(exc.status(), status);
      EXPECT_EQ(std::string(exc.what()),
                std::string(text) + " (" + _server.base_url() + path + ")");
    }
  }
}

TEST_F(HttpClientTest, FollowsRedirectsToHttpOnly) {
  _server.route("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/hello");
  });
  _server.route_text("/hello", "there");
  EXPECT_EQ(_http->get(request("/moved")).body, "there");
  _server.route("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  EXPECT_NE(failure(request("/to-file")), "");
}

TEST_F(HttpClientTest, OtherSchemesAreRefused) {
  HttpRequest r = request("/");
  r.url = "file:///etc/hostname";
  EXPECT_NE(failure(r), "");
}

TEST_F(HttpClientTest, StallPastTheTimeOutFails) {
  _server.route("/stall", [this](const httplib::Request&, httplib::Response& res) {
    // The client gives up after 0.5 s, long before this wait would end.
    _server.release_gate().wait(10.0);
    res.set_content("late", "text/plain");
  });
  EXPECT_EQ(failure(request("/stall", 0.5)),
            "The request to " + _server.base_url() + "/stall timed out");
  _server.release_gate().open();
}

TEST_F(HttpClientTest, TruncatedBodyFails) {
  _server.route("/truncated", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes and sends 12, so the client must report the early end instead of
    // returning half a document.
    res.set_content_provider(1000, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write("{\"current\":{", 12);
                                 return true;
                               }
                               return false;  // the connection closes before 1000 bytes
                             });
  });
  const std::string text = failure(request("/truncated"));
  // rfind() from position 0 is a test for a prefix; the detail after the colon is left open.
  EXPECT_EQ(text.rfind("Request to " + _server.base_url() + "/truncated failed: ", 0), 0U) << text;
}

TEST_F(HttpClientTest, BodyLargerThanTheCapFails) {
  _server.route_text("/big", std::string(5000, 'x'));
  HttpRequest r = request("/big");
  r.max_body_bytes = 1000;
  EXPECT_EQ(failure(r), "The answer from " + _server.base_url() + "/big is larger than 1000 bytes");
  // A chunked answer announces no length, so the cap can only take effect while the body arrives:
  // 700 + 700 = 1400 bytes pass 1000 with the second write.
  _server.route("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(700, 'y');
      sink.write(chunk.data(), chunk.size());
      sink.write(chunk.data(), chunk.size());
      sink.done();
      return true;
    });
  });
  r.url = _server.base_url() + "/big-chunked";
  EXPECT_EQ(failure(r),
            "The answer from " + _server.base_url() + "/big-chunked is larger than 1000 bytes");
  // The same answer passes under the normal cap, which shows that the size and not the chunking
  // made it fail.
  r.max_body_bytes = platform::HTTP_MAX_BODY_BYTES;
  EXPECT_EQ(_http->get(r).body.size(), 1400U);
}

TEST_F(HttpClientTest, BodyHandedOverPieceByPieceKeepsTheCapAndTheSinksErrors) {
  std::string big(300000, 'z');
  for (std::size_t i = 0; i < big.size(); i += 1000) {
    // The letter changes every 1000 bytes, for example index 27000 gives 'a' + 27 % 26 = 'b', so
    // pieces joined in the wrong order would not match.
    big[i] = static_cast<char>('a' + (i / 1000) % 26);
  }
  _server.route_text("/pieces", big);
  HttpRequest r = request("/pieces");
  std::string gathered;
  int pieces = 0;
  r.on_body = [&](std::string_view piece) {
    gathered.append(piece);
    ++pieces;
  };
  // With on_body set the pieces go to the sink alone and the response's own body stays empty.
  EXPECT_TRUE(_http->get(r).body.empty());
  EXPECT_EQ(gathered, big);
  EXPECT_GT(pieces, 1);

  r.max_body_bytes = 1000;
  EXPECT_EQ(failure(r),
            "The answer from " + _server.base_url() + "/pieces is larger than 1000 bytes");

  r.max_body_bytes = platform::HTTP_MAX_BODY_BYTES;
  // An exception from the sink has to come out of get() with its own type and text.
  r.on_body = [](std::string_view) { throw std::runtime_error("disk full"); };
  try {
    _http->get(r);
    FAIL() << "the sink's failure was lost";
  } catch (const platform::HttpError& exc) {
    FAIL() << "the sink's failure became an HTTP failure: " << exc.what();
  } catch (const std::runtime_error& exc) {
    EXPECT_STREQ(exc.what(), "disk full");
  }
}

TEST_F(HttpClientTest, ClosedPortFails) {
  int port = 0;
  {
    // Binding a free port and closing it again leaves a number on which nothing listens.
    test::LocalServer gone;
    port = gone.port();
  }
  HttpRequest r = request("/");
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/forecast";
  EXPECT_EQ(failure(r).rfind(
                "Request to http://127.0.0.1:" + std::to_string(port) + "/v1/forecast failed: ", 0),
            0U);
}

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _cert = test::make_certificate(_dir.path(), "localhost", "DNS:localhost,IP:127.0.0.1");
    // Names the same hosts as the first certificate but has another key, so only the trust decides
    // between them.
    _other = test::make_certificate(_dir.path(), "other", "DNS:localhost,IP:127.0.0.1");
    if (!_cert.ok || !_other.ok) {
      GTEST_SKIP() << "the openssl tool cannot make a test certificate";
    }
  }

  std::string get(test::LocalServer& server, const std::string& ca_file) {
    platform::HttpRequest r;
    r.url = server.base_url() + "/secure";
    r.headers = {{"User-Agent", "ESP32-Pelorin"}};
    r.timeout_seconds = 5.0;
    r.ca_file = ca_file;
    return _http->get(r).body;
  }

  test::TempDir _dir;
  test::TestCertificate _cert;
  test::TestCertificate _other;
  std::shared_ptr<platform::HttpClient> _http = platform::make_http_client();
};

TEST_F(HttpsClientTest, TrustedSelfSignedCertificateWorks) {
  test::LocalServer server(_cert.cert_file, _cert.key_file);
  ASSERT_TRUE(server.ok());
  server.route_text("/secure", "sealed");
  EXPECT_EQ(get(server, _cert.cert_file), "sealed");
}

TEST_F(HttpsClientTest, UntrustedCertificateIsRefused) {
  test::LocalServer server(_cert.cert_file, _cert.key_file);
  ASSERT_TRUE(server.ok());
  server.route_text("/secure", "sealed");
  EXPECT_THROW(get(server, ""), HttpError);                // system store only
  EXPECT_THROW(get(server, _other.cert_file), HttpError);  // another authority
  // The refusal comes during the TLS handshake, before a request is sent.
  EXPECT_TRUE(server.seen("/secure").empty());
}

TEST_F(HttpsClientTest, CertificateForAnotherHostIsRefused) {
  const auto wrong_host = test::make_certificate(_dir.path(), "elsewhere", "DNS:elsewhere.invalid");
  ASSERT_TRUE(wrong_host.ok);
  test::LocalServer server(wrong_host.cert_file, wrong_host.key_file);
  ASSERT_TRUE(server.ok());
  server.route_text("/secure", "sealed");
  // The certificate is passed as its own authority, so trust is given; what fails is the name,
  // since the URL says 127.0.0.1.
  EXPECT_THROW(get(server, wrong_host.cert_file), HttpError);
}

}  // namespace
}  // namespace pelorin
