// links: corvane_cloud
// Dotted version comparison and the regional form of package URLs.
#include <gtest/gtest.h>

#include <optional>

#include "cloud/regional_domain.h"
#include "cloud/version_order.h"

namespace corvane {
namespace {

TEST(VersionOrderTest, ComparesPartsAsDecimalNumbersFromTheLeft) {
  struct Case {
    const char* candidate;
    const char* current;
    std::optional<bool> newer;
  };
  const Case cases[] = {
      {"1.10", "1.9", true},
      {"2.0", "10.0", false},
      {"1.2.3", "1.2.4", false},
      {"1.2.4", "1.2.3", true},
      {"3", "2.9.9", true},
      // No part differs before a text runs out: not newer, in either direction.
      {"1.2", "1.2", false},
      {"1.2.0", "1.2", false},
      {"1.2", "1.2.0", false},
      {"", "1", false},
      {"1.", "1.5", false},  // "1." has a single part
      // The standard conversion: blanks, a sign and trailing text.
      {" 2.0", "1.0", true},
      {"1.12rc", "1.9", true},
      {"+2", "1", true},
      {"-1", "0", false},
      {"1.007", "1.7", false},
      // Parts that are no number stop the comparison, but only once they are compared.
      {"1.a", "1.0", std::nullopt},
      {"1.0", "1.a", std::nullopt},
      {"1..2", "1.0.2", std::nullopt},
      {"2.a", "1.0", true},
      {"1.2147483648", "1.0", std::nullopt},
      {"1.2147483647", "1.0", true},
      {"1.-2147483648", "1.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " against " + c.current);
    EXPECT_EQ(IsNewerVersion(c.candidate, c.current), c.newer);
  }
}

TEST(RegionalDomainTest, InsertsTheSuffixAfterTheFirstExactMatchAnywhereInTheUrl) {
  struct Case {
    const char* url;
    const char* domain;
    const char* expected;
  };
  const Case cases[] = {
      {"https://cdn.velmora.com/p/a.zip", "velmora.com", "https://cdn.velmora.com.cn/p/a.zip"},
      {"https://cdn.velmora.com/velmora.com/a.zip", "velmora.com",
       "https://cdn.velmora.com.cn/velmora.com/a.zip"},
      {"https://mirror.example/velmora.com/a.zip", "velmora.com",
       "https://mirror.example/velmora.com.cn/a.zip"},
      {"https://cdn.VELMORA.com/a.zip", "velmora.com", "https://cdn.VELMORA.com/a.zip"},
      {"https://cdn.example/a.zip", "velmora.com", "https://cdn.example/a.zip"},
      {"https://cdn.example/a.zip", "", "https://cdn.example/a.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WithRegionalDomain(c.url, c.domain, ".cn"), c.expected);
  }
}

}  // namespace
}  // namespace corvane
