// Peak memory of one refused forecast download: an answer without a length that goes past the
// client's body limit, from a local server. Plain program; scripts/run-benchmarks runs it.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/http_client.h"

namespace {

// The process's peak resident memory so far, in kB (VmHWM).
long peak_resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

}  // namespace

int main() {
  // The server runs in a child process, so the figure is the client's alone.
  httplib::Server server;
  constexpr std::size_t CHUNK_BYTES = std::size_t{64} * 1024;
  constexpr std::size_t FIRST_CHUNK_BYTES = 1000;
  server.Get("/v1/forecast", [](const httplib::Request&, httplib::Response& res) {
    // Chunked, so no length is announced, and without end: only the limit stops it.
    // A first chunk of an odd size, as a real answer has: a body grown by doubling from it
    // passes the limit with a capacity of twice its size.
    res.set_chunked_content_provider(
        "application/json", [](size_t offset, httplib::DataSink& sink) {
          if (offset == FIRST_CHUNK_BYTES) {
            // The first chunk arrives alone, as over a real network.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          const std::string chunk(offset == 0 ? FIRST_CHUNK_BYTES : CHUNK_BYTES, ' ');
          return sink.write(chunk.data(), chunk.size());
        });
  });
  server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  const pid_t child = ::fork();
  if (child == 0) {
    server.listen_after_bind();
    ::_exit(0);
  }
  server.stop();

  auto client = pelorin::platform::make_http_client();
  pelorin::platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/forecast";
  request.timeout_seconds = 30.0;
  // A first small request sets up the client and the TLS library.
  pelorin::platform::HttpRequest warm_up = request;
  warm_up.url = "http://127.0.0.1:" + std::to_string(port) + "/small";
  client->get(warm_up);
  const long before_kb = peak_resident_kb();
  std::string outcome = "accepted";
  try {
    client->get(request);
  } catch (const std::exception& error) {
    outcome = error.what();
  }
  const long after_kb = peak_resident_kb();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::printf("refused forecast without length: peak grew by %.1f MB (limit %.1f MB): %s\n",
              static_cast<double>(after_kb - before_kb) / 1024.0,
              static_cast<double>(request.max_body_bytes) / 1048576.0, outcome.c_str());
  return 0;
}
