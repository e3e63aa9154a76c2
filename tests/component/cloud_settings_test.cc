// links: corvane_cloud
// The cloud settings file: its checks, its protection and the process-wide state it starts.
#include "cloud/cloud_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/cloud_variables.h"
#include "support/syslog_listener.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::ERROR_ACCESS_DENIED;
using platform::ERROR_INVALID_DATA;
using platform::ERROR_SUCCESS;

// Every field is in an accepted form: https URLs with the exact paths the checks require (a port
// is allowed, as the country URL shows) and 40-character lowercase hexadecimal keys. The tests
// below start from these settings and change one field at a time.
CloudSettings ValidSettings() {
  return CloudSettings{
      .profileServiceUrl = "https://api.example.com/developer/glint/v1/profiles/",
      .tokenServiceUrl = "https://api.example.com/developer/api-token-auth/",
      .apiKey = "0123456789abcdef0123456789abcdef01234567",
      .testProfileServiceUrl = "https://test.example.com/developer/glint/v1/profiles/",
      .testTokenServiceUrl = "https://test.example.com/developer/api-token-auth/",
      .testApiKey = "fedcba9876543210fedcba9876543210fedcba98",
      .countryCodeUrl = "https://geo.example.com:14393/api/V1/Config/GetCountryCode",
      .vendorDomain = "velmora.com",
  };
}

// Equality by formatted text: two settings count as equal when FormatCloudSettings writes the same
// text for both.
bool operator==(const CloudSettings& a, const CloudSettings& b) {
  return FormatCloudSettings(a) == FormatCloudSettings(b);
}

class CloudSettingsTest : public test::RootTest {};

// Writing creates the file under the test root with mode 0600, and loading it gives back the same
// settings.
TEST_F(CloudSettingsTest, WrittenSettingsReadBackAndOnlyTheirOwnerMayOpenThem) {
  ASSERT_EQ(WriteCloudSettings(ValidSettings()), ERROR_SUCCESS);
  EXPECT_EQ(CloudSettingsPath(), test::TestRoot() + "/etc/corvane/cloud-settings.json");
  EXPECT_EQ(fs::status(CloudSettingsPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  CloudSettings loaded;
  ASSERT_EQ(LoadCloudSettings(&loaded), ERROR_SUCCESS);
  EXPECT_TRUE(loaded == ValidSettings());
}

TEST_F(CloudSettingsTest, AFileOthersCouldReadOrReplaceIsRefused) {
  const std::string text = FormatCloudSettings(ValidSettings());
  // Each mode adds one bit beyond 0600: group read, other read, group write or other write. Each
  // one is refused, and the refused load leaves the output untouched.
  for (const unsigned mode : {0640u, 0604u, 0620u, 0602u}) {
    SCOPED_TRACE(mode);
    test::WriteRootFile("/etc/corvane/cloud-settings.json", text, mode);
    CloudSettings loaded;
    loaded.apiKey = "untouched";
    EXPECT_EQ(LoadCloudSettings(&loaded), ERROR_ACCESS_DENIED);
    EXPECT_EQ(loaded.apiKey, "untouched");
  }
  // A link is not followed, even to a private file.
  const std::string target = test::WriteRootFile("/elsewhere.json", text, 0600);
  fs::remove(CloudSettingsPath());
  fs::create_symlink(target, CloudSettingsPath());
  CloudSettings loaded;
  EXPECT_EQ(LoadCloudSettings(&loaded), ERROR_ACCESS_DENIED);
}

// Without the folder the error is ERROR_PATH_NOT_FOUND; once the folder exists but the file does
// not, it is ERROR_FILE_NOT_FOUND.
TEST_F(CloudSettingsTest, AMissingFileGivesTheFileSystemsError) {
  CloudSettings loaded;
  EXPECT_EQ(LoadCloudSettings(&loaded), platform::ERROR_PATH_NOT_FOUND);
  fs::create_directories(test::TestRoot() + "/etc/corvane");
  EXPECT_EQ(LoadCloudSettings(&loaded), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(CloudSettingsTest, EveryFieldMustBeThereInItsForm) {
  struct Case {
    const char* name;
    void (*change)(CloudSettings&);
  };
  // Each case breaks one field of otherwise valid settings, so the refusal can only come from that
  // change. The cases cover the rules: a path must match exactly, carry no query (not even an
  // empty one) and end where expected. A host is required, keys must be lowercase, full length and
  // free of form separators, and the domain must be non-empty and contain no slash.
  const Case cases[] = {
      {"plain http",
       [](CloudSettings& s) {
         s.tokenServiceUrl = "http://api.example.com/developer/api-token-auth/";
       }},
      {"another path",
       [](CloudSettings& s) {
         s.profileServiceUrl = "https://api.example.com/developer/glint/v1/profile/";
       }},
      {"a query",
       [](CloudSettings& s) {
         s.testProfileServiceUrl = "https://t.example.com/developer/glint/v1/profiles/?a=b";
       }},
      {"an empty query",
       [](CloudSettings& s) {
         s.testTokenServiceUrl = "https://t.example.com/developer/api-token-auth/?";
       }},
      {"a country path with more after it",
       [](CloudSettings& s) {
         s.countryCodeUrl = "https://geo.example.com/api/V1/Config/GetCountryCode/x";
       }},
      {"no host",
       [](CloudSettings& s) { s.countryCodeUrl = "https:///api/V1/Config/GetCountryCode"; }},
      {"an uppercase key",
       [](CloudSettings& s) { s.apiKey = "0123456789ABCDEF0123456789abcdef01234567"; }},
      {"a short key", [](CloudSettings& s) { s.testApiKey = "0123"; }},
      {"a key that would add a form field",
       [](CloudSettings& s) { s.apiKey = "0123456789abcdef0123456789abcdef&a=b012"; }},
      {"an empty domain", [](CloudSettings& s) { s.vendorDomain = ""; }},
      {"a domain with a slash", [](CloudSettings& s) { s.vendorDomain = "velmora.com/"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudSettings settings = ValidSettings();
    c.change(settings);
    CloudSettings parsed;
    EXPECT_EQ(ParseCloudSettings(FormatCloudSettings(settings), &parsed), ERROR_INVALID_DATA);
  }
}

TEST_F(CloudSettingsTest, TheFileIsOneObjectOfKnownStringMembers) {
  const std::string valid = FormatCloudSettings(ValidSettings());
  // The formatted text up to its last closing brace, so a case can append members and close the
  // object itself.
  const std::string body = valid.substr(0, valid.rfind('}'));
  // The last case cuts body at its final comma, dropping the last member, and adds vendorDomain as
  // a number.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "apiKey=0123"},
      {"a list", "[" + valid + "]"},
      {"a field missing", "{\"vendorDomain\": \"velmora.com\"}"},
      {"an unknown field", body + ", \"proxy\": \"http://p\"}"},
      {"a field twice", body + ", \"vendorDomain\": \"velmora.com\"}"},
      {"a field that is no string", body.substr(0, body.rfind(',')) + ", \"vendorDomain\": 7}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    CloudSettings parsed;
    EXPECT_EQ(ParseCloudSettings(text, &parsed), ERROR_INVALID_DATA);
  }
  CloudSettings parsed;
  EXPECT_EQ(ParseCloudSettings(valid, &parsed), ERROR_SUCCESS);
}

TEST_F(CloudSettingsTest, InitialisingSetsTheProductionValuesAndClearsEveryAnswer) {
  // Chained assignment puts the same text into all five answers, so each empty value checked below
  // proves that initialising reset it.
  g_Jwt = g_IsChina = g_DownloadPath = g_Checksum = g_Version = "left over";
  g_NewestId = 5;
  ASSERT_EQ(WriteCloudSettings(ValidSettings()), ERROR_SUCCESS);
  ASSERT_EQ(InitializeCloud(), ERROR_SUCCESS);
  EXPECT_EQ(g_ProfileServiceUrl, ValidSettings().profileServiceUrl);
  EXPECT_EQ(g_TokenServiceUrl, ValidSettings().tokenServiceUrl);
  EXPECT_EQ(g_ApiKey, ValidSettings().apiKey);
  EXPECT_TRUE(CurrentCloudSettings() == ValidSettings());
  for (const std::string* answer : {&g_Jwt, &g_IsChina, &g_DownloadPath, &g_Checksum, &g_Version}) {
    EXPECT_EQ(*answer, "");
  }
  EXPECT_EQ(g_NewestId, -1);

  // Without a usable file nothing is left that a request could reach.
  test::WriteRootFile("/etc/corvane/cloud-settings.json", "{}", 0600);
  // A failed load does more than return an error: it also empties the current settings and the API
  // key.
  EXPECT_EQ(InitializeCloud(), ERROR_INVALID_DATA);
  EXPECT_TRUE(CurrentCloudSettings() == CloudSettings{});
  EXPECT_EQ(g_ApiKey, "");
}

TEST_F(CloudSettingsTest, TheNetworkLimitsAreOptionalAndEachWithinItsRange) {
  const std::string valid = FormatCloudSettings(ValidSettings());
  const std::string body = valid.substr(0, valid.rfind('}'));
  // A file without them (every file written before they existed) gets the defaults.
  CloudSettings parsed;
  ASSERT_EQ(ParseCloudSettings(valid, &parsed), ERROR_SUCCESS);
  // The defaults when the members are absent: 64 KiB (65536 bytes) per answer, a 60-second
  // deadline and 16 KiB (16384 bytes) per second.
  EXPECT_EQ(parsed.maxAnswerBytes, 64u * 1024);
  EXPECT_EQ(parsed.requestDeadlineSeconds, 60u);
  EXPECT_EQ(parsed.minimumDownloadBytesPerSecond, 16u * 1024);

  // Small values are kept exactly as given, down to 1 byte per second.
  CloudSettings limited = ValidSettings();
  limited.maxAnswerBytes = 4096;
  limited.requestDeadlineSeconds = 5;
  limited.minimumDownloadBytesPerSecond = 1;
  ASSERT_EQ(ParseCloudSettings(FormatCloudSettings(limited), &parsed), ERROR_SUCCESS);
  EXPECT_EQ(parsed.maxAnswerBytes, 4096u);
  EXPECT_EQ(parsed.requestDeadlineSeconds, 5u);
  EXPECT_EQ(parsed.minimumDownloadBytesPerSecond, 1u);

  // Each appended member is refused: zero for a size or a rate, 1e9, a number in quotes, a
  // negative or fractional deadline, 3601 seconds, and a member given twice.
  for (const char* bad :
       {R"("maxAnswerBytes": 0)", R"("maxAnswerBytes": 1e9)", R"("maxAnswerBytes": "4096")",
        R"("requestDeadlineSeconds": -1)", R"("requestDeadlineSeconds": 2.5)",
        R"("requestDeadlineSeconds": 3601)", R"("minimumDownloadBytesPerSecond": 0)",
        R"("requestDeadlineSeconds": 5, "requestDeadlineSeconds": 5)"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseCloudSettings(body + ", " + bad + "}", &parsed), ERROR_INVALID_DATA);
  }
}

// Every request fails without settings, as in an outage; the administrator learns why from the
// system log, at error level, once per load, and the installer's own log is left alone.
TEST_F(CloudSettingsTest, AFileThatCannotBeUsedIsReportedOnceInTheSystemLog) {
  struct Case {
    const char* what;
    const char* contents;  // nullptr: no file
    unsigned mode;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", nullptr, 0600, "the file is missing"},
      {"open to others", "{}", 0644, "open to other users"},
      {"not valid", "{}", 0600, "not one JSON object with every field in its form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty root, so a file left by the previous case cannot decide the
    // outcome. The listener is created before initialising, so it catches the entry.
    test::ClearTestRoot();
    test::SyslogListener syslog;
    if (c.contents != nullptr) {
      test::WriteRootFile("/etc/corvane/cloud-settings.json", c.contents, c.mode);
    }

    EXPECT_NE(InitializeCloud(), ERROR_SUCCESS);

    const auto lines = syslog.TakeEntries();
    // Exactly one entry per load, even when there is no file at all.
    ASSERT_EQ(lines.size(), 1u);
    // A syslog priority is the facility times 8 plus the severity. User is 1 and err is 3, so 1 *
    // 8 + 3 = 11.
    EXPECT_EQ(lines[0].priority, 11);  // user.err
    EXPECT_NE(lines[0].text.find(CloudSettingsPath()), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find(c.reason), std::string::npos) << lines[0].text;
    // test::LogMessages stays empty, which shows that the failure went only to the system log.
    EXPECT_TRUE(test::LogMessages().empty());
  }
  // A usable file is loaded without a word.
  test::ClearTestRoot();
  test::SyslogListener syslog;
  ASSERT_EQ(WriteCloudSettings(ValidSettings()), ERROR_SUCCESS);
  EXPECT_EQ(InitializeCloud(), ERROR_SUCCESS);
  EXPECT_TRUE(syslog.TakeEntries().empty());
}

}  // namespace
}  // namespace corvane
