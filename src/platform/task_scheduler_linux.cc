/*
 * Maps scheduler paths onto folders below the root. GetFolder turns a backslash path into a folder
 * that must exist, GetTask checks for a plain file in it, and Run reads that file's first line and
 * launches it detached. Every lookup failure gives kNotFound.
 */
#include "platform/task_scheduler.h"

#include <sstream>

#include "platform/command_line.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/root.h"

namespace corvane::platform {
namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

bool IsPlainName(const std::string& part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos;
}

}  // namespace

HRESULT TaskFolder::GetFolder(const std::string& path, std::unique_ptr<TaskFolder>* folder) {
  std::string location = RootPath("/etc/corvane/tasks");
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '\\');) {
    // Empty parts are skipped, so "\Velmora", "Velmora\" and "\\Velmora" all reach tasks/Velmora;
    // ".." fails instead of leaving the tasks folder.
    if (part.empty()) continue;
    if (!IsPlainName(part)) return kNotFound;
    location += "/" + part;
  }
  if (!PathIsDirectory(location)) return kNotFound;
  folder->reset(new TaskFolder(location));
  return S_OK;
}

HRESULT TaskFolder::GetTask(const std::string& name, std::unique_ptr<RegisteredTask>* task) {
  if (!IsPlainName(name) || name.find('\\') != std::string::npos) return kNotFound;
  const std::string file = _folder + "/" + name;
  const auto attributes = GetFileAttributes(file);
  if (!attributes || attributes->directory) return kNotFound;
  task->reset(new RegisteredTask(file));
  return S_OK;
}

HRESULT RegisteredTask::Run() {
  // The file is read at each run, so edits made after GetTask take effect.
  const auto text = ReadFile(_file);
  if (!text) return kNotFound;
  std::istringstream lines(*text);
  std::string commandLine;
  std::getline(lines, commandLine);
  LaunchOptions options;
  options.argv = SplitCommandLine(commandLine);
  options.detach = true;
  pid_t pid = 0;
  // A Win32 result of 0 becomes S_OK; the pid is not kept.
  return HRESULT_FROM_WIN32(LaunchProcess(options, &pid));
}

}  // namespace corvane::platform
