// The all-or-nothing output file every writing command uses.
#include "quarvel/util/output_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

using namespace quarvel;
namespace fs = std::filesystem;

namespace {

// Handed to OutputFile as its error factory. The stage, path and errno all go into the message, so
// a test can check each of them by comparing one string.
std::exception_ptr test_error(bool creating, const std::string& path, int err) {
  return std::make_exception_ptr(
      std::runtime_error(std::string(creating ? "create " : "write ") + path + " " + std::to_string(err)));
}

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture running at the same time do
    // not share a directory.
    dir_ = fs::temp_directory_path() /
           ("quarvel-output-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left, since the tests compare the full list of
    // names.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(OutputFileTest, ReplacedFileKeepsItsModeAndANewOneGetsTheUsualMode) {
  const fs::path old = dir_ / "old.bin", fresh = dir_ / "new.bin";
  std::ofstream(old) << "previous";
  // Mode 0640 differs from the 0644 that a new file gets under the common umask of 022, so a lost
  // mode would be noticed.
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  for (const fs::path& p : {old, fresh}) {
    OutputFile f(p.string(), test_error);
    f.write(Bytes{'a', 'b'});
    f.fill(0xFF, 3);
    // Counts written and filled bytes before the commit: 2 + 3 = 5.
    EXPECT_EQ(f.size(), 5u);
    f.commit();
    EXPECT_EQ(contents(p), "ab\xFF\xFF\xFF");
  }
  EXPECT_EQ(fs::status(old).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The umask can be read only by setting it, so the next line puts it back at once. With 022, the
  // new file must end up as 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(fresh).permissions() & fs::perms::all), 0666 & ~mask);
  // The temporary files must be gone after the commit, leaving just the two targets.
  EXPECT_EQ(names(), (std::vector<std::string>{"new.bin", "old.bin"}));
}

TEST_F(OutputFileTest, NothingChangesWithoutCommit) {
  const fs::path old = dir_ / "old.bin";
  std::ofstream(old) << "previous";
  {
    // Leaving this scope without commit must remove the temporary file and keep the old contents.
    OutputFile f(old.string(), test_error);
    f.write(Bytes(100, 1));
    EXPECT_EQ(names().size(), 2u) << "the temporary file sits beside the target";
  }
  EXPECT_EQ(contents(old), "previous");
  { OutputFile f((dir_ / "never.bin").string(), test_error); }
  EXPECT_EQ(names(), std::vector<std::string>{"old.bin"});
}

TEST_F(OutputFileTest, UnusablePathsFailWithTheCallersErrorAndLeaveNothing) {
  fs::create_directory(dir_ / "sub");
  // A directory as the target and a missing parent must both fail in the constructor, before
  // anything is written.
  for (const auto& [path, err] : {std::pair{dir_ / "sub", EISDIR}, {dir_ / "missing" / "out.bin", ENOENT}}) {
    try {
      OutputFile f(path.string(), test_error);
      ADD_FAILURE() << "created " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "create " + path.string() + " " + std::to_string(err));
    }
  }
  // The failed attempts must leave no temporary file, neither beside the directory nor inside it.
  EXPECT_EQ(names(), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
}

}  // namespace
