/*
 * Hands the port lister to the shared-work helper under one key, and forgets its result through
 * that key.
 */
#include "quarvel/link/ports.hpp"
#include "quarvel/util/shared_work.hpp"

namespace quarvel {

namespace {
const std::string LISTING = "serial ports";
}  // namespace

std::shared_ptr<const std::vector<PortInfo>> shared_serial_ports() {
  return shared_result<std::vector<PortInfo>>(LISTING, list_serial_ports);
}

void forget_shared_serial_ports() { forget_shared_result(LISTING); }

}  // namespace quarvel
