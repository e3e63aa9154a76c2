#include "unzip_check.h"

#include <limits.h>

#include <filesystem>
#include <set>
#include <string_view>

#include "download/unzip_package.h"
#include "fuzz_support.h"
#include "platform/directory_walk.h"

namespace corvane::fuzz {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSentinelText = "left alone";

// Steps after which files may already have been written.
bool MayHaveWritten(const std::string& step) {
  return step == "Download pDestination->CopyHere" || step == "Download CheckMemory";
}

// Keeps the step a refusal names; the log lines go nowhere.
class StepRecorder : public DownloadReport {
 public:
  std::string step;

  void StepFailed(const std::string& failedStep, HRESULT) override { step = failedStep; }
  void TransferProgressed(std::int64_t) override {}
  void PackageVerified() override {}
  void PackageUnpacked(const std::string&) override {}

 protected:
  int WriteLogLine(const std::string& message) override { return static_cast<int>(message.size()); }
};

bool IsBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Every path below `folder`, links not followed; none when the folder is missing. The walk goes
// relative to open folders, as the product's clean-up does, so a tree of any depth is walked; a
// path the extraction should have refused (past PATH_MAX) stops the run before the set of paths
// could grow without bound.
std::set<std::string> PathsBelow(const std::string& folder) {
  std::set<std::string> paths;
  if (!fs::exists(folder)) return paths;
  const auto error =
      platform::WalkTree(folder, [&](const std::string& path, platform::TreeEntryKind) {
        FUZZ_CHECK(path.size() < PATH_MAX, "a path past PATH_MAX: " + path.substr(0, 200) + "...");
        paths.insert(path);
      });
  FUZZ_CHECK(error == platform::ERROR_SUCCESS, "cannot walk " + folder);
  return paths;
}

void CheckLinksStayInside(const std::set<std::string>& created, const std::string& destination) {
  const std::string inside = fs::canonical(destination).string();
  for (const std::string& path : created) {
    if (!fs::is_symlink(path)) continue;
    std::error_code error;
    const std::string resolved = fs::weakly_canonical(path, error).string();
    if (error) continue;  // a loop: it reaches nothing at all
    FUZZ_CHECK(
        resolved == inside || IsBelow(resolved, inside),
        "link " + path + " -> " + fs::read_symlink(path).string() + " resolves to " + resolved);
  }
}

}  // namespace

void UnzipAndCheck(const std::function<bool(const std::string& archivePath)>& writeArchive) {
  const std::string root = FuzzRoot();
  ClearFuzzRoot();
  StepRecorder report;

  DownloadRequest request;
  request.rootFolder = root + "/download";
  request.target = "/CVN";
  request.unzip = true;
  fs::create_directories(request.rootFolder + "/Uncompression");
  const std::string archive = request.rootFolder + "/Uncompression/fuzz.zip";
  const std::string prepare = request.rootFolder + "/Prepare";
  const std::string destination = prepare + "/CVN";
  if (!writeArchive(archive)) return;
  fs::create_directories(root + "/outside");
  const std::string sentinel = root + "/outside/sentinel";
  WriteBytes(sentinel, std::string(kSentinelText));
  const std::set<std::string> before = PathsBelow(root);

  const HRESULT result = UnzipPackage(report, request, archive);

  FUZZ_CHECK(result == 0 || !report.step.empty(), "a failure without its step");
  std::set<std::string> created;
  for (const std::string& path : PathsBelow(root)) {
    if (before.count(path) != 0) continue;
    FUZZ_CHECK(path == prepare || path == destination || IsBelow(path, destination),
               "created outside the extraction folder: " + path);
    created.insert(path);
  }
  FUZZ_CHECK(!fs::is_symlink(sentinel) && ReadBytes(sentinel) == kSentinelText,
             "a file outside the extraction folder changed");
  if (result != 0 && !MayHaveWritten(report.step)) {
    FUZZ_CHECK(PathsBelow(destination).empty(), "written before a refusal at step " + report.step);
  }
  CheckLinksStayInside(created, destination);
}

}  // namespace corvane::fuzz
