/*
 * Checks how the program decides that an update is available. Version texts become lists of
 * numbers that are compared part by part, and read_manifest() uses this to turn a JSON manifest
 * and the current host and firmware versions into an UpdateInfo. The Manifest fixture sets the
 * website address through the environment, so default pages can be compared with SITE, and feeds
 * stored manifests through read(). A manifest of the wrong shape gives no result, while missing
 * fields fall back to defaults.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit/weather/weather_test_support.h"
#include "update_checker/update_checker.h"

namespace pelorin {
namespace {

constexpr const char* SITE = "https://site.example";

class Manifest : public ::testing::Test {
 protected:
  std::optional<UpdateInfo> read(const std::string& fixture, const std::string& host = "0.1.1",
                                 const std::optional<std::string>& client = "0.1.1") {
    return read_manifest(test::read_fixture(fixture), host, client);
  }
  test::ScopedEnv _site{"PELORIN_WEBSITE_URL", SITE};
};

TEST(VersionTuple, DottedDecimalOrZero) {
  // Each part may carry blanks and one sign, so "1. 2 .+3" gives 1, 2, 3. One bad part discards
  // the whole text: "1.2a" gives {0}, not {1, 2}. A number too large for long long counts as bad
  // too.
  const std::pair<const char*, std::vector<long long>> cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"  0.1.1 \t", {0, 1, 1}},
      {"1. 2 .+3", {1, 2, 3}},
      {"-1.2", {-1, 2}},
      {"10", {10}},
      {"1.2.3-beta", {0}},
      {"1.2a", {0}},
      {"1..2", {0}},
      {"", {0}},
      {"v1.2", {0}},
      {"1.2.", {0}},
      {"1.+-2", {0}},
      {"1.99999999999999999999", {0}},
  };
  for (const auto& [text, parts] : cases) {
    EXPECT_EQ(_version_tuple(text), parts) << text;
  }
}

TEST(VersionTuple, NewerIsLexicographic) {
  // With equal leading parts the longer list is newer, so 1.2.0 beats 1.2 but not the reverse.
  // Parts compare as numbers, so 1.10 beats 1.9. Texts that don't parse count as {0}: 0.2.0-rc1 is
  // not newer than 0.1.1, and 0.0.1 is newer than dev.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"1.2.0", "1.2", true},   {"1.2", "1.2.0", false},   {"1.10", "1.9", true},
      {"0.2.0", "0.1.1", true}, {"0.1.1", "0.1.1", false}, {"0.2.0-rc1", "0.1.1", false},
      {"0.0.1", "dev", true},   {"0", "dev", false},       {"2", "10", false},
  };
  for (const auto& [latest, current, newer] : cases) {
    EXPECT_EQ(_is_newer(latest, current), newer) << latest << " vs " << current;
  }
}

// Holds on Linux only, as do the default host addresses below that end in /linux.
TEST(VersionTuple, PlatformKeyIsLinuxHere) {
  EXPECT_EQ(_platform_key(), "linux");
}

TEST_F(Manifest, MinimalEntryUsesEveryDefaultPage) {
  const auto info = read("manifest_minimal.json");
  ASSERT_TRUE(info);
  UpdateInfo expected;
  expected.host_update_available = true;
  expected.client_update_available = false;
  expected.latest_host = "0.2.0";
  expected.latest_client = "0.1.1";
  expected.current_host = "0.1.1";
  expected.current_client = "0.1.1";
  expected.download_url = std::string(SITE) + "/downstall";
  expected.platform_download_url = std::string(SITE) + "/downstall";
  expected.host_download_url = std::string(SITE) + "/downstall/latest/pelorin/linux";
  expected.firmware_download_url = std::string(SITE) + "/pl/downstall#firmware-hub";
  EXPECT_EQ(*info, expected);
  // The firmware accessors are other names for the client fields, so they must agree with the
  // values compared above.
  EXPECT_FALSE(info->firmware_update_available());
  EXPECT_EQ(info->latest_firmware(), "0.1.1");
  EXPECT_EQ(info->current_firmware(), "0.1.1");
}

TEST_F(Manifest, DownloadsTakePrecedenceOverTheEntry) {
  const auto info = read("manifest_full.json", "0.1.1", "0.1.0");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->host_update_available);
  EXPECT_TRUE(info->client_update_available);
  EXPECT_EQ(info->download_url, "https://downloads.example/all");
  EXPECT_EQ(info->platform_download_url, "https://downloads.example/linux");
  EXPECT_EQ(info->host_download_url, "https://downloads.example/pelorin-linux.tar.gz");
  EXPECT_EQ(info->firmware_download_url, "https://downloads.example/firmware.bin");
}

// An empty host or firmware address counts as missing and the next source is tried, ending at the
// default page. The platform address is different: once present it is kept, even if empty.
TEST_F(Manifest, EmptyAddressesFallBackToTheEntryThenTheDefaults) {
  const auto info = read("manifest_entry_urls.json", "1.2");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->host_update_available);    // 1.2.0 is newer than 1.2
  EXPECT_EQ(info->platform_download_url, "");  // present, though empty
  EXPECT_EQ(info->host_download_url, "https://downloads.example/entry-host");
  EXPECT_EQ(info->firmware_download_url, "https://downloads.example/entry-client");
  const auto client = read("manifest_client_fallback.json");
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->host_update_available);
  EXPECT_TRUE(client->client_update_available);
  EXPECT_EQ(client->firmware_download_url, "https://downloads.example/client.bin");
  EXPECT_EQ(client->host_download_url, std::string(SITE) + "/downstall/latest/pelorin/linux");
}

TEST_F(Manifest, PlainEntryAnnouncesOnlyAHostVersion) {
  const auto info = read("manifest_plain_entry.json", "0.1.1", std::nullopt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latest_host, "0.2.0");
  EXPECT_EQ(info->latest_client, "");
  EXPECT_TRUE(info->host_update_available);
  // The device reports no version, but the manifest announces none either, so there is nothing to
  // offer.
  EXPECT_FALSE(info->client_update_available);
  EXPECT_EQ(info->host_download_url, "https://downloads.example/host-only.zip");
  EXPECT_EQ(info->firmware_download_url, std::string(SITE) + "/pl/downstall#firmware-hub");
}

TEST_F(Manifest, UnreportedFirmwareCountsAsOutdated) {
  for (const std::optional<std::string>& client :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto info = read("manifest_minimal.json", "0.1.1", client);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->client_update_available);
    EXPECT_EQ(info->current_client, "");
  }
}

TEST_F(Manifest, VersionsThatAreNotTextAreConverted) {
  // Numbers become text before they are compared: 1.2 turns into "1.2" and beats 1.1, and 2 turns
  // into "2" and beats 1.
  const auto info = read("manifest_numbers.json", "1.1", "1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latest_host, "1.2");
  EXPECT_EQ(info->latest_client, "2");
  EXPECT_TRUE(info->host_update_available);
  EXPECT_TRUE(info->client_update_available);
}

TEST_F(Manifest, PreReleaseAndUnparsableVersions) {
  const auto rc = read("manifest_rc.json");
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->latest_host, "0.2.0-rc1");
  EXPECT_FALSE(rc->host_update_available);
  const auto dev = read("manifest_minimal.json", "dev");
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->host_update_available);
  // An empty host version is not treated like "dev". Both would parse to {0}, but an empty one
  // never announces an update.
  const auto empty_host = read("manifest_minimal.json", "");
  ASSERT_TRUE(empty_host);
  EXPECT_FALSE(empty_host->host_update_available);
}

// A missing "latest" is fine and leaves the versions empty, whereas a "latest" that is null is
// refused in the next test.
TEST_F(Manifest, EmptyObjectGivesEmptyVersionsAndDefaultPages) {
  const auto info = read("manifest_empty.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latest_host, "");
  EXPECT_FALSE(info->host_update_available);
  EXPECT_FALSE(info->client_update_available);
  EXPECT_EQ(info->download_url, std::string(SITE) + "/downstall");
}

TEST_F(Manifest, UnreadableManifestsGiveNoResult) {
  for (const char* fixture :
       {"manifest_latest_list.json", "manifest_downloads_text.json", "manifest_html.txt"}) {
    EXPECT_FALSE(read(fixture)) << fixture;
  }
  // In order: a top level that is not an object (twice), an empty text, a byte order mark, a byte
  // that is not UTF-8, sections of the wrong type (twice), and a number beyond the range of a
  // double.
  const std::string bodies[] = {
      "[]",
      "\"0.2.0\"",
      "",
      "\xEF\xBB\xBF{}",
      "{\"latest\": {\"pelorin\": \"\xff\"}}",
      "{\"latest\": null}",
      "{\"downloads\": []}",
      "{\"latest\": {\"pelorin\": 1e999}}",
  };
  for (const std::string& body : bodies) {
    EXPECT_FALSE(read_manifest(body, "0.1.1", "0.1.1")) << body;
  }
}

}  // namespace
}  // namespace pelorin
