// Numbers for the board, config.json and the log are written and read with "." whatever the
// process locale is: the tray runs under the user's locale, because Qt calls
// setlocale(LC_ALL, "") at start.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text.h"
#include "common/line_printer.h"
#include "common/number_text.h"
#include "common/trace.h"
#include "fakes/manual_clock.h"
#include "listener/metrics/background_sampler.h"
#include "listener/metrics/process_monitor.h"
#include "listener/roles/formatting.h"
#include "listener/weather/forecast_line.h"
#include "listener/weather/location_lookup.h"
#include "tray_app/weather_prompt_logic.h"
#include "unit/formatting/comma_locale.h"
#include "unit/metrics/fake_counters.h"
#include "unit/metrics/fake_processes.h"
#include "unit/metrics/metrics_test_support.h"
#include "unit/weather/weather_test_support.h"

namespace pelorin {
namespace {

// The actual text is computed while the list of cases is being built. That happens in the test
// body, after SetUp has switched the locale, so the formatter really runs under the comma locale.
struct TextCase {
  std::string what;
  std::string actual;
  std::string expected;
};

// GoogleTest creates a new fixture for each test, so each one builds its own locale folder and
// switches the process locale just for its own duration.
class CommaLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body. Without the comma locale the
    // checks would run under "C" and pass without proving anything.
    ASSERT_TRUE(_folder.ok()) << "localedef could not build " << test::COMMA_LOCALE_NAME
                              << " (the locales package provides its sources)";
    _locale = std::make_unique<test::ScopedCommaLocale>(_folder);
    ASSERT_TRUE(_locale->active()) << "setlocale refused " << test::COMMA_LOCALE_NAME;
    // The premise: under this locale the C library itself writes a comma.
    ASSERT_EQ(test::printf_one_decimal(6.7), "6,7");
  }
  // Returns the process to "C" while the locale folder still exists. If SetUp stopped before
  // creating _locale, the reset does nothing.
  void TearDown() override { _locale.reset(); }

  static void expect_all(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
      EXPECT_EQ(c.actual, c.expected) << c.what;
    }
  }

  // Must stay declared before _locale: members are destroyed in reverse order, so the folder is
  // removed only after the locale that uses it is gone.
  test::CommaLocaleFolder _folder;
  std::unique_ptr<test::ScopedCommaLocale> _locale;
};

TEST_F(CommaLocaleTest, ProcessTableFiguresUseAPoint) {
  auto snapshot = std::make_shared<testing::FakeSnapshot::State>();
  // The CPU time is in seconds: 3725.9 is 1 h, 2 min and 5 s with the fraction cut, hence
  // "01:02:05". The memory figures are bytes: 5767168 / 1048576 gives "5.50M".
  snapshot->rows = {{7, "editor", 6.7, 3725.9, 5767168, 17179869184}};
  ProcessMonitor monitor(std::make_shared<testing::FakeCounters>(),
                         std::make_unique<testing::FakeSnapshot>(snapshot), 14);
  const std::vector<ProcessRow> rows = monitor.collect_processes(false);
  ASSERT_EQ(rows.size(), 1U);
  expect_all({
      {"row cpu", rows[0].cpu, "6.7"},
      {"row cpu time", rows[0].cpu_time, "01:02:05"},
      {"row ram", rows[0].ram, "5.50M"},
      {"row ram peak", rows[0].ram_peak, "16.0G"},
      {"percent 12.345", ProcessMonitor::format_percent(12.345), "12.3"},
      {"percent 250", ProcessMonitor::format_percent(250.0), "100.0"},
      {"bytes 10 M", format_bytes(10485760), "10.0M"},
      {"fixed", format_fixed(-0.25, 2), "-0.25"},
  });
}

TEST_F(CommaLocaleTest, WeatherNumbersUseAPoint) {
  // Reading the recorded answer goes through the JSON parser under this locale as well.
  const ForecastValues values =
      forecast_values_from_text(test::read_fixture("forecast_berlin.json"));
  // The coordinates arrive as JSON strings, one with a leading space. A reader that followed the
  // locale would stop at the point and turn "50.0614" into 50, which would print as "50.0000"
  // below.
  const DetectedLocation detected =
      parse_geolocation(R"({"latitude":"50.0614","longitude":" -19.9366","city":"Krakow"})");
  expect_all({
      {"line", weather_line("Berlin", values),
       "WEATHER:Berlin|18.2|17.4|Overcast|65%|12.6km/h|0.0mm|1008hPa|22|10|Thu|Light rain|24|11|"
       "Fri|Heavy snow|-0|-4|11.8|0.0mm|4.8mm|12.2mm"},
      {"one decimal", one_decimal(-0.04), "-0.0"},
      {"request", forecast_url("http://h", 52.52, -0.5).substr(0, 48),
       "http://h/v1/forecast?latitude=52.52&longitude=-0"},
      {"setting text", format_shortest(50.06143), "50.06143"},
      {"detected latitude", format_fixed(detected.latitude, 4), "50.0614"},
      {"detected longitude", format_fixed(detected.longitude, 4), "-19.9366"},
  });
}

// A comma must be refused, not read as far as it goes: "52,52" gives nullopt, not 52. "1.000" is
// refused as an int too, although German writing uses the point to group thousands.
TEST_F(CommaLocaleTest, NumberTextsAreReadWithAPointOnly) {
  EXPECT_EQ(parse_decimal("52.52"), 52.52);
  EXPECT_EQ(parse_decimal(" -0.5 "), -0.5);
  EXPECT_EQ(parse_decimal("52,52"), std::nullopt);
  EXPECT_EQ(parse_int<int>("1.000"), std::nullopt);
  EXPECT_EQ(parse_int<int>("1000"), 1000);
  // 2.5 and 6.75 are exact in binary, so they are true ties and go to the even digit: "2" and
  // "6.8".
  expect_all({
      {"fixed, many decimals", format_fixed(1234567.125, 3), "1234567.125"},
      {"fixed, no decimals", format_fixed(2.5, 0), "2"},
      {"fixed, negative zero", format_fixed(-0.04, 1), "-0.0"},
      {"fixed, round trip", format_fixed(*parse_decimal("6.75"), 1), "6.8"},
  });
}

TEST_F(CommaLocaleTest, PromptRowsUseAPoint) {
  expect_all({
      {"row", WeatherPromptLogic::row_text({"Berlin, Germany", 52.5, 13.40537}),
       "Berlin, Germany (52.500, 13.405)"},
      {"negative", WeatherPromptLogic::row_text({"Lima, Peru", -12.04318, -77.02824}),
       "Lima, Peru (-12.043, -77.028)"},
  });
}

TEST_F(CommaLocaleTest, ProcessSnapshotTimeInTheLogUsesAPoint) {
  testing::CapturedLines lines;
  // Set before the sampler starts, so that its first snapshot is already logged.
  VERBOSE = true;
  auto snapshot = std::make_shared<testing::FakeSnapshot::State>();
  snapshot->rows = {{1, "init", 1.0, 1, 1024, 0}};
  auto processes =
      std::make_shared<ProcessMonitor>(std::make_shared<testing::FakeCounters>(),
                                       std::make_unique<testing::FakeSnapshot>(snapshot), 14);
  auto sampler = std::make_shared<BackgroundSampler>(
      nullptr, processes, std::make_shared<testing::ScriptedCounters>(),
      std::make_shared<ManualClock>(1000.0, ManualClock::Waits::BLOCK),
      [] { return std::shared_ptr<HardwareMonitor>(); });
  sampler->start();
  sampler->set_process_enabled(true);
  std::string found;
  // The snapshot is logged by the sampler in the background, so the test polls in real time, for
  // ten seconds at most. If no line appears, found stays empty and the final comparison fails
  // instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : lines.lines()) {
      if (line.rfind("Process snapshot: ", 0) == 0) {
        found = line;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The sampler is stopped before the shared VERBOSE flag is put back for the tests that follow.
  sampler->stop();
  VERBOSE = false;
  EXPECT_EQ(found, "Process snapshot: 1 rows in 0.00s");
}

}  // namespace
}  // namespace pelorin
