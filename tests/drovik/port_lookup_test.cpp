/*
 * Checks the lookup of a port by its name and the listing behind it. Lookup runs first on a fixed
 * list passed in as a function, then on the default lister, which also takes names from the
 * EXTRA_PORTS_TEST_ENV variable. That variable belongs to the whole process, so the tests that set
 * it unset it again before they end.
 */
#include "drovik/port_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "drovik/settings.hpp"
#include "pty_peer.hpp"

namespace drovik {
namespace {

const PortLister fake_ports = [] { return std::vector<std::string>{"/dev/ttyS0", "COM5", "/dev/ttyUSB0"}; };

TEST(GetDevice, FindsTheExactName) {
  testing::CapturedOutput output;
  EXPECT_EQ(get_device("COM5", fake_ports), "COM5");
  EXPECT_EQ(get_device("/dev/ttyUSB0", fake_ports), "/dev/ttyUSB0");
  EXPECT_EQ(output.text(), "");
}

// The match covers the whole string: a prefix, a trailing blank or an empty name fails too. A new
// capture per name keeps the messages from adding up.
TEST(GetDevice, OtherLetterCaseOrPartialNamesAreNotFound) {
  for (const char* name : {"com5", "/dev/ttyusb0", "COM", "/dev/ttyUSB", "COM5 ", ""}) {
    testing::CapturedOutput output;
    EXPECT_EQ(get_device(name, fake_ports), std::nullopt) << name;
    EXPECT_EQ(output.text(), "ERROR - Port '" + std::string(name) + "' not found.\n");
  }
}

TEST(GetDevice, NoPortsAtAll) {
  testing::CapturedOutput output;
  EXPECT_EQ(get_device("/dev/ttyACM0", [] { return std::vector<std::string>{}; }), std::nullopt);
  EXPECT_EQ(output.text(), "ERROR - Port '/dev/ttyACM0' not found.\n");
}

TEST(ListSerialPorts, AddsTheTestNamesAfterTheSystemPorts) {
  ::unsetenv(EXTRA_PORTS_TEST_ENV);
  // Baseline with the variable unset, so the test holds whatever real ports the machine has.
  const auto system = list_serial_ports();
  ::setenv(EXTRA_PORTS_TEST_ENV, "/dev/pts/91::/dev/pts/92", 1);
  // The empty item between the two colons adds no entry, hence a growth of exactly two.
  auto listed = list_serial_ports();
  ::unsetenv(EXTRA_PORTS_TEST_ENV);
  ASSERT_EQ(listed.size(), system.size() + 2);
  EXPECT_TRUE(std::equal(system.begin(), system.end(), listed.begin()));
  EXPECT_EQ(listed[listed.size() - 2], "/dev/pts/91");
  EXPECT_EQ(listed.back(), "/dev/pts/92");
}

TEST(ListSerialPorts, APseudoTerminalIsFoundOnlyThroughTheTestNames) {
  testing::PtyPeer peer;
  ::unsetenv(EXTRA_PORTS_TEST_ENV);
  {
    testing::CapturedOutput output;
    EXPECT_EQ(get_device(peer.name()), std::nullopt);
  }
  ::setenv(EXTRA_PORTS_TEST_ENV, peer.name().c_str(), 1);
  EXPECT_EQ(get_device(peer.name()), peer.name());
  ::unsetenv(EXTRA_PORTS_TEST_ENV);
}

}  // namespace
}  // namespace drovik
