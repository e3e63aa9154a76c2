// A private machine root for a test program: CORVANE_ROOT points at a fresh temporary folder
// that is emptied before each test and removed when the program ends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::test {

// The process's root (created and exported on first use).
const std::string& TestRoot();

// Empties the root, keeping the folder.
void ClearTestRoot();

// Writes `contents` to root + relativePath, creating folders; returns the full path.
std::string WriteRootFile(const std::string& relativePath, const std::string& contents,
                          unsigned mode = 0644);

// The installer log's lines, without the timestamp and line end; empty when there is no log.
std::vector<std::string> LogMessages();
// The installer log's bytes as written.
std::string LogBytes();
std::string LogPath();

// Base fixture: a clean root for every test.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearTestRoot(); }
};

}  // namespace corvane::test
