// links: corvane_download
// Archive entry names and link targets: a confined path never climbs, never starts at a root or
// a drive, and lands where the same name resolved from the extraction folder would; a link
// accepted as staying inside resolves inside.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "download/entry_path.h"
#include "fuzz_support.h"

namespace corvane::fuzz {
namespace {

namespace fs = std::filesystem;

// The extraction folder as a lexical path, deep enough below "/" that no name climbs past the
// top (where ".." would stop counting).
std::string FolderFor(std::string_view name) {
  std::string folder;
  for (std::size_t i = 0; i <= name.size(); ++i) folder += "/d";
  return folder + "/base";
}

// `relative` resolved lexically from `folder`: the path below the folder ("" for the folder
// itself), or nullopt when it lands outside. Archive names also separate with '\', links do not.
std::optional<std::string> Resolve(const std::string& folder, std::string relative,
                                   bool backslashSeparates) {
  if (backslashSeparates) {
    for (char& c : relative) c = c == '\\' ? '/' : c;
  }
  std::string normal = fs::path(folder + "/" + relative).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  if (normal == folder) return std::string();
  if (normal.compare(0, folder.size() + 1, folder + "/") != 0) return std::nullopt;
  return normal.substr(folder.size() + 1);
}

bool IsDrive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

void CheckConfinedPath(const std::string& name, const std::optional<std::string>& path) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || IsDrive(name)) {
    FUZZ_CHECK(!path, "an absolute name accepted: " + name);
  }
  const std::optional<std::string> lexical = Resolve(FolderFor(name), name, true);
  if (!lexical) FUZZ_CHECK(!path, "a name landing outside accepted: " + name);
  if (!path) return;
  FUZZ_CHECK(*path == *lexical,
             "'" + name + "' confined to '" + *path + "', resolves to '" + *lexical + "'");
  FUZZ_CHECK(path->find('\\') == std::string::npos, "a backslash kept in " + *path);
  // "x/../C:/a" keeps "C:/a", a plain relative name here, which would be refused as a drive
  // if it came first.
  if (!path->empty() && !IsDrive(*path)) {
    FUZZ_CHECK(ConfinedEntryPath(*path) == path, "confining again changes " + *path);
  }
}

// A link holds its target only up to a NUL byte: that is what it resolves.
void CheckLinkTarget(const std::string& linkPath, const std::string& target) {
  if (!LinkTargetStaysInside(linkPath, target)) return;
  const std::string stored = target.substr(0, target.find('\0'));
  FUZZ_CHECK(!stored.empty() && stored[0] != '/',
             "an empty or absolute link target accepted: " + stored);
  const auto slash = linkPath.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : linkPath.substr(0, slash);
  FUZZ_CHECK(Resolve(FolderFor(parent + stored), parent + "/" + stored, false).has_value(),
             "link " + linkPath + " -> " + stored + " accepted but points outside");
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::fuzz;
  FuzzedDataProvider input(data, size);
  const std::string name = input.ConsumeRandomLengthString(256);
  const std::string target = input.ConsumeRemainingBytesAsString();
  const auto path = corvane::ConfinedEntryPath(name);
  CheckConfinedPath(name, path);
  if (path && !path->empty()) CheckLinkTarget(*path, target);
  return 0;
}
