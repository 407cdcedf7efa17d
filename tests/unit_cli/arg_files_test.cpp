/*
 * Checks how a command-line string is split into words, and how an argument starting with @ gives
 * way to the words of the file it names. Expansion also prints the resulting command, so the tests
 * capture the console and compare the text along with the returned words.
 */
#include "quarvel/cli/arg_files.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "cli_fixture.hpp"
#include "quarvel/util/console.hpp"

using namespace quarvel;
using Words = std::vector<std::string>;

TEST(ShellWords, Splitting) {
  EXPECT_EQ(split_shell_words("--port /dev/ttyUSB0 \"my file.bin\""), (Words{"--port", "/dev/ttyUSB0", "my file.bin"}));
  EXPECT_EQ(split_shell_words("  a\t'b c'  d\\ e \"x\\\"y\" #not-a-comment"),
            (Words{"a", "b c", "d e", "x\"y", "#not-a-comment"}));
  // An empty pair of quotes is a word of its own, while blanks alone give no word.
  EXPECT_EQ(split_shell_words("''"), (Words{""}));
  EXPECT_EQ(split_shell_words("'a'\"b\"c"), (Words{"abc"}));
  EXPECT_TRUE(split_shell_words("   ").empty());
  EXPECT_THROW(split_shell_words("\"open"), std::runtime_error);
  EXPECT_THROW(split_shell_words("trailing\\"), std::runtime_error);
}

TEST(ArgFiles, ExpandsInPlaceOneLevelAndEchoes) {
  ScratchDir dir;
  std::string inner = dir.file("inner.txt", "never read\n");
  // The blank line adds no word, and the nested @ argument must come out unread.
  std::string args = dir.file("args.txt", "--port /dev/ttyUSB1 \"my file.bin\"\n\n@" + inner + "\n");
  ScopedConsoleCapture cap;
  Words out = expand_file_arguments({"--chip", "vyn71", "@" + args, "version"});
  EXPECT_EQ(out, (Words{"--chip", "vyn71", "--port", "/dev/ttyUSB1", "my file.bin", "@" + inner, "version"}));
  // The echo joins words with single spaces and no quotes.
  EXPECT_EQ(cap.out(), "quarvel --chip vyn71 --port /dev/ttyUSB1 my file.bin @" + inner + " version\n");
}

TEST(ArgFiles, UnchangedWithoutArgumentFiles) {
  ScopedConsoleCapture cap;
  Words in{"write_flash", "0x0", "a.bin"};
  EXPECT_EQ(expand_file_arguments(in), in);
  EXPECT_EQ(cap.out(), "");
}

TEST(ArgFiles, MissingFileIsASystemError) {
  EXPECT_THROW(expand_file_arguments({"@/nonexistent/quarvel/args"}), std::system_error);
}
