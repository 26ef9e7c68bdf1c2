// Figures for the weather and settings code: forecast parsing, the session's get_weather_line
// on a cached line, and a settings save. Plain program; scripts/run-benchmarks runs it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_mgr/config_store.h"
#include "config_mgr/shared_config.h"
#include "listener/weather/forecast_line.h"
#include "listener/weather/weather_sampler.h"
#include "platform/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_fixture(const char* name) {
  // A file that cannot be opened raises no error here: nothing is copied and the text comes back
  // empty, which main tests for.
  std::ifstream in(std::string(PELORIN_SOURCE_ROOT) + "/tests/fixtures/weather/" + name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Answers every request with the recorded forecast, without a network.
class RecordedForecast : public pelorin::platform::HttpClient {
 public:
  explicit RecordedForecast(std::string body) : _body(std::move(body)) {}
  // Every request gets status 200 and its own copy of the body, whatever address it asks for.
  pelorin::platform::HttpResponse get(const pelorin::platform::HttpRequest&) override {
    return {200, _body};
  }

 private:
  std::string _body;
};

template <typename Body>
void report(const char* what, int rounds, Body body) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    // One sample spans a single call plus the clock reading around it, so for a very short body
    // the figure includes that overhead.
    const auto start = Clock::now();
    body();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // Takes the sample at the rank rounded down, without interpolating: with 2000 rounds, 0.99 *
  // 1999 = 1979.01 picks index 1979 and 0.5 picks 999. It relies on the sort above and on at least
  // one round, as an empty vector has no element to read.
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (rounds - 1))]; };
  std::printf("%-34s p50 %9.3f us   p99 %9.3f us   (%d rounds)\n", what, at(0.5), at(0.99), rounds);
}

}  // namespace

int main() {
  const std::string body = read_fixture("forecast_berlin.json");
  if (body.empty()) {
    std::fprintf(stderr, "forecast fixture not found\n");
    return 1;
  }
  report("forecast body to line values", 2000,
         [&] { static_cast<void>(pelorin::forecast_values_from_text(body)); });

  pelorin::Config cfg = pelorin::DEFAULT_CONFIG;
  cfg["weather_lat"] = 52.52;
  cfg["weather_lon"] = 13.41;
  pelorin::WeatherServices services;
  // The recorded client has to be in place before the sampler is built, because the services are
  // handed over in its constructor.
  services.http = std::make_shared<RecordedForecast>(body);
  pelorin::WeatherSampler sampler(
      std::make_shared<pelorin::SharedConfig>(cfg), [](const std::string&, const std::string&) {},
      services);
  // The outcome of the wait is not looked at. The check that follows decides, so a run that got no
  // forecast ends with 1 instead of timing an empty line.
  sampler.wait_until_idle(10.0);
  if (sampler.get_weather_line().empty()) {
    std::fprintf(stderr, "no weather line\n");
    return 1;
  }
  report("get_weather_line (cached)", 200000,
         [&] { static_cast<void>(sampler.get_weather_line()); });

  // APPDATA is pointed at this folder before the first save_config.
  const auto dir = std::filesystem::temp_directory_path() / "pelorin-bench-weather";
  std::filesystem::create_directories(dir);
  ::setenv("APPDATA", dir.string().c_str(), 1);
  // The two escapes are the UTF-8 bytes of one non-ASCII letter, and the second ends before the
  // "w" because that is no hex digit.
  cfg["weather_city"] = "Krak\xC3\xB3w, Lesser Poland, Poland";
  report("config to file text", 5000, [&] { static_cast<void>(pelorin::config_to_text(cfg)); });
  report("save_config (temp file + rename)", 500,
         [&] { static_cast<void>(pelorin::save_config(cfg)); });
  std::filesystem::remove_all(dir);
  return 0;
}
