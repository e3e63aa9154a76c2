// A small file system of its own (tmpfs of a given size) mounted at a folder for one test, to
// see what code does when the disk is short of space. Mounting needs root; where it is not
// possible, the test skips.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace corvane::test {

class SmallDisk {
 public:
  SmallDisk(const std::string& folder, std::size_t bytes) : _folder(folder) {
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    _mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (_mounted) ::umount2(_folder.c_str(), MNT_DETACH);
  }

  bool mounted() const { return _mounted; }

 private:
  std::string _folder;
  bool _mounted = false;
};

}  // namespace corvane::test
