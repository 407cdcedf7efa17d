// Writes a file into a chip's flash through the quarvel library and verifies it:
//
//   write_flash_example PORT FILE [ADDRESS]
//
// PORT is a serial device (or an rfc2217:// URL); the chip is expected to be waiting in
// its serial bootloader already, as a virtual chip from vynsim is, so it is not reset.
// ADDRESS defaults to 0x10000. Exit status 0 when the flash holds the file afterwards.
#include <quarvel/quarvel.hpp>

#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

// The library reports what it does as events; this program shows them the way the
// quarvel program does, except for write progress, which it draws itself.
class ExampleEvents : public quarvel::EventSink {
 public:
  void emit(const quarvel::Event& event) override {
    if (event.kind == quarvel::EventKind::progress && event.fields["operation"] == "write") {
      const auto done = event.fields["done"].get<unsigned long long>();
      const auto total = event.fields["total"].get<unsigned long long>();
      if (done == 0 || done * 4 / total != last_quarter_)
        std::cout << "writing: " << done << " of " << total << " bytes\n";
      last_quarter_ = done * 4 / total;
      return;
    }
    human_.emit(event);
  }

 private:
  quarvel::HumanPrinter human_;
  unsigned long long last_quarter_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: write_flash_example PORT FILE [ADDRESS]\n";
    return 2;
  }
  const std::string port = argv[1];
  const std::string file = argv[2];
  const std::string address = argc > 3 ? argv[3] : "0x10000";

  int status = 0;
  ExampleEvents events;
  try {
    // 1. Connect and identify the chip, without touching its reset lines. The loader,
    //    which stands for the connection from here to the end, reports to `events`.
    std::unique_ptr<quarvel::VYNLoader> loader = quarvel::detect_chip(port, 115200, "no_reset", false, 3, {}, events);
    quarvel::print("Connected to " + loader->get_chip_description());

    // 2. One operation on the chip as it is.
    quarvel::cmds::read_mac(*loader);

    // 3. Start the stub flasher: the same loader now talks to the stub.
    loader->run_stub();

    // 4. Write the file with the write_flash operation itself, given its own options.
    quarvel::cmds::WriteFlashOptions write;
    quarvel::AddrFilename pair;
    pair.address = static_cast<uint32_t>(std::stoul(address, nullptr, 0));
    pair.name = pair.path = file;
    write.files.push_back(pair);
    quarvel::cmds::write_flash(*loader, write);

    // 5. Verify through main(), the whole command path, on the chip already connected.
    //    The stub is running, so main() must not upload it again; the port stays open.
    quarvel::main({"--port", port, "--no-stub", "--after", "no_reset", "verify_flash", address, file}, loader.get());

    quarvel::print("Wrote and verified " + file + " at " + address + " through the library.");
  } catch (const quarvel::FatalError& e) {
    quarvel::print("");
    quarvel::print(std::string("A fatal error occurred: ") + e.what());
    status = 2;
  } catch (const std::exception& e) {
    quarvel::Console::get().error_line(std::string("write_flash_example: ") + e.what());
    status = 1;
  }
  quarvel::Console::get().flush();
  return status;
}
