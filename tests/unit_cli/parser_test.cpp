/*
 * Feeds argument vectors, without a program name, to parse_args over a freshly built command table
 * and checks either the resulting Options or the exact error text. The fixture clears the option
 * variables before each test, because defaults can come from the environment. Failures are
 * compared as strings: a helper catches the parser's exception and hands back its message. The
 * last test leaves the parser out and checks the command table itself, whose order and run
 * pointers the rest of the program relies on.
 */
#include "quarvel/cli/parser.hpp"

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/errors.hpp"

using namespace quarvel;
using Args = std::vector<std::string>;

// gtest creates a new fixture object for each test, so variables and scratch files belong to one
// test. Members are destroyed in reverse order: dir goes first, then env.
class ParserTest : public ::testing::Test {
 protected:
  // A QUARVEL_ variable left in the developer's shell would replace a built-in default and make
  // checks such as GlobalDefaults depend on the machine.
  void SetUp() override { clear_option_environment(env); }
  // The table is rebuilt on each call, so variables changed between two calls in one test take
  // effect whether they are read while building or while parsing.
  Options parse(const Args& args) { return parse_args(build_command_table(), args); }
  // The error line's message, or "(parsed)".
  std::string error(const Args& args) {
    // Only CommandLineError is turned into text. Another exception type leaves the helper and
    // fails the test, so a wrong kind of error is not mistaken for a message.
    try {
      parse(args);
    } catch (const CommandLineError& e) {
      // rfind with position 0 can match only at the start, which makes it a starts-with test. The
      // check is non-fatal, so the message is still returned for the caller's own comparison.
      EXPECT_EQ(e.usage().rfind("usage: quarvel", 0), 0u);
      return e.what();
    }
    // The marker differs from every error text expected below, so an input that parses by mistake
    // fails its check and shows why.
    return "(parsed)";
  }
  std::string file(const std::string& name = "a.bin") { return dir.file(name, "abc"); }

  ScopedEnv env;
  ScratchDir dir;
};

TEST_F(ParserTest, GlobalDefaults) {
  Options o = parse({"version"});
  EXPECT_EQ(o.operation, "version");
  EXPECT_EQ(o.get<std::string>("chip"), "auto");
  // has tells whether the command knows the field, is_set whether the field holds a value. port is
  // known but has no default, so the two differ; flash_size belongs to other commands, so even has
  // is false.
  EXPECT_TRUE(o.has("port"));
  EXPECT_FALSE(o.is_set("port"));
  EXPECT_EQ(o.get<int64_t>("baud"), 115200);
  EXPECT_EQ(o.get<std::string>("before"), "default_reset");
  EXPECT_EQ(o.get<std::string>("after"), "hard_reset");
  EXPECT_FALSE(o.flag("no_stub"));
  EXPECT_FALSE(o.flag("trace"));
  EXPECT_FALSE(o.is_set("override_vddsdio"));
  EXPECT_EQ(o.get<int64_t>("connect_attempts"), 7);
  EXPECT_FALSE(o.has("flash_size"));  // not a field of this command
}

// A missing command is not a parse error. Global options are still stored and operation stays
// empty, so the caller has to test for that before running anything.
TEST_F(ParserTest, NoCommand) {
  Options o = parse({"--trace"});
  EXPECT_TRUE(o.operation.empty());
  EXPECT_TRUE(o.flag("trace"));
  EXPECT_TRUE(parse({}).operation.empty());
}

// Names are lower-cased and lose hyphens and parentheses before the choice check, so
// "VYN71-T6(beta2)" matches the choice vyn71t6beta2. Checking the raw text against the choices
// would refuse it.
TEST_F(ParserTest, ChipNamesAreNormalized) {
  EXPECT_EQ(parse({"--chip", "VYN71-T6(beta2)", "version"}).get<std::string>("chip"), "vyn71t6beta2");
  EXPECT_EQ(parse({"--chip", "vyn71t6beta2", "version"}).get<std::string>("chip"), "vyn71t6beta2");
  EXPECT_EQ(parse({"-c", "AUTO", "version"}).get<std::string>("chip"), "auto");
  EXPECT_NE(error({"--chip", "vyn99", "version"}).find("argument --chip/-c: invalid choice: 'vyn99'"),
            std::string::npos);
}

TEST_F(ParserTest, LongOptionPrefixesAndEquals) {
  // Any unambiguous prefix will do, and the value may follow an equals sign or be the next word.
  // 0x1C200 is 65536 + 49152 + 512 = 115200.
  Options o = parse({"--ch=vyn71", "--po", "/dev/ttyS1", "--bau=0x1C200", "--no", "--tr", "version"});
  EXPECT_EQ(o.get<std::string>("chip"), "vyn71");
  EXPECT_EQ(o.get<std::string>("port"), "/dev/ttyS1");
  EXPECT_EQ(o.get<int64_t>("baud"), 115200);
  EXPECT_TRUE(o.flag("no_stub"));
  EXPECT_TRUE(o.flag("trace"));
  // --ports takes no abbreviation, so every prefix of --port keeps meaning --port.
  EXPECT_EQ(parse({"--por", "/dev/x", "version"}).get<std::string>("port"), "/dev/x");
  EXPECT_EQ(parse({"--ports=/dev/a,/dev/b", "version"}).get<std::string>("ports"), "/dev/a,/dev/b");
  // An exact match wins over being a prefix of longer names.
  std::string a = file();
  // --encrypt is also the start of --encrypt-files. Without the rule that a full name wins, this
  // call would be ambiguous.
  EXPECT_TRUE(parse({"write_flash", "--encrypt", "0", a}).flag("encrypt"));
  // Three options share this prefix, and the message lists them in alphabetical order.
  EXPECT_EQ(error({"write_flash", "--flash", "dio", "0", a}),
            "ambiguous option: --flash could match --flash_freq, --flash_mode, --flash_size");
  EXPECT_EQ(error({"--bogus", "version"}), "unrecognized arguments: --bogus");
  // The name before the equals sign is empty, which would be a prefix of every long option. It is
  // reported as unrecognized instead of ambiguous.
  EXPECT_EQ(error({"--=x", "version"}), "unrecognized arguments: --=x");
  // A flag takes no value, so one attached with an equals sign is an error and not ignored.
  EXPECT_EQ(error({"--trace=yes", "version"}), "argument --trace/-t: ignored explicit argument 'yes'");
}

TEST_F(ParserTest, ShortOptions) {
  // A short option's value may be glued to the letter, as in -b921600, or stand in the next word.
  Options o = parse({"-b921600", "-p", "/dev/ttyUSB3", "-t", "-a", "no_reset", "version"});
  EXPECT_EQ(o.get<int64_t>("baud"), 921600);
  EXPECT_EQ(o.get<std::string>("port"), "/dev/ttyUSB3");
  EXPECT_TRUE(o.flag("trace"));
  EXPECT_EQ(o.get<std::string>("after"), "no_reset");
  std::string a = file();
  // -ez is split into the flags -e and -z, while -fm and -fs are matched as whole two-letter
  // names. The equals sign in -fs=4MB is not part of the value.
  Options w = parse({"write_flash", "-ez", "-fm", "dio", "-fs=4MB", "0", a});
  EXPECT_TRUE(w.flag("erase_all"));
  EXPECT_TRUE(w.flag("compress"));
  EXPECT_EQ(w.get<std::string>("flash_mode"), "dio");
  EXPECT_EQ(w.get<std::string>("flash_size"), "4MB");
}

// Each side of the command name has its own set of short options, so one letter can have two
// meanings in a single line: -p is the port before write_flash and the no-progress flag after it.
TEST_F(ParserTest, SameShortOptionBeforeAndAfterTheCommand) {
  std::string a = file();
  Options w = parse({"-p", "/dev/ttyUSB0", "write_flash", "-p", "0", a});
  EXPECT_EQ(w.get<std::string>("port"), "/dev/ttyUSB0");
  EXPECT_TRUE(w.flag("no_progress"));
  // After the command -p takes no value, so the following 0 remains the address and port stays
  // unset.
  Options r = parse({"read_flash", "-p", "0", "0x100", dir.path("out.bin")});
  EXPECT_TRUE(r.flag("no_progress"));
  EXPECT_FALSE(r.is_set("port"));
  // The first -t switches on trace. The second takes 0x1000 as the target offset, and the next
  // 0x1000 then starts the address and file pair.
  Options m = parse({"-t", "merge_bin", "-o", dir.path("m.bin"), "-t", "0x1000", "0x1000", a});
  EXPECT_TRUE(m.flag("trace"));
  EXPECT_EQ(m.get<int64_t>("target_offset"), 0x1000);
}

TEST_F(ParserTest, GlobalOptionAfterCommandIsRefused) {
  std::string a = file();
  std::string msg = error({"write_flash", "--baud", "921600", "0", a});
  // Two partial matches are used: the message has to begin with the usual text and somewhere add
  // the hint on where global options go.
  EXPECT_EQ(msg.rfind("unrecognized arguments: --baud", 0), 0u) << msg;
  EXPECT_NE(msg.find("before the command name"), std::string::npos);
}

TEST_F(ParserTest, OptionalValue) {
  // The word version is not swallowed as the voltage: it is still taken as the command and the
  // field stays unset. A word such as "off" in the same place is taken as a value and refused.
  EXPECT_FALSE(parse({"--override-vddsdio", "version"}).is_set("override_vddsdio"));
  EXPECT_EQ(parse({"--override-vddsdio", "1.9V", "version"}).get<std::string>("override_vddsdio"), "1.9V");
  EXPECT_EQ(parse({"--override-vddsdio=OFF", "version"}).get<std::string>("override_vddsdio"), "OFF");
  // Case-sensitive choices.
  EXPECT_NE(error({"--override-vddsdio", "off", "version"}).find("invalid choice: 'off'"), std::string::npos);
}

TEST_F(ParserTest, PositionalsAroundOptions) {
  // Positionals are filled in order even when an option stands between them, so the file name
  // after --no-progress still lands in the third field.
  Options r = parse({"read_flash", "0", "ALL", "--no-progress", dir.path("out.bin")});
  EXPECT_EQ(r.get<int64_t>("address"), 0);
  // A size of "ALL" is stored as its own variant alternative and not as a number, so code that
  // reads size has to test which alternative it holds before asking for an integer.
  EXPECT_TRUE(std::holds_alternative<SizeAll>(r.raw("size")));
  EXPECT_EQ(r.get<std::string>("filename"), dir.path("out.bin"));

  // The mask is left out and defaults to all 32 bits. Values are held as int64_t, so 0xFFFFFFFF
  // stays 4294967295 and does not turn into -1.
  Options m = parse({"write_mem", "0x3FF00000", "0xFFFFFFFF"});
  EXPECT_EQ(m.get<int64_t>("value"), 0xFFFFFFFF);
  EXPECT_EQ(m.get<int64_t>("mask"), 0xFFFFFFFF);
  // Words that cannot travel as 32-bit quantities are refused here, not on the wire.
  EXPECT_EQ(error({"write_mem", "0", "-1"}), "argument value: -1 is out of range 0x0 to 0xffffffff");
  EXPECT_EQ(error({"read_flash", "0", "0x100000000", "out"}),
            "argument size: 4294967296 is out of range 0x0 to 0xffffffff");
  // A bare -- ends option parsing but does not count as the command, so version is still found.
  EXPECT_EQ(error({"--", "version"}), "(parsed)");
  EXPECT_EQ(parse({"write_mem", "0", "1", "0xF0"}).get<int64_t>("mask"), 0xF0);

  // The one word given fills the address, and the missing positionals are all named in one
  // message, in their declared order.
  EXPECT_EQ(error({"dump_mem", "0"}), "the following arguments are required: size, filename");
  EXPECT_EQ(error({"read_mem", "1", "2"}), "unrecognized arguments: 2");
  // A leading zero is refused, since 010 could be meant as 8 or as 10.
  EXPECT_NE(error({"read_mem", "010"}).find("argument address: invalid integer value: '010'"), std::string::npos);
}

TEST_F(ParserTest, PairListsStopAtTheNextOption) {
  std::string a = file("a.bin"), b = file("b.bin"), c = file("c.bin");
  // A pair list runs until the next option. The four words after the command make two pairs, the
  // two after --encrypt-files make one pair in the other list, and --force ends that.
  Options w = parse({"write_flash", "0x0", a, "0x1000", b, "--encrypt-files", "0x8000", c, "--force"});
  const auto& pairs = w.get<std::vector<AddrFilename>>("addr_filename");
  // A fatal check, because the next lines index into the vector.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].address, 0x1000u);
  const auto& enc = w.get<std::vector<AddrFilename>>("encrypt_files");
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(enc[0].address, 0x8000u);
  EXPECT_TRUE(w.flag("force"));
  // The message shows the pair as the user types it and not the field name addr_filename.
  EXPECT_EQ(error({"write_flash"}), "the following arguments are required: <address> <filename>");
  // The next option follows at once, so the list would be empty, which is refused.
  EXPECT_EQ(error({"write_flash", "0", a, "--encrypt-files", "--force"}),
            "argument --encrypt-files: expected at least one argument");
}

TEST_F(ParserTest, MutuallyExclusiveFlags) {
  std::string a = file();
  // The flag that comes second is the one refused and the first is named as the conflict, so
  // swapping the two words swaps the names in the message.
  EXPECT_EQ(error({"write_flash", "-z", "-u", "0", a}),
            "argument --no-compress/-u: not allowed with argument --compress/-z");
  EXPECT_EQ(error({"write_flash", "--no-compress", "--compress", "0", a}),
            "argument --compress/-z: not allowed with argument --no-compress/-u");
  Options w = parse({"write_flash", "0", a});
  // The field exists without a value, which lets later code tell "neither flag given" from an
  // explicit choice.
  EXPECT_TRUE(w.has("compress"));
  EXPECT_FALSE(w.is_set("compress"));  // absent unless given
  EXPECT_FALSE(w.flag("no_compress"));
}

// The flash options share names between commands but not defaults. write_flash keeps what the
// image says, elf2image needs concrete values for mode and size, and read_flash has just the size
// among those checked here.
TEST_F(ParserTest, FlashGroupDefaults) {
  std::string a = file();
  Options w = parse({"write_flash", "0", a});
  for (const char* f : {"flash_freq", "flash_mode", "flash_size"}) EXPECT_EQ(w.get<std::string>(f), "keep");
  EXPECT_FALSE(w.is_set("spi_connection"));
  Options e = parse({"elf2image", "app.elf"});
  EXPECT_FALSE(e.is_set("flash_freq"));
  EXPECT_EQ(e.get<std::string>("flash_mode"), "qio");
  EXPECT_EQ(e.get<std::string>("flash_size"), "1MB");
  // The digest is on by default, and the switch with the negative name turns this positive field
  // off.
  EXPECT_TRUE(e.flag("append_digest"));
  EXPECT_FALSE(parse({"elf2image", "--dont-append-digest", "x"}).flag("append_digest"));
  Options r = parse({"read_flash", "0", "1", "o"});
  EXPECT_EQ(r.get<std::string>("flash_size"), "keep");
  EXPECT_FALSE(r.has("flash_mode"));
  EXPECT_NE(error({"merge_bin", "-o", "x", "-fs", "detect", "0", a}).find("invalid choice: 'detect'"),
            std::string::npos);
}

// Values from variables go through the same conversion as typed ones: hexadecimal is accepted for
// the baud rate and VYN71-M5 becomes vyn71m5. QUARVEL_FS replaces read_flash's own default of
// "keep".
TEST_F(ParserTest, EnvironmentDefaults) {
  env.set("QUARVEL_BAUD", "0x1C200");
  env.set("QUARVEL_CHIP", "VYN71-M5");
  env.set("QUARVEL_PORT", "/dev/ttyACM7");
  env.set("QUARVEL_CONNECT_ATTEMPTS", "3");
  env.set("QUARVEL_FS", "4MB");
  Options o = parse({"read_flash", "0", "16", "out"});
  EXPECT_EQ(o.get<int64_t>("baud"), 115200);
  EXPECT_EQ(o.get<std::string>("chip"), "vyn71m5");
  EXPECT_EQ(o.get<std::string>("port"), "/dev/ttyACM7");
  EXPECT_EQ(o.get<int64_t>("connect_attempts"), 3);
  EXPECT_EQ(o.get<std::string>("flash_size"), "4MB");
  // The command line still wins.
  EXPECT_EQ(parse({"--baud", "9600", "version"}).get<int64_t>("baud"), 9600);
  env.set("QUARVEL_BAUD", "fast");
  // The variable is named in the message, as the user typed no --baud and could not otherwise tell
  // where 'fast' came from.
  EXPECT_EQ(error({"version"}), "argument --baud/-b: invalid integer value: 'fast' (default from QUARVEL_BAUD)");
  // The bad baud rate has to go first, or its error could be raised instead of the one expected
  // for QUARVEL_AFTER.
  env.set("QUARVEL_BAUD", std::nullopt);
  env.set("QUARVEL_AFTER", "explode");
  EXPECT_NE(error({"version"}).find("invalid choice: 'explode'"), std::string::npos);
}

// Integer options differ in the spelling they accept. --connect-attempts takes decimal only, with
// -1 allowed, while --baud also takes base prefixes but needs digits after them.
TEST_F(ParserTest, IntegerKinds) {
  EXPECT_NE(error({"--connect-attempts", "0x10", "version"}).find("--connect-attempts"), std::string::npos);
  EXPECT_EQ(parse({"--connect-attempts", "-1", "version"}).get<int64_t>("connect_attempts"), -1);
  EXPECT_EQ(parse({"--baud", "0x1000", "version"}).get<int64_t>("baud"), 0x1000);
  EXPECT_NE(error({"--baud", "0x", "version"}).find("argument --baud/-b"), std::string::npos);
  EXPECT_EQ(parse({"read_flash_status", "--bytes", "3"}).get<int64_t>("bytes"), 3);
  // Integer choices are printed without quotes, unlike the string choices tested above.
  EXPECT_EQ(error({"read_flash_status", "--bytes", "4"}), "argument --bytes: invalid choice: 4 (choose from 1, 2, 3)");
  EXPECT_EQ(parse({"elf2image", "-r", "255", "x"}).get<int64_t>("min_rev"), 255);
  EXPECT_EQ(error({"elf2image", "--max-rev-full", "65536", "x"}),
            "argument --max-rev-full: invalid choice: 65536 (choose from {0, ... 65535})");
  // 250 is 62 × 4 + 2, so it fails the alignment rule. The converter's own message follows the
  // option name unchanged.
  EXPECT_EQ(error({"merge_bin", "-o", "x", "--chunk-size", "250", "0", file()}),
            "argument --chunk-size: Chunk size should be a 4-byte aligned number");
  // Repeated options append to a list in the order given, and -f and --segfile feed the same one.
  // Files and addresses go into separate lists.
  Options m = parse({"make_image", "-f", "a", "-a", "0x10", "--segfile", "b", "-a", "0x20", "out"});
  EXPECT_EQ(m.get<std::vector<std::string>>("segfile"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.get<std::vector<int64_t>>("segaddr"), (std::vector<int64_t>{0x10, 0x20}));
  // Without any -f the field reads as an empty vector, so no is_set test is needed before get.
  EXPECT_TRUE(parse({"make_image", "out"}).get<std::vector<std::string>>("segfile").empty());
}

TEST_F(ParserTest, CommandErrors) {
  EXPECT_NE(error({"flash_everything"}).find("invalid choice: 'flash_everything'"), std::string::npos);
  EXPECT_EQ(error({"merge_bin", "0", file()}), "the following arguments are required: --output/-o");
  EXPECT_EQ(error({"--port"}), "argument --port/-p: expected one argument");
}

// Help text goes to the console and then an ExitRequest with status 0 ends the run, so parse does
// not return. Asking for help is thereby kept apart from a usage error.
TEST_F(ParserTest, HelpEndsTheRunWithStatusZero) {
  for (Args args : {Args{"-h"}, Args{"--help"}, Args{"write_flash", "-h"}, Args{"--he"}}) {
    // A new capture in each round keeps the output of one help page from satisfying the checks of
    // the next.
    ScopedConsoleCapture cap;
    try {
      parse(args);
      ADD_FAILURE() << "no help";
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status(), 0);
    }
    EXPECT_EQ(cap.out().rfind("usage: quarvel", 0), 0u);
    // Help after a command lists that command's options and leaves out global ones such as
    // --connect-attempts. The other three inputs print the general page.
    if (args[0] == "write_flash") {
      EXPECT_NE(cap.out().find("--erase-all"), std::string::npos);
      EXPECT_EQ(cap.out().find("--connect-attempts"), std::string::npos);
    } else {
      EXPECT_NE(cap.out().find("Run quarvel {command} -h for additional help"), std::string::npos);
    }
  }
}

TEST(CommandTable, EveryCommandHasItsOperationInTableOrder) {
  ProgramDef p = build_command_table();
  // The order is part of what is checked, so a new command has to be entered here at the same
  // position as in the table.
  const char* order[] = {"load_ram",     "dump_mem",    "read_mem",          "write_mem",          "write_flash",
                         "run",          "image_info",  "make_image",        "elf2image",          "read_mac",
                         "chip_id",      "flash_id",    "read_flash_status", "write_flash_status", "read_flash",
                         "verify_flash", "erase_flash", "erase_region",      "merge_bin",          "get_security_info",
                         "version",      "list_ports"};
  // Must be fatal: the loop below uses the table's index to read the order array.
  ASSERT_EQ(p.commands.size(), std::size(order));
  for (size_t i = 0; i < p.commands.size(); ++i) {
    const CommandDef& c = p.commands[i];
    EXPECT_EQ(c.name, order[i]);
    // Exactly one way to run it, and the chip column says which.
    EXPECT_NE(c.run.device != nullptr, c.run.file != nullptr) << c.name;
    EXPECT_EQ(c.run.device != nullptr, c.needs_chip) << c.name;
    // Written as "no prepare, or a device function", this says that a prepare step may exist only
    // for commands that run on a device.
    EXPECT_TRUE(c.run.prepare == nullptr || c.run.device != nullptr) << c.name;
    for (const auto& o : c.options) {
      // An option may lack help text only if it is hidden.
      EXPECT_FALSE(o.help.empty() && !o.hidden) << c.name << " " << o.name;
      EXPECT_FALSE(o.dest.empty());
    }
  }
  // The chip choices follow the catalogue, "auto" first.
  const OptionDef& chip = p.global_options.front();
  ASSERT_EQ(chip.choices.size(), 15u);
  EXPECT_EQ(chip.choices[0], "auto");
  EXPECT_EQ(chip.choices[1], "vyn5170");
  EXPECT_EQ(chip.choices[14], "vyn71q7");
}
