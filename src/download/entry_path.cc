/*
 * Turns archive entry names into relative paths that stay below the extraction folder, and judges
 * a symbolic link's target by its text alone. SplitParts feeds both checks. Depth counts how many
 * folders lie above a link, which is how far its target may climb.
 */
#include "download/entry_path.h"

#include <vector>

namespace corvane {
namespace {

// Empty parts are kept: "a//b" gives "a", "", "b". A trailing separator gives a final empty part,
// and empty text gives one empty part, because the loop runs while start equals the size.
std::vector<std::string_view> SplitParts(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find_first_of(separators, start);
    const auto stop = end == std::string_view::npos ? text.size() : end;
    parts.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return parts;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// "C:" and the like: a path that Windows resolves from a drive, never from the folder.
bool StartsWithDrive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Counts '/'-separated parts: "a/b" is 2 and "" is 0.
std::size_t Depth(std::string_view path) {
  if (path.empty()) return 0;
  std::size_t depth = 1;
  for (char c : path) depth += c == '/' ? 1 : 0;
  return depth;
}

}  // namespace

std::optional<std::string> ConfinedEntryPath(std::string_view name) {
  // For example, "a\\.\\b/../c" splits into a, ., b, .., c; kept ends as a, c and yields "a/c".
  if (name.empty() || IsSeparator(name.front()) || StartsWithDrive(name)) return std::nullopt;
  std::vector<std::string_view> kept;
  for (std::string_view part : SplitParts(name, "/\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to take back would climb above the folder, as "a/../.." does.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string path;
  for (std::string_view part : kept) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

bool LinkTargetStaysInside(std::string_view linkPath, std::string_view target) {
  // A link keeps its target only up to a NUL byte, so text after one is judged but never stored.
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) {
    return false;
  }
  const auto slash = linkPath.rfind('/');
  // A link at "a/b/l" sits in "a/b", which has depth 2, so its target may start with at most two
  // ".." parts. A link at the top level may use none.
  const std::size_t available =
      slash == std::string_view::npos ? 0 : Depth(linkPath.substr(0, slash));
  std::size_t climbs = 0;
  bool descending = false;
  for (std::string_view part : SplitParts(target, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Once a name part has been seen, any later ".." is refused, so "x/.." fails even where it
      // would stay inside.
      if (descending || ++climbs > available) return false;
    } else {
      descending = true;
    }
  }
  return true;
}

}  // namespace corvane
