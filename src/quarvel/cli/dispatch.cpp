/*
 * Keeps a fixed table that ties each command name to the function that runs it, and looks names up
 * in it. The small builders fill one of the two function slots and leave the other null, so a
 * caller tells a chip command from a file-only one by which pointer is set.
 */
#include "quarvel/cli/dispatch.hpp"

#include <array>

#include "quarvel/cmds/operations.hpp"
#include "quarvel/cmds/transfer_compression.hpp"

namespace quarvel {
namespace {

constexpr CommandOperation dev(std::string_view name, DeviceOperation op) { return {name, op, nullptr}; }
constexpr CommandOperation file(std::string_view name, FileOperation op) { return {name, nullptr, op}; }
// Only write_flash uses this overload; the other entries keep the struct's null prepare.
constexpr CommandOperation dev(std::string_view name, DeviceOperation op, DevicePrepare prepare) {
  return {name, op, nullptr, prepare};
}

const std::array kOperations = {
    dev("load_ram", &cmds::load_ram),
    dev("dump_mem", &cmds::dump_mem),
    dev("read_mem", &cmds::read_mem),
    dev("write_mem", &cmds::write_mem),
    dev("write_flash", &cmds::write_flash, &cmds::prepare_write_flash),
    dev("run", &cmds::run),
    file("image_info", &cmds::image_info),
    file("make_image", &cmds::make_image),
    file("elf2image", &cmds::elf2image),
    dev("read_mac", &cmds::read_mac),
    dev("chip_id", &cmds::chip_id),
    dev("flash_id", &cmds::flash_id),
    dev("read_flash_status", &cmds::read_flash_status),
    dev("write_flash_status", &cmds::write_flash_status),
    dev("read_flash", &cmds::read_flash),
    dev("verify_flash", &cmds::verify_flash),
    dev("erase_flash", &cmds::erase_flash),
    dev("erase_region", &cmds::erase_region),
    file("merge_bin", &cmds::merge_bin),
    dev("get_security_info", &cmds::get_security_info),
    file("version", &cmds::version),
    file("list_ports", &cmds::list_ports),
};

}  // namespace

const CommandOperation* find_operation(std::string_view name) {
  // Iterating by reference matters: the returned pointer aims into the static table, where a loop
  // copy would leave it dangling.
  for (const auto& op : kOperations)
    if (op.name == name) return &op;
  return nullptr;
}

}  // namespace quarvel
