/*
 * Backs the FUZZ_CHECK macro and the file helpers the targets share. The private root is made by
 * the first FuzzRoot call, which also sets CORVANE_ROOT. A target must therefore call it before
 * code that reads that variable. ClearFuzzRoot then empties the root between inputs.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/directory_walk.h"

namespace corvane::fuzz {
namespace fs = std::filesystem;

namespace {

struct RootHolder {
  std::string path;
  RootHolder() {
    std::string pattern = (fs::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern becomes the name of the folder it created.
    if (::mkdtemp(pattern.data()) == nullptr) Fail(__FILE__, __LINE__, "no temporary folder");
    path = pattern;
    ::setenv("CORVANE_ROOT", path.c_str(), 1);
  }
  ~RootHolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n%s:%d: property broken: %s\n", file, line, what.c_str());
  // Flushed first, since abort need not flush open streams and the message would be lost.
  std::fflush(stderr);
  std::abort();
}

const std::string& FuzzRoot() {
  static RootHolder holder;
  return holder.path;
}

void ClearFuzzRoot() {
  // Relative to open folders, so no depth of tree left by a run can make this fail.
  FUZZ_CHECK(platform::EmptyTree(FuzzRoot(), {}) == platform::ERROR_SUCCESS,
             "cannot empty the root");
  std::error_code error;
  FUZZ_CHECK(fs::is_empty(FuzzRoot(), error) && !error, "cannot empty the root");
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  // Checked after close so that a failure while flushing counts too.
  FUZZ_CHECK(out.good(), "cannot write " + path);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace corvane::fuzz
