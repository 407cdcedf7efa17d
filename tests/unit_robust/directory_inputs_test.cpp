// A directory given where a file is expected opens on POSIX systems, but reads as an
// empty file through stdio and as an endless one through a seek to its end: every
// reader of input files must refuse it when it opens it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "quarvel/cli/input_files.hpp"
#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/elf_file.hpp"

namespace {

class DirectoryInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarvel-dir-input-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(DirectoryInput, ParserOpenRefusesWithIsADirectory) {
  try {
    quarvel::open_for_reading(dir_.string());
    FAIL() << "opened a directory";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
  }
}

TEST_F(DirectoryInput, WholeFileReadRefusesInsteadOfAllocatingItsSize) {
  try {
    quarvel::image::read_file(dir_.string());
    FAIL() << "read a directory";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + dir_.string() + "'");
  }
}

TEST_F(DirectoryInput, ElfReaderRefusesWithTheFileError) {
  try {
    quarvel::image::ELFFile elf(dir_.string());
    FAIL() << "read a directory as ELF";
  } catch (const quarvel::FatalError&) {
    FAIL() << "a file error, not a damaged-file message";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + dir_.string() + "'");
  }
}

TEST_F(DirectoryInput, OrdinaryFilesStillOpen) {
  auto file = dir_ / "a.bin";
  { std::ofstream(file, std::ios::binary) << "abc"; }
  EXPECT_EQ(quarvel::image::read_file(file.string()), (quarvel::Bytes{'a', 'b', 'c'}));
  EXPECT_TRUE(quarvel::open_for_reading(file.string()).file);
}

}  // namespace
