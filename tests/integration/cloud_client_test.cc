// links: corvane_cloud_stand_in corvane_cloud corvane_installer
// The four cloud requests and test mode against the stand-in cloud over verified TLS on
// 127.0.0.1. The stand-in checks every request against the contract; a test fails on any request
// that breaks it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "cloud/cloud_variables.h"
#include "cloud/test_mode.h"
#include "installer/service_installer.h"
#include "stand_in_cloud.h"
#include "support/stand_in_cloud_test.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using standin::Fault;
using standin::Route;
using standin::ScriptedResponse;
using standin::StandInCertificate;
using standin::StandInCloud;
using test::Package;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Directory under the test root where the tests write the TestToken.txt and TestUrl.txt markers;
// the tests expect ApplyTestMode, given g_DownloadRoot, to look for them there.
constexpr const char* kDownloadRoot = "/var/lib/Velmora/CORVANE Download Service";

class CloudClientTest : public test::StandInCloudTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first so that cloud_ is started before its Settings are handed to
    // InitializeCloud.
    StandInCloudTest::SetUp();
    InitializeCloud(cloud_.Settings());
    // The installer is created only after InitializeCloud, the same order the marker-file test
    // keeps when it builds its own installer.
    installer_.emplace();
  }

  // Takes a token from the stand-in, as the flow does before the package requests.
  void ObtainToken() {
    installer_->GetLimitedTimeToken().wait();
    // An ASSERT in a helper returns only from the helper, so a test calling this goes on even if
    // no token was stored.
    ASSERT_FALSE(g_Jwt.empty());
  }

  // Returns "(none)" for an absent header, so a check on a missing header fails with a readable
  // value instead of matching an empty string.
  static std::string Header(const standin::RecordedRequest& request, const std::string& name) {
    const auto it = request.headers.find(name);
    return it == request.headers.end() ? "(none)" : it->second;
  }

  // A 200 answer declared as JSON; the body goes through unchanged, so a case can hand the client
  // malformed or non-object JSON.
  static ScriptedResponse Json(const std::string& body) { return {200, body, "application/json"}; }

  // Held in an optional so it can be emplaced in SetUp, after the cloud settings are in place.
  std::optional<ServiceInstaller> installer_;
};

// Answers that must leave a variable as it was, for each of the requests.
const std::vector<std::pair<const char*, ScriptedResponse>> kAnswersWithoutData = {
    {"404", {404, R"({"token": "t", "package": "p", "md5": "m", "version": "v"})"}},
    {"500", {500, "{}"}},
    {"a JSON text declared as plain text", {200, R"({"token": "t"})", "text/plain"}},
    {"a body that is not JSON", {200, "{token", "application/json"}},
    {"an empty body", {200, "", "application/json"}},
};

TEST_F(CloudClientTest, TokenRequestPostsTheKeyAsAFormAndStoresTheToken) {
  installer_->GetLimitedTimeToken().wait();

  EXPECT_THAT(g_Jwt, ::testing::MatchesRegex("[0-9a-f]{48}"));
  const auto requests = cloud_.Requests(Route::kToken);
  ASSERT_EQ(requests.size(), 1u);
  // testHost is false because no TestUrl.txt marker exists, so the request went to the normal
  // host.
  EXPECT_FALSE(requests[0].testHost);
  // The key goes out as a form field named Token, not as JSON.
  EXPECT_EQ(requests[0].body, "Token=" + cloud_.Settings().apiKey);
  EXPECT_EQ(Header(requests[0], "content-type"),
            "application/x-www-form-urlencoded; charset=UTF-8");
  // The body is "Token=" (6 bytes) plus the key, so 46 holds only while the settings' key is 40
  // bytes long.
  EXPECT_EQ(Header(requests[0], "content-length"), "46");
  // One line in all: the request logs its name, and a success adds nothing.
  EXPECT_THAT(test::LogMessages(), ElementsAre("GetLimitedTimeToken"));
}

TEST_F(CloudClientTest, TokenAnswersWithoutAStringTokenLeaveTheTokenAsItWas) {
  auto cases = kAnswersWithoutData;
  // A number, a missing member and a bare JSON string all lack a string under "token", so none may
  // be stored.
  cases.push_back({"a token that is a number", Json(R"({"token": 42})")});
  cases.push_back({"no token member", Json(R"({"jwt": "t"})")});
  cases.push_back({"a JSON string", Json(R"("t")")});
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    cloud_.Script(Route::kToken, answer);
    // The sentinel is reset on every pass, so a case that wrongly stored anything, even an empty
    // string, shows up.
    g_Jwt = "before";
    installer_->GetLimitedTimeToken().wait();
    EXPECT_EQ(g_Jwt, "before");
  }
  // A failed request adds no line of its own: the log holds the request's one line each time.
  EXPECT_EQ(test::LogMessages(), std::vector<std::string>(cases.size(), "GetLimitedTimeToken"));
}

// Answers past anything the contract needs: larger than the answer limit (with a length or in
// chunks), without end, or trickling in past the request's deadline. None is stored, each ends,
// and none adds a log line.
TEST_F(CloudClientTest, OversizedEndlessAndDrippingAnswersStoreNothing) {
  CloudSettings settings = cloud_.Settings();
  // A short deadline keeps the dripping case to a few seconds; InitializeCloud takes the new value
  // for the requests that follow.
  settings.requestDeadlineSeconds = 2;
  InitializeCloud(settings);
  const std::string token = R"({"token": "from a slow answer"})";
  // About 70 KiB of padding inside an otherwise valid token answer, so the size alone is what must
  // make the client drop it.
  const std::string oversized =
      R"({"token": "t", "padding": ")" + std::string(70 * 1024, 'p') + R"("})";
  struct Case {
    const char* what;
    std::string body;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"a body over the limit", oversized, {}},
      {"a body over the limit in chunks", oversized, Fault::Dripping(4096, {})},
      {"a body without end", token, Fault::Endless()},
      {"a body dripping past the deadline", token,
       Fault::Dripping(1, std::chrono::milliseconds(100))},  // 3 s for 30 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_.Script(Route::kToken, Json(c.body));
    // The fault is set for every case; the first case's empty fault clears anything an earlier
    // test left on the route.
    cloud_.SetFault(Route::kToken, c.fault);
    g_Jwt = "before";
    installer_->GetLimitedTimeToken().wait();
    EXPECT_EQ(g_Jwt, "before");
  }
  EXPECT_EQ(test::LogMessages(), std::vector<std::string>(cases.size(), "GetLimitedTimeToken"));

  // Dripping within the deadline is no fault.
  cloud_.SetFault(Route::kToken, Fault::Dripping(8, std::chrono::milliseconds(10)));
  // The route still answers with the slow-answer token from the last case; 8 bytes every 10 ms
  // delivers its roughly 30 bytes in about 40 ms, far inside 2 s.
  installer_->GetLimitedTimeToken().wait();
  EXPECT_EQ(g_Jwt, "from a slow answer");
}

TEST_F(CloudClientTest, AnEmptyTokenIsStoredAsItCame) {
  // An empty string is still a string, so unlike a number or a missing member it replaces the old
  // token.
  cloud_.Script(Route::kToken, Json(R"({"token": ""})"));
  g_Jwt = "before";
  installer_->GetLimitedTimeToken().wait();
  EXPECT_EQ(g_Jwt, "");
}

TEST_F(CloudClientTest, UnreachableOrUntrustedServicesStoreNothingAndRaiseNothing) {
  // A stand-in whose own certificate nobody trusts: TLS must refuse it.
  StandInCloud untrusted;
  // This second cloud has its own certificate, which the client's trust settings do not include.
  ASSERT_TRUE(untrusted.Start());
  // Taken before Stop, so these settings still name cloud_'s ports, which then refuse connections.
  CloudSettings unreachable = cloud_.Settings();
  cloud_.Stop();
  CloudSettings badUrl = unreachable;
  badUrl.tokenServiceUrl = "https://127.0.0.1:1/with blank/";

  const std::vector<std::pair<const char*, CloudSettings>> cases = {
      {"untrusted certificate", untrusted.Settings()},
      {"connection refused", unreachable},
      {"a URL the library rejects", badUrl},
  };
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    InitializeCloud(settings);
    g_Jwt = "before";
    // A failure must be handled inside the returned task; nothing may surface from wait().
    EXPECT_NO_THROW(installer_->GetLimitedTimeToken().wait());
    EXPECT_EQ(g_Jwt, "before");
  }
  // The untrusted server never saw an HTTP request, so the refusal happened during the TLS
  // handshake.
  EXPECT_THAT(untrusted.Requests(), IsEmpty());
}

TEST_F(CloudClientTest, MarkerFilesSwitchKeyAndEndpointsIndependently) {
  struct Case {
    const char* name;
    bool tokenMarker;
    bool urlMarker;
  };
  for (const Case& c : {Case{"no marker", false, false}, Case{"TestUrl.txt only", false, true},
                        Case{"TestToken.txt only", true, false}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    // Clearing the root removes the previous case's markers, and a new installer is built because
    // test mode, once switched on, is not switched off by ApplyTestMode.
    test::ClearTestRoot();
    InitializeCloud(cloud_.Settings());
    ServiceInstaller installer;
    if (c.tokenMarker) test::WriteRootFile(std::string(kDownloadRoot) + "/TestToken.txt", "");
    if (c.urlMarker) test::WriteRootFile(std::string(kDownloadRoot) + "/TestUrl.txt", "");
    // Counting the earlier token requests lets the check below pick out this case's single
    // request.
    const size_t before = cloud_.Requests(Route::kToken).size();

    // The markers are written before this call, which is where they are read.
    ApplyTestMode(installer, g_DownloadRoot);
    installer.GetLimitedTimeToken().wait();
    // A package lookup as well, so the host switch is checked on a second route.
    installer.GetNewestIdbyModelname("CorvaneService", "category", "13").wait();

    const auto tokens = cloud_.Requests(Route::kToken);
    ASSERT_EQ(tokens.size(), before + 1);
    const auto& sent = tokens.back();
    const CloudSettings settings = cloud_.Settings();
    // TestToken.txt changes only the key that is sent.
    EXPECT_EQ(sent.body, "Token=" + (c.tokenMarker ? settings.testApiKey : settings.apiKey));
    EXPECT_EQ(sent.testHost, c.urlMarker);
    // TestUrl.txt moves the package lookup to the test host as well as the token request.
    EXPECT_EQ(cloud_.Requests(Route::kNewestPackage).back().testHost, c.urlMarker);
    std::vector<std::string> switches;
    for (const auto& line : test::LogMessages()) {
      // rfind from position 0 is a prefix test: only lines starting with "Test " announce a
      // switch.
      if (line.rfind("Test ", 0) == 0) switches.push_back(line);
    }
    std::vector<std::string> expected;
    if (c.tokenMarker) expected.push_back("Test Token");
    if (c.urlMarker) expected.push_back("Test URL");
    // When both markers exist, the token switch is logged before the URL switch.
    EXPECT_EQ(switches, expected);
  }
}

TEST_F(CloudClientTest, TestModeStaysAfterTheMarkerFilesAreGone) {
  const std::string tokenMarker =
      test::WriteRootFile(std::string(kDownloadRoot) + "/TestToken.txt", "");
  const std::string urlMarker =
      test::WriteRootFile(std::string(kDownloadRoot) + "/TestUrl.txt", "");
  ApplyTestMode(*installer_, g_DownloadRoot);
  std::filesystem::remove(tokenMarker);
  std::filesystem::remove(urlMarker);
  // The second call finds no markers yet must leave both switches on.
  ApplyTestMode(*installer_, g_DownloadRoot);

  installer_->GetLimitedTimeToken().wait();
  const auto sent = cloud_.Requests(Route::kToken).back();
  EXPECT_TRUE(sent.testHost);
  EXPECT_EQ(sent.body, "Token=" + cloud_.Settings().testApiKey);
}

TEST_F(CloudClientTest, PackageLookupsFollowTheCatalogFromIdToDetails) {
  // Three versions of one model and category, plus another category and a model whose name only
  // begins the same, so the lookup must filter on both and compare versions as numbers: 1.0.10
  // beats 1.0.9 and 1.0.2.
  cloud_.AddPackage(Package("CorvaneService", "13", "1.0.2", "a.zip", "a"));
  const std::int32_t newest =
      cloud_.AddPackage(Package("CorvaneService", "13", "1.0.10", "b.zip", "b"));
  cloud_.AddPackage(Package("CorvaneService", "13", "1.0.9", "c.zip", "c"));
  cloud_.AddPackage(Package("CorvaneService", "27", "9.0", "d.zip", "d"));
  cloud_.AddPackage(Package("CorvaneServiceLite", "13", "9.0", "e.zip", "e"));
  ObtainToken();

  // The -1 sentinel shows whether the lookup stored anything.
  g_NewestId = -1;
  installer_->GetNewestIdbyModelname("CorvaneService", "category", "13").wait();
  ASSERT_EQ(g_NewestId, newest);
  // The id goes back as text and ends up in the details request's path.
  installer_->GetDownloadPath(std::to_string(g_NewestId)).wait();

  EXPECT_EQ(g_DownloadPath, cloud_.PackageUrl(newest));
  EXPECT_EQ(g_Checksum, "92eb5ffee6ae2fec3ad71c777531578f");  // MD5 of "b"
  EXPECT_EQ(g_Version, "1.0.10");
  const auto details = cloud_.Requests(Route::kPackageDetails);
  ASSERT_EQ(details.size(), 1u);
  // The id sits in the path, followed by a trailing slash.
  EXPECT_EQ(details[0].target, "/developer/glint/v1/profiles/" + std::to_string(newest) + "/");
  // The scheme word is "JWT", followed by the token taken by ObtainToken.
  EXPECT_EQ(Header(details[0], "authorization"), "JWT " + g_Jwt);
  EXPECT_EQ(Header(details[0], "content-type"), "application/json; charset=UTF-8");
  // The lookup logs all three of its arguments and the details request logs its id, each on one
  // line.
  EXPECT_THAT(test::LogMessages(),
              ElementsAre("GetLimitedTimeToken",
                          "GetNewestIdbyModelname modelname: CorvaneService, other_key: category, "
                          "other_value: 13",
                          "GetDownloadPath id: " + std::to_string(newest)));
}

TEST_F(CloudClientTest, LookupValuesArePercentEncodedAndAnEmptyKeyAddsNoPair) {
  // An empty object is enough: only the request targets are checked here.
  cloud_.Script(Route::kNewestPackage, Json("{}"));
  // A space becomes %20 and & and = are encoded, while _ . and ~ stay as they are, as the expected
  // target shows.
  installer_->GetNewestIdbyModelname("Board A&B=C_1.0~x", "category", "2 7").wait();
  // An empty second key drops the second pair entirely; its value is never sent.
  installer_->GetNewestIdbyModelname("_CVConfig", "", "ignored").wait();

  const auto requests = cloud_.Requests(Route::kNewestPackage);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target,
            "/developer/glint/v1/profiles/?model=Board%20A%26B%3DC_1.0~x&category=2%207");
  EXPECT_EQ(requests[1].target, "/developer/glint/v1/profiles/?model=_CVConfig");
}

TEST_F(CloudClientTest, NewestIdIsChosenByVersionAcrossTheAnswersLists) {
  struct Case {
    const char* name;
    const char* answer;
    std::int32_t expected;  // g_NewestId starts at -1
  };
  // Read together, the cases fix the walk: members go in name order, numbers, nulls and empty
  // objects are skipped, and a non-empty object stops it. Within a list the first entry is best
  // and only a strictly higher version replaces it, compared part by part as numbers, so 1.2.0
  // does not beat 1.2. A list's best is stored only when that list ends, overwriting an earlier
  // list's, and a bad entry stops the walk before that store.
  const Case cases[] = {
      {"parts compare as numbers",
       R"({"r": [{"id": 1, "version": "1.0.2"}, {"id": 2, "version": "1.0.10"},
                 {"id": 3, "version": "1.0.9"}]})",
       2},
      {"the first stays best until a higher one",
       R"({"r": [{"id": 1, "version": "3.1"}, {"id": 2, "version": "2.9"}]})", 1},
      {"an equal version does not replace the best",
       R"({"r": [{"id": 1, "version": "1.2"}, {"id": 2, "version": "1.2.0"},
                 {"id": 3, "version": "1.2"}]})",
       1},
      {"a single entry's version is never parsed", R"({"r": [{"id": 7, "version": "beta"}]})", 7},
      {"only lists are searched", R"({"count": 3, "next": null, "r": [{"id": 4, "version": "1"}]})",
       4},
      {"the last list in name order decides",
       R"({"b": [{"id": 1, "version": "1"}], "a": [{"id": 2, "version": "9"}]})", 1},
      {"an empty object is skipped", R"({"a": {}, "b": [{"id": 3, "version": "1"}]})", 3},
      {"a non-empty object ends the lookup", R"({"a": {"x": 1}, "b": [{"id": 3, "version": "1"}]})",
       -1},
      {"a failure keeps an id stored from an earlier list",
       R"({"a": [{"id": 5, "version": "1"}], "b": [{"id": 6, "version": "1.0"},
                                                  {"id": 7, "version": "1.a"}]})",
       5},
      {"a version part that is not a number ends it",
       R"({"r": [{"id": 1, "version": "1.0"}, {"id": 2, "version": "1.a"}]})", -1},
      {"an entry without a version ends it", R"({"r": [{"id": 1}]})", -1},
      {"an id that is text ends it", R"({"r": [{"id": "1", "version": "1"}]})", -1},
      {"an id that is not whole ends it", R"({"r": [{"id": 1.5, "version": "1"}]})", -1},
      {"an id beyond 32 bits ends it", R"({"r": [{"id": 4294967297, "version": "1"}]})", -1},
      {"an empty list stores nothing", R"({"r": []})", -1},
      {"a list at the top is no answer", R"([{"id": 1, "version": "1"}])", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Script(Route::kNewestPackage, Json(c.answer));
    // Reset on every pass, so -1 as the expected value means nothing was stored.
    g_NewestId = -1;
    installer_->GetNewestIdbyModelname("m", "category", "13").wait();
    EXPECT_EQ(g_NewestId, c.expected);
  }
  for (const auto& [name, answer] : kAnswersWithoutData) {
    SCOPED_TRACE(name);
    cloud_.Script(Route::kNewestPackage, answer);
    // 9 rather than -1, so an untouched id is told apart from the reset the cases above use.
    g_NewestId = 9;
    installer_->GetNewestIdbyModelname("m", "category", "13").wait();
    EXPECT_EQ(g_NewestId, 9);
  }
}

TEST_F(CloudClientTest, ChinaMovesTheDownloadToTheRegionalDomain) {
  const std::int32_t id =
      cloud_.AddPackage(Package("ZephraLiveService", "13", "2.0", "z.zip", "z"));
  ObtainToken();
  // Set directly instead of through IsChina; GetDownloadPath reads it when building the download
  // URL.
  g_IsChina = ".cn";
  installer_->GetDownloadPath(std::to_string(id)).wait();

  const std::string global = cloud_.PackageUrl(id);
  const std::string domain = std::string("/dl.") + standin::kVendorDomain;
  std::string regional = global;
  // The expected URL inserts ".cn" right after "/dl." and the vendor domain, so only the host
  // changes and the path stays.
  regional.insert(global.find(domain) + domain.size(), ".cn");
  EXPECT_EQ(g_DownloadPath, regional);
}

TEST_F(CloudClientTest, DetailsAreStoredFieldByFieldUntilOneIsMissing) {
  struct Case {
    const char* name;
    const char* answer;
    const char* path;
    const char* checksum;
    const char* version;
  };
  // The regional rewrite is on for every case: it runs only after all three fields.
  const Case cases[] = {
      {"all three", R"({"package": "http://a.velmora.test/p", "md5": "AB", "version": "2"})",
       "http://a.velmora.test.cn/p", "AB", "2"},
      {"no md5", R"({"package": "http://a.velmora.test/p", "version": "2"})",
       "http://a.velmora.test/p", "old md5", "old version"},
      {"no version", R"({"package": "http://a.velmora.test/p", "md5": "AB"})",
       "http://a.velmora.test/p", "AB", "old version"},
      {"no package", R"({"md5": "AB", "version": "2"})", "old path", "old md5", "old version"},
      {"a package that is not text", R"({"package": 1, "md5": "AB", "version": "2"})", "old path",
       "old md5", "old version"},
  };
  // All three old values are reset each time because fields are stored one by one, package, then
  // md5, then version, and the first one missing stops the rest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Script(Route::kPackageDetails, Json(c.answer));
    g_IsChina = ".cn";
    g_DownloadPath = "old path";
    g_Checksum = "old md5";
    g_Version = "old version";
    installer_->GetDownloadPath("7").wait();
    EXPECT_EQ(g_DownloadPath, c.path);
    EXPECT_EQ(g_Checksum, c.checksum);
    EXPECT_EQ(g_Version, c.version);
  }
  for (const auto& [name, answer] : kAnswersWithoutData) {
    SCOPED_TRACE(name);
    cloud_.Script(Route::kPackageDetails, answer);
    g_DownloadPath = "old path";
    installer_->GetDownloadPath("7").wait();
    // Only the path is checked: it is stored first, so when it is kept nothing after it was stored
    // either.
    EXPECT_EQ(g_DownloadPath, "old path");
  }
}

TEST_F(CloudClientTest, CountryCheckAnswersChinaOnlyForCnAndChn) {
  // The match is exact and case-sensitive: lowercase chn, a trailing space and an empty code all
  // give the empty answer.
  const std::pair<const char*, const char*> cases[] = {
      {"CN", ".cn"}, {"CHN", ".cn"}, {"chn", ""}, {"CHN ", ""}, {"TW", ""}, {"", ""},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    cloud_.SetCountryCode(code);
    // "before" shows that a successful check always overwrites the answer, even with an empty
    // string.
    g_IsChina = "before";
    installer_->IsChina().wait();
    EXPECT_EQ(g_IsChina, expected);
  }
  const auto requests = cloud_.Requests(Route::kCountry);
  // Every case uses the same route, so checking the last request's target covers them.
  EXPECT_EQ(requests.back().target, "/api/V1/Config/GetCountryCode");
  // IsChina logs only its start line.
  EXPECT_EQ(test::LogMessages().back(), "IsChina Start");
}

TEST_F(CloudClientTest, AFailedCountryCheckKeepsThePreviousAnswer) {
  auto cases = kAnswersWithoutData;
  // A code wrapped in an object counts as a failure, not as a non-Chinese answer, so ".cn" must
  // remain.
  cases.push_back({"the code inside an object", Json(R"({"country": "US"})")});
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    cloud_.Script(Route::kCountry, answer);
    g_IsChina = ".cn";
    installer_->IsChina().wait();
    EXPECT_EQ(g_IsChina, ".cn");
  }
  EXPECT_EQ(test::LogMessages(), std::vector<std::string>(cases.size(), "IsChina Start"));
}

TEST_F(CloudClientTest, DelayedAnswersStillComplete) {
  constexpr std::chrono::milliseconds kDelay{150};
  const std::int32_t id = cloud_.AddPackage(Package("CorvaneService", "13", "4.0", "a.zip", "a"));
  cloud_.SetCountryCode("CN");
  for (Route route :
       {Route::kToken, Route::kCountry, Route::kNewestPackage, Route::kPackageDetails}) {
    // Every route this flow uses answers 150 ms late.
    cloud_.SetFault(route, Fault::Delayed(kDelay));
  }
  const auto start = std::chrono::steady_clock::now();

  ObtainToken();
  installer_->IsChina().wait();
  g_NewestId = -1;
  installer_->GetNewestIdbyModelname("CorvaneService", "category", "13").wait();
  // Uses the id just stored, so this step works only if the lookup's wait() really waited for its
  // answer.
  installer_->GetDownloadPath(std::to_string(g_NewestId)).wait();

  // Four requests in sequence, each held back 150 ms, so at least 600 ms passed only if every
  // wait() blocked until its answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * kDelay);
  EXPECT_EQ(g_IsChina, ".cn");
  EXPECT_EQ(g_NewestId, id);
  EXPECT_EQ(g_Version, "4.0");
}

// A redirected GET is followed. A redirected token request stores nothing: whatever the REST
// library makes of a redirected POST, the answer is not a token issued for our key.
TEST_F(CloudClientTest, RedirectedServicesAreFollowedAndARedirectedTokenRequestStoresNothing) {
  // Shares the fixture's trusted certificate so the client accepts the redirect target.
  StandInCloud elsewhere{certificate_};
  ASSERT_TRUE(elsewhere.Start());
  elsewhere.SetCountryCode("CN");
  // Both routes answer with a redirect to the same route on the second cloud.
  cloud_.SetFault(Route::kCountry, Fault::RedirectedTo(elsewhere.Settings().countryCodeUrl));
  cloud_.SetFault(Route::kToken, Fault::RedirectedTo(elsewhere.Settings().tokenServiceUrl));

  g_IsChina = "";
  installer_->IsChina().wait();
  g_Jwt = "before";
  EXPECT_NO_THROW(installer_->GetLimitedTimeToken().wait());

  EXPECT_EQ(g_IsChina, ".cn");
  EXPECT_EQ(g_Jwt, "before");
  // The record keeps the status the first cloud sent, 302, not the final answer.
  EXPECT_EQ(cloud_.Requests(Route::kCountry).at(0).status, 302);
  EXPECT_EQ(cloud_.Requests(Route::kToken).at(0).status, 302);
  // The country request reached the second cloud exactly once.
  EXPECT_EQ(elsewhere.Requests(Route::kCountry).size(), 1u);
}

}  // namespace
}  // namespace corvane
