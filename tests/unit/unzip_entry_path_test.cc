// links: corvane_download
// The checks that keep archive entries inside the extraction folder, at their boundaries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "download/entry_path.h"

namespace corvane {
namespace {

TEST(ConfinedEntryPathTest, NamesAreNormalisedOrRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  // Backslashes become slashes, empty and "." segments vanish, and ".." removes the previous
  // segment. A name is refused if it climbs above the folder, starts with a slash, or starts with
  // one letter and a colon; the empty name is refused too. "./" normalises to the empty path,
  // while "..." and the two-letter "ab:" are ordinary names.
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a\\b.txt", "a/b.txt"},
      {"a//./b/", "a/b"},
      {"a/../b.txt", "b.txt"},
      {"a/b/../../c", "c"},
      {"./", ""},
      {"a/..", ""},
      {"..", std::nullopt},
      {"a/../../b", std::nullopt},
      {"/a", std::nullopt},
      {"\\a", std::nullopt},
      {"c:a", std::nullopt},
      {"Z:/a", std::nullopt},
      {"", std::nullopt},
      {"...", "..."},
      {"ab:c", "ab:c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfinedEntryPath(c.name), c.expected);
  }
}

TEST(LinkTargetStaysInsideTest, OnlyLeadingClimbsWithinTheLinksDepthAreAccepted) {
  struct Case {
    const char* link;
    std::string_view target;
    bool inside;
  };
  // A link may climb only as many leading ".." as it has folders above it, and "." segments do not
  // count. x/y/l has two, so "../../a" stays inside and a third climb leaves. A ".." after a plain
  // segment is refused, as are an empty or absolute target and any NUL.
  const Case cases[] = {
      {"l", "a/b", true},
      {"l", ".", true},
      {"l", "..", false},
      {"x/y/l", "../../a", true},
      {"x/y/l", "../../../a", false},
      {"x/y/l", "./../.././a/b", true},
      {"x/l", "a/../b", false},
      {"x/l", "", false},
      {"x/l", "/x/a", false},
      // A link would hold only "..", the text before the NUL.
      {"l", std::string_view("..\0a", 4), false},
      {"x/l", std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " -> " + std::string(c.target));
    EXPECT_EQ(LinkTargetStaysInside(c.link, c.target), c.inside);
  }
}

}  // namespace
}  // namespace corvane
