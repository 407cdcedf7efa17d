// Choosing ports by USB identity and place, on a table of ports that can change between
// listings the way a desk of boards does.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "printing_events.hpp"
#include "quarvel/cmds/list_ports.hpp"
#include "quarvel/link/port_select.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::test {
namespace {

PortInfo usb(std::string device, uint16_t vid, uint16_t pid, std::string serial, std::string location) {
  PortInfo p;
  p.device = std::move(device);
  p.usb_vid = vid;
  p.usb_pid = pid;
  p.serial_number = std::move(serial);
  p.manufacturer = "Ondrel";
  p.product = "Bridge board";
  p.location = std::move(location);
  return p;
}

// The test implementation of enumeration: a table that a test may change between listings.
struct FakePorts {
  std::vector<PortInfo> table;
  int listings = 0;
  PortLister lister() {
    return [this] {
      ++listings;
      return table;
    };
  }
};

// A chip's own USB console, three bridges of one make (one without a serial number) and
// a port without USB facts.
std::vector<PortInfo> desk() {
  PortInfo uart;
  uart.device = "/dev/ttyS0";
  uart.description = "ttyS0";
  return {usb("/dev/ttyACM0", 0x303a, 0x1001, "AA:BB:01", "1-2"), usb("/dev/ttyUSB0", 0x10c4, 0xea60, "0001", "1-3.1"),
          usb("/dev/ttyUSB1", 0x10c4, 0xea60, "0002", "1-3.2"), usb("/dev/ttyUSB2", 0x10c4, 0xea60, "", "1-3.4"), uart};
}

std::vector<std::string> devices_of(const std::vector<PortInfo>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.device);
  return out;
}

TEST(PortSelection, EachSelectorPicksItsPortOrFailsWithTheCandidates) {
  struct Case {
    const char* text;
    const char* picks;                    // nullptr: an error
    std::vector<std::string> candidates;  // the error's candidates
  };
  const std::vector<std::string> everything{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2",
                                            "/dev/ttyS0"};
  const Case cases[] = {
      {"usb:303a:1001", "/dev/ttyACM0", {}},
      {"usb:303A:1001", "/dev/ttyACM0", {}},
      {"usb:303a:1001:AA:BB:01", "/dev/ttyACM0", {}},  // a serial number with colons
      {"serial:AA:BB:01", "/dev/ttyACM0", {}},
      {"usb:10c4:ea60:0002", "/dev/ttyUSB1", {}},
      {"serial:0001", "/dev/ttyUSB0", {}},
      {"location:1-3.2", "/dev/ttyUSB1", {}},
      {"location:1-3.4", "/dev/ttyUSB2", {}},
      {"usb:10c4:ea60", nullptr, {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"}},
      {"usb:303a:1001:0001", nullptr, everything},  // serial of another make
      {"location:1-3", nullptr, everything},        // a hub is not the port behind it
      {"serial:0003", nullptr, everything},
      {"serial:aa:bb:01", nullptr, everything},  // serial numbers keep their case
      {"usb:1234:5678", nullptr, everything},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakePorts ports{desk()};
    if (c.picks) {
      EXPECT_EQ(resolve_port(c.text, ports.lister()), c.picks);
      continue;
    }
    try {
      resolve_port(c.text, ports.lister());
      ADD_FAILURE() << "resolved";
    } catch (const PortSelectionError& e) {
      EXPECT_EQ(devices_of(e.candidates()), c.candidates);
      // The message names every candidate, so the user can pick from it.
      for (const auto& d : c.candidates) EXPECT_NE(std::string(e.what()).find("\n  " + d + " "), std::string::npos);
    }
  }
}

TEST(PortSelection, SeveralPortsForOneSelectorWhenSeveralAreWanted) {
  FakePorts ports{desk()};
  EXPECT_EQ(resolve_ports("usb:10c4:ea60", ports.lister()),
            (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"}));
  EXPECT_EQ(ports.listings, 1);
  EXPECT_THROW(resolve_ports("serial:0003", ports.lister()), PortSelectionError);
}

TEST(PortSelection, NamesAndUrlsAreUsedAsTheyAreWithoutListing) {
  FakePorts ports{desk()};
  for (const char* name : {"/dev/ttyUSB7", "COM3", "rfc2217://localhost:4000", "socket://h:1", "usb", "serial"}) {
    EXPECT_FALSE(is_port_selector(name)) << name;
    EXPECT_EQ(resolve_port(name, ports.lister()), name);
    EXPECT_EQ(resolve_ports(name, ports.lister()), std::vector<std::string>{name});
  }
  EXPECT_EQ(ports.listings, 0);
}

TEST(PortSelection, MalformedSelectorsAreRefusedBeforeListing) {
  FakePorts ports{desk()};
  for (const char* text : {"usb:", "usb:303a", "usb:303a:", "usb:12345:1", "usb:zz:1",
                           "usb:303a:1001:", "serial:", "location:", "location:1", "location:a-1", "location:1-2.",
                           "location:1-.2", "location:-2"}) {
    SCOPED_TRACE(text);
    try {
      resolve_port(text, ports.lister());
      ADD_FAILURE() << "accepted";
    } catch (const PortSelectionError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(std::string("invalid port selector '") + text + "'")) << e.what();
      EXPECT_TRUE(e.candidates().empty());
    }
  }
  EXPECT_EQ(ports.listings, 0);
}

TEST(PortSelection, ABoardComingBackUnderAnotherNameIsFoundAgain) {
  FakePorts ports{desk()};
  EXPECT_EQ(resolve_port("serial:AA:BB:01", ports.lister()), "/dev/ttyACM0");
  // After its reset the chip's USB console enumerates again, under a new name and
  // here with another product ID; serial number and place stay.
  ports.table[0].device = "/dev/ttyACM1";
  ports.table[0].usb_pid = 0x0002;
  EXPECT_EQ(resolve_port("serial:AA:BB:01", ports.lister()), "/dev/ttyACM1");
  EXPECT_EQ(resolve_port("location:1-2", ports.lister()), "/dev/ttyACM1");
  EXPECT_THROW(resolve_port("usb:303a:1001", ports.lister()), PortSelectionError);
}

TEST(PortSelection, APortThatDisappearsIsNoLongerChosen) {
  FakePorts ports{desk()};
  EXPECT_EQ(resolve_port("serial:0002", ports.lister()), "/dev/ttyUSB1");
  ports.table.erase(ports.table.begin() + 2);
  try {
    resolve_port("serial:0002", ports.lister());
    ADD_FAILURE() << "resolved a port that is gone";
  } catch (const PortSelectionError& e) {
    EXPECT_EQ(devices_of(e.candidates()),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyS0"}));
  }
  // With the twin gone the make alone is no longer enough either: two remain.
  EXPECT_THROW(resolve_port("usb:10c4:ea60", ports.lister()), PortSelectionError);
  ports.table.erase(ports.table.begin() + 1);
  EXPECT_EQ(resolve_port("usb:10c4:ea60", ports.lister()), "/dev/ttyUSB2");
  ports.table.clear();
  try {
    resolve_port("usb:10c4:ea60", ports.lister());
    ADD_FAILURE();
  } catch (const PortSelectionError& e) {
    EXPECT_EQ(std::string(e.what()), "no serial port matches usb:10c4:ea60. Ports present: none.");
  }
}

TEST(PortSelection, SpellingsPickTheirPortAloneAndEveryOneResolvesBack) {
  const auto all = desk();
  EXPECT_EQ(selector_spellings(all[0], all),
            (std::vector<std::string>{"serial:AA:BB:01", "usb:303a:1001:AA:BB:01", "location:1-2", "usb:303a:1001"}));
  // A shared make is left out; without a serial number only the place is left.
  EXPECT_EQ(selector_spellings(all[1], all),
            (std::vector<std::string>{"serial:0001", "usb:10c4:ea60:0001", "location:1-3.1"}));
  EXPECT_EQ(selector_spellings(all[3], all), std::vector<std::string>{"location:1-3.4"});
  EXPECT_TRUE(selector_spellings(all[4], all).empty());
  FakePorts ports{all};
  for (const PortInfo& p : all)
    for (const std::string& s : selector_spellings(p, all)) EXPECT_EQ(resolve_port(s, ports.lister()), p.device) << s;
}

TEST(ListPorts, OneLinePerPortWithFactsAndSelectors) {
  FakePorts ports{desk()};
  ports.table[1].manufacturer = "Silicon Bridges";
  ports.table[2].product = "";
  {
    ScopedConsoleCapture out;
    cmds::list_ports(ports.lister(), printed_events());
    EXPECT_EQ(out.out(),
              "/dev/ttyACM0 usb=303a:1001 serial=AA:BB:01 manufacturer=Ondrel product=\"Bridge board\" location=1-2 "
              "select: serial:AA:BB:01 usb:303a:1001:AA:BB:01 location:1-2 usb:303a:1001\n"
              "/dev/ttyUSB0 usb=10c4:ea60 serial=0001 manufacturer=\"Silicon Bridges\" product=\"Bridge board\" "
              "location=1-3.1 select: serial:0001 usb:10c4:ea60:0001 location:1-3.1\n"
              "/dev/ttyUSB1 usb=10c4:ea60 serial=0002 manufacturer=Ondrel product=- location=1-3.2 "
              "select: serial:0002 usb:10c4:ea60:0002 location:1-3.2\n"
              "/dev/ttyUSB2 usb=10c4:ea60 serial=- manufacturer=Ondrel product=\"Bridge board\" location=1-3.4 "
              "select: location:1-3.4\n"
              "/dev/ttyS0 (no USB facts) select: by name only\n");
  }
  ports.table.clear();
  ScopedConsoleCapture out;
  cmds::list_ports(ports.lister(), printed_events());
  EXPECT_EQ(out.out(), "No serial ports found.\n");
}

TEST(PortFacts, PlaceIsTheNearestUsbDeviceDirectory) {
  const struct {
    const char* path;
    const char* place;
  } cases[] = {
      {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0/ttyUSB0", "1-2.3"},  // bridge behind a hub
      {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0", "3-1"},                    // a chip's own console
      {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-10.4.2/1-10.4.2:1.1", "1-10.4.2"},     // two hubs deep
      {"/sys/devices/platform/serial8250/tty/ttyS0", ""},
      {"/sys/devices/pci0000:00/0000:00:14.0/usb1", ""},  // a root hub is no place
  };
  for (const auto& c : cases) EXPECT_EQ(usb_location_in_sysfs_path(c.path), c.place) << c.path;
}

}  // namespace
}  // namespace quarvel::test
