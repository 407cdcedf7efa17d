// Reply handling of the loader: a chip's loader in ROM or in stub state on the
// in-memory port, whose input is whatever the fuzzer makes up. Every operation must
// end with a result or one of the link's errors, never by reading past a reply,
// trusting a length field or allocating what a reply asks for.
#include <memory>

#include "fuzz_support.hpp"
#include "quarvel/link/reset.hpp"
#include "quarvel/link/transport_memory.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/targets/catalogue.hpp"
#include "quarvel/targets/factory.hpp"

using namespace quarvel;

namespace {

void run_op(VYNLoader& l, uint8_t op, uint32_t arg) {
  switch (op % 24) {
    case 0:
      l.read_reg(0x3FF5A004);
      break;
    case 1:
      l.write_reg(0x3FF5A004, arg, 0xFFFFFFFF, 0, arg & 0xFF);
      break;
    case 2:
      l.sync();
      break;
    case 3:
      l.get_security_info();
      break;
    case 4:
      l.get_chip_id();
      break;
    case 5:
      l.flash_md5sum(0, arg % 0x400000);
      break;
    case 6:
      l.read_flash(arg % 0x1000 * 4, arg % 0x3001);
      break;
    case 7: {
      l.flash_begin(0x2000, 0x10000);
      l.flash_block(Bytes(0x400, 0xA5), 0);
      l.flash_finish(false);
      break;
    }
    case 8: {
      l.flash_defl_begin(0x2000, 0x100, 0x10000);
      l.flash_defl_block(Bytes(0x100, 0x5A), 0);
      l.flash_defl_finish(false);
      break;
    }
    case 9:
      l.get_chip_description();
      l.get_chip_features();
      break;
    case 10:
      l.read_mac();
      break;
    case 11:
      l.flash_id();
      l.read_status(3);
      break;
    case 12: {
      l.mem_begin(0x100, 1, 0x100, 0x3FFB0000);
      l.mem_block(Bytes(0x100, 0x11), 0);
      l.mem_finish(0);
      break;
    }
    case 13:
      l.erase_region(0x1000 * (arg % 16), 0x1000);
      break;
    case 14:
      l.run_stub();
      break;
    case 15:
      l.connect("no_reset", 1);
      break;
    case 16:
      l.run_spiflash_command(0x9F, {}, 24);
      break;
    case 17:
      l.get_crystal_freq();
      break;
    case 18:
      l.flash_spi_attach(arg & 1);
      l.flash_set_parameters(0x400000);
      break;
    case 19:
      l.get_flash_encryption_enabled();
      l.get_secure_boot_enabled();
      l.get_flash_crypt_config();
      break;
    case 20:
      l.check_chip_id();
      l.get_uart_no();
      break;
    case 21:
      l.change_baud(460800);
      break;
    case 22:
      l.soft_reset(arg & 1);
      break;
    case 23:
      l.write_status(arg, 2 + (arg & 1), arg & 2);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silence_console();
  if (size < 6) return 0;
  const CatalogueEntry& chip = CHIP_DEFS[data[0] % CHIP_COUNT];
  const bool stub = data[1] & 1;
  const uint8_t ops[2] = {static_cast<uint8_t>(data[1] >> 1), data[2]};
  const uint32_t arg = uint32_t{data[3]} | uint32_t{data[4]} << 8;
  const size_t chunk = data[5] % 4;

  auto port = std::make_shared<MemoryTransport>();
  port->set_read_chunk(chunk);
  std::unique_ptr<VYNLoader> loader;
  fuzz::expect_handled([&] {
    loader = make_rom_loader(chip, port, VYNLoader::VYN_ROM_BAUD, false, fuzz::quick_link());
    if (stub) loader->switch_to_stub();
  });
  VYNLoader* l = loader.get();
  if (!l) return 0;
  port->feed(Bytes(data + 6, data + size));
  for (uint8_t op : ops) {
    fuzz::expect_handled([&] { run_op(*l, op, arg); });
    // A failed operation leaves the loader usable once its input is flushed.
    fuzz::expect_handled([&] { l->flush_input(); });
  }
  return 0;
}
