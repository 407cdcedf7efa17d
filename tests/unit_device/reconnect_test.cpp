// A board chosen by selector that goes away while it is being opened: the device path
// lists the ports again and follows it to its new name, or reports the first failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "printing_events.hpp"
#include "quarvel/cli/device_setup.hpp"
#include "quarvel/link/ports.hpp"
#include "quarvel/link/transport_memory.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/shared_work.hpp"

namespace quarvel::devtest {
namespace {

PortInfo console_at(std::string device) {
  PortInfo p;
  p.device = std::move(device);
  p.usb_vid = 0x303a;
  p.usb_pid = 0x1001;
  p.serial_number = "AA:BB:01";
  p.location = "1-2";
  return p;
}

// Connection attempts by name: the names in `dead` fail the way an open fails.
struct Attempts {
  std::vector<std::string> dead;
  std::vector<std::string> tried;
  std::unique_ptr<VYNLoader> operator()(const std::vector<std::string>& names, const std::optional<std::string>&) {
    tried.push_back(names.at(0));
    for (const auto& d : dead)
      if (d == names[0]) throw FatalError("Could not open " + d + ", the port is busy or doesn't exist.");
    return std::make_unique<VYNLoader>(std::make_shared<MemoryTransport>());
  }
};

TEST(SelectedPort, ABoardThatCameBackUnderANewNameIsOpenedThere) {
  const std::string old_name = "/nonexistent/quarvel-ttyACM0";
  const std::string new_name = "/nonexistent/quarvel-ttyACM1";
  // Gone from the first listing, back on the third.
  std::vector<std::vector<PortInfo>> listings = {{}, {}, {console_at(new_name)}};
  size_t listed = 0;
  int pauses = 0;
  PortLister lister = [&] { return listings[std::min(listed++, listings.size() - 1)]; };
  Attempts attempts{{old_name}, {}};
  ScopedConsoleCapture out;
  auto loader = connect_by_selector(
      "serial:AA:BB:01", old_name, lister, std::ref(attempts), [&] { ++pauses; }, printed_events());
  EXPECT_NE(loader, nullptr);
  EXPECT_EQ(attempts.tried, (std::vector<std::string>{old_name, new_name}));
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(out.out(), "serial:AA:BB:01 is now " + new_name + "\n");
}

TEST(SelectedPort, ABoardBackUnderANewNameDoesNotUseTheListingTheOtherBoardsShare) {
  const std::string old_name = "/nonexistent/quarvel-ttyACM0";
  const std::string new_name = "/nonexistent/quarvel-ttyACM1";
  PortLister lister = [&] { return std::vector<PortInfo>{console_at(new_name)}; };
  SharedWorkScope run;
  // Taken while the board was still under its old name; the reset choice of its new
  // connection must not look the new name up in it.
  const std::shared_ptr<const std::vector<PortInfo>> before = shared_serial_ports();
  std::shared_ptr<const std::vector<PortInfo>> seen;
  Attempts attempts{{old_name}, {}};
  auto connect = [&](const std::vector<std::string>& names, const std::optional<std::string>& named) {
    seen = shared_serial_ports();
    return attempts(names, named);
  };
  ScopedConsoleCapture out;
  ASSERT_NE(connect_by_selector(
                "serial:AA:BB:01", old_name, lister, connect, [] {}, printed_events()),
            nullptr);
  EXPECT_EQ(attempts.tried, (std::vector<std::string>{old_name, new_name}));
  EXPECT_NE(seen, before);
  // The fresh listing is the one shared from now on.
  EXPECT_EQ(shared_serial_ports(), seen);
}

TEST(SelectedPort, FailuresOfAPortStillPresentOrNeverBackPropagate) {
  int listings = 0;
  PortLister lister = [&] {
    ++listings;
    return std::vector<PortInfo>{};
  };
  // /dev/null exists: the failure belongs to the board, nothing is listed again.
  Attempts present{{"/dev/null"}, {}};
  EXPECT_THROW(connect_by_selector("serial:AA:BB:01", "/dev/null", lister, std::ref(present), [] {}), FatalError);
  EXPECT_EQ(listings, 0);
  EXPECT_EQ(present.tried.size(), 1u);

  Attempts gone{{"/nonexistent/quarvel-ttyACM0"}, {}};
  try {
    connect_by_selector("serial:AA:BB:01", "/nonexistent/quarvel-ttyACM0", lister, std::ref(gone), [] {});
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Could not open /nonexistent/quarvel-ttyACM0, the port is busy or doesn't exist.");
  }
  EXPECT_EQ(listings, 10);
  EXPECT_EQ(gone.tried.size(), 1u);
}

}  // namespace
}  // namespace quarvel::devtest
