// links: corvane_platform
// corvane-sc as a person uses it: a real program registered, started, stopped and deleted.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/temp_root.h"

namespace corvane {
namespace {

struct Run {
  int status;
  std::string output;  // stdout and stderr
};

Run Sc(const std::string& args) {
  const std::string command =
      std::string(std::getenv("CORVANE_TOOLS_DIR")) + "/corvane_sc/corvane-sc " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  std::array<char, 512> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

bool Has(const Run& run, const std::string& text) {
  return run.output.find(text) != std::string::npos;
}

class CorvaneScTest : public test::RootTest {
 protected:
  void TearDown() override { Sc("stop \"My Service\""); }
};

TEST_F(CorvaneScTest, ManagesARealProgramFromCreateToDelete) {
  EXPECT_EQ(Sc("create \"My Service\" binPath= '/bin/sleep 300'").status, 0);
  auto query = Sc("query \"My Service\"");
  EXPECT_TRUE(Has(query, "STOPPED")) << query.output;
  auto start = Sc("start \"My Service\"");
  EXPECT_EQ(start.status, 0);
  EXPECT_TRUE(Has(start, "4  RUNNING")) << start.output;
  auto again = Sc("start \"my service\"");
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Has(again, "1056")) << again.output;
  auto stop = Sc("stop \"My Service\"");
  EXPECT_EQ(stop.status, 0);
  EXPECT_TRUE(Has(stop, "1  STOPPED")) << stop.output;
  EXPECT_EQ(Sc("delete \"My Service\"").status, 0);
  auto gone = Sc("query \"My Service\"");
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(Has(gone, "1060")) << gone.output;
}

TEST_F(CorvaneScTest, ExplainsRefusalsWithTheirWindowsCodes) {
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"start Missing", 1, "error 1060"},
      {"create Dup binPath= /bin/true", 0, "is created"},
      {"create Dup binPath= /bin/true", 1, "error 1073"},
      {"config Dup start= disabled", 0, "is configured"},
      {"start Dup", 1, "error 1058"},
      {"config Dup start= sometimes", 2, "start= takes"},
      {"create Bad/Name binPath= /bin/true", 1, "error 123"},
      {"create NoProgram binPath= /no/such/program", 0, "is created"},
      {"start NoProgram", 1, "error 2"},
      {"stop NoProgram", 1, "error 1062"},
      {"frobnicate X", 2, "unknown command"},
      {"--help", 0, "Usage: corvane-sc"},
  };
  for (const auto& [args, status, text] : cases) {
    SCOPED_TRACE(args);
    const auto run = Sc(args);
    EXPECT_EQ(run.status, status) << run.output;
    EXPECT_TRUE(Has(run, text)) << run.output;
  }
}

TEST_F(CorvaneScTest, ConcurrentManagersNeitherCorruptNorDoubleRegister) {
  // Eight processes register the same name at once, and eight others one name each.
  const std::string sc = std::string(std::getenv("CORVANE_TOOLS_DIR")) + "/corvane_sc/corvane-sc";
  const std::string out = test::TestRoot() + "/same-";
  const std::string script =
      "for i in 1 2 3 4 5 6 7 8; do "
      "  \"" +
      sc + "\" create Same binPath= /bin/true >\"" + out +
      "$i\" 2>&1 & "
      "  \"" +
      sc +
      "\" create \"Own $i\" binPath= /bin/true >/dev/null 2>&1 & "
      "done; wait; grep -l 'is created' \"" +
      out + "\"* | wc -l > \"" + out + "count\"";
  ASSERT_EQ(std::system(script.c_str()), 0);
  std::ifstream count(out + "count");
  int created = 0;
  count >> created;
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Sc("query Same").status, 0);
  for (int i = 1; i <= 8; ++i) {
    const auto query = Sc("query \"Own " + std::to_string(i) + "\"");
    EXPECT_TRUE(Has(query, "STOPPED")) << query.output;
  }
  EXPECT_TRUE(Has(Sc("create Same binPath= /bin/true"), "error 1073"));
}

}  // namespace
}  // namespace corvane
