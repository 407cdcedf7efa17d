// Writes a file into a chip's flash through a quarvel session, without any command line:
//
//   session_example PORT FILE [ADDRESS]
//
// PORT is a serial device (or an rfc2217:// URL); the chip is expected to be waiting in
// its serial bootloader already, as a virtual chip from vynsim is, so it is not reset.
// ADDRESS defaults to 0x10000. The program draws its own progress and reports a failure
// by its kind. Exit status 0 when the flash holds the file afterwards, 2 when the library
// failed, 1 for anything else.
#include <quarvel/quarvel.hpp>

#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: session_example PORT FILE [ADDRESS]\n";
    return 2;
  }
  const std::string port = argv[1];
  const std::string file = argv[2];
  const auto address = static_cast<uint32_t>(std::stoul(argc > 3 ? argv[3] : "0x10000", nullptr, 0));

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "session_example: cannot read " << file << "\n";
    return 1;
  }
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  try {
    // Nobody listens to the session's events here (it reports to no sink): this program
    // says itself what it wants said.
    quarvel::Session session;
    quarvel::ConnectSettings settings;
    settings.before = "no_reset";
    settings.attempts = 3;
    session.connect(port, settings);
    std::cout << "Connected to " << session.loader().get_chip_description() << "\n";

    const quarvel::StubStart stub = session.start_stub();
    const bool rom = stub == quarvel::StubStart::not_in_sdm || stub == quarvel::StubStart::disabled;
    session.attach_flash(std::nullopt, rom);
    session.set_flash_size("keep");

    int last_quarter = -1;
    const quarvel::BlocksWritten written =
        session.write_flash(address, data, [&](uint64_t done, uint64_t total, uint32_t block, uint32_t blocks) {
          const int quarter = total ? static_cast<int>(done * 4 / total) : 4;
          if (quarter != last_quarter)
            std::cout << "block " << block << " of " << blocks << ": " << done << " of " << total << " bytes\n";
          last_quarter = quarter;
        });
    std::cout << "Wrote " << data.size() << " bytes (" << written.sent << " sent) at 0x" << std::hex << address
              << std::dec << ", digest verified.\n";
    session.leave("no_reset");
  } catch (const quarvel::Error& e) {
    // The kind says what went wrong without reading the message.
    std::cout << "failed (" << quarvel::error_kind_name(e.kind()) << ")";
    if (const std::optional<uint16_t> status = e.chip_status())
      std::cout << " with chip status 0x" << std::hex << *status << std::dec;
    std::cout << ": " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "session_example: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
