/*
 * Reads CORVANE_ROOT on every call and prefixes absolute paths with it.
 */
#include "platform/root.h"

#include <cstdlib>

namespace corvane::platform {

std::string Root() {
  const char* value = std::getenv("CORVANE_ROOT");
  std::string root = value ? value : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string RootPath(std::string_view absolutePath) { return Root() + std::string(absolutePath); }

std::string CommonAppDataFolder() { return RootPath("/var/lib"); }

}  // namespace corvane::platform
