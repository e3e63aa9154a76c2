/*
 * Gives the test process one private root folder. TestRoot creates it on first use through a
 * function-local static, exports it as CORVANE_ROOT, and the static's destructor removes it at
 * exit. ClearTestRoot empties it between tests, and WriteRootFile places files under it. The log
 * helpers read the installer log from a fixed path inside it.
 */
#include "support/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::test {
namespace fs = std::filesystem;

namespace {

struct RootHolder {
  std::string path;
  RootHolder() {
    std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the string's own writable buffer is
    // passed; without a root no test can run.
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
    ::setenv("CORVANE_ROOT", path.c_str(), 1);
  }
  ~RootHolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing during program exit.
    fs::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& TestRoot() {
  // The folder and CORVANE_ROOT exist only after the first call, so code that reads the variable
  // must run after it.
  static RootHolder holder;
  return holder.path;
}

void ClearTestRoot() {
  const fs::path root = TestRoot();
  // The throwing overloads are used here, so a failure to clear raises an exception in the caller.
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
}

std::string WriteRootFile(const std::string& relativePath, const std::string& contents,
                          unsigned mode) {
  // relative_path drops any leading slash, so "/etc/x" and "etc/x" land at the same place under
  // the root.
  const fs::path path = fs::path(TestRoot()) / fs::path(relativePath).relative_path();
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  // Permissions are applied after writing, so a read-only mode such as 0444 does not block the
  // write.
  fs::permissions(path, static_cast<fs::perms>(mode));
  return path.string();
}

std::string LogPath() { return TestRoot() + "/var/lib/Velmora/CORVANE Service/Corvane.Driver.log"; }

std::string LogBytes() {
  // A missing log leaves the stream unopened; inserting its buffer then copies nothing and the
  // result is an empty string.
  std::ifstream in(LogPath(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> LogMessages() {
  std::vector<std::string> messages;
  std::istringstream lines(LogBytes());
  for (std::string line; std::getline(lines, line);) {
    // Lines written with CRLF lose the carriage return, so CRLF and LF logs give the same
    // messages.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "YYYY-mm-dd HH:MM:SS] " is 21 characters; a message's own line break leaves a bare line.
    messages.push_back(line.size() >= 21 && line[19] == ']' ? line.substr(21) : line);
  }
  return messages;
}

}  // namespace corvane::test
