// The task scheduler: every task folder is a folder below
//   $CORVANE_ROOT/etc/corvane/tasks
// ("\Velmora" is tasks/Velmora) and every task a file in it whose first line is the task's
// command line. Running a task starts that command (without a shell) and does not wait for it.
// Missing folders and tasks fail with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0x80070002.
#pragma once

#include <memory>
#include <string>

#include "platform/errors.h"

namespace corvane::platform {

class RegisteredTask {
 public:
  // Starts the task's command; S_OK once it runs, else the launch error as an HRESULT.
  HRESULT Run();
  const std::string& path() const { return _file; }

 private:
  friend class TaskFolder;
  explicit RegisteredTask(std::string file) : _file(std::move(file)) {}
  std::string _file;
};

class TaskFolder {
 public:
  // `path` is the folder's scheduler path, "\" separated ("\Velmora").
  static HRESULT GetFolder(const std::string& path, std::unique_ptr<TaskFolder>* folder);
  HRESULT GetTask(const std::string& name, std::unique_ptr<RegisteredTask>* task);

 private:
  explicit TaskFolder(std::string folder) : _folder(std::move(folder)) {}
  std::string _folder;
};

}  // namespace corvane::platform
