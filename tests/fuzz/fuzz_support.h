// Shared by the fuzz targets: a broken property stops the run with its description (libFuzzer
// then keeps the input as a reproducer), and a private machine root for targets that touch files.
#pragma once

#include <string>

namespace corvane::fuzz {

// Prints where and what, then aborts.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

// Points CORVANE_ROOT at a fresh folder below $TMPDIR on first use; removed at a normal exit.
const std::string& FuzzRoot();

// Empties the root, keeping the folder.
void ClearFuzzRoot();

// Writes `bytes` to `path`, replacing the file; fails the run when it cannot.
void WriteBytes(const std::string& path, const std::string& bytes);

// The whole file; empty when it cannot be read.
std::string ReadBytes(const std::string& path);

}  // namespace corvane::fuzz

#define FUZZ_CHECK(condition, what)                                                 \
  do {                                                                              \
    if (!(condition)) ::corvane::fuzz::Fail(__FILE__, __LINE__, std::string(what)); \
  } while (false)
