#include "quarvel/targets/factory.hpp"

#include "quarvel/targets/vyn5170.hpp"
#include "quarvel/targets/vyn71.hpp"
#include "quarvel/targets/vyn71m1.hpp"
#include "quarvel/targets/vyn71m5.hpp"
#include "quarvel/targets/vyn71m7.hpp"
#include "quarvel/targets/vyn71m7beta.hpp"
#include "quarvel/targets/vyn71m9beta3.hpp"
#include "quarvel/targets/vyn71q7.hpp"
#include "quarvel/targets/vyn71t4.hpp"
#include "quarvel/targets/vyn71t6.hpp"
#include "quarvel/targets/vyn71t6beta2.hpp"
#include "quarvel/targets/vyn71w8.hpp"
#include "quarvel/targets/vyn71w8beta1.hpp"
#include "quarvel/targets/vyn71w8beta2.hpp"

namespace quarvel {

namespace {

template <typename Port>
using Maker = std::unique_ptr<VYNLoader> (*)(Port, uint32_t, bool);

template <typename Rom, typename Port>
std::unique_ptr<VYNLoader> make(Port port, uint32_t baud, bool trace) {
  return std::make_unique<Rom>(port, baud, trace);
}

// Same order as CHIP_DEFS.
template <typename Port>
constexpr std::array<Maker<Port>, CHIP_COUNT> makers{
    make<VYN5170ROM, Port>,      make<VYN71ROM, Port>,   make<VYN71T4ROM, Port>,     make<VYN71T6BETA2ROM, Port>,
    make<VYN71T6ROM, Port>,      make<VYN71M5ROM, Port>, make<VYN71M7BETAROM, Port>, make<VYN71W8BETA1ROM, Port>,
    make<VYN71W8BETA2ROM, Port>, make<VYN71M1ROM, Port>, make<VYN71M7ROM, Port>,     make<VYN71M9BETA3ROM, Port>,
    make<VYN71W8ROM, Port>,      make<VYN71Q7ROM, Port>,
};

template <typename Rom>
bool is_a(const VYNLoader& l) {
  return dynamic_cast<const Rom*>(&l) != nullptr;
}

constexpr std::array<bool (*)(const VYNLoader&), CHIP_COUNT> class_tests{
    is_a<VYN5170ROM>, is_a<VYN71ROM>,        is_a<VYN71T4ROM>,      is_a<VYN71T6BETA2ROM>, is_a<VYN71T6ROM>,
    is_a<VYN71M5ROM>, is_a<VYN71M7BETAROM>,  is_a<VYN71W8BETA1ROM>, is_a<VYN71W8BETA2ROM>, is_a<VYN71M1ROM>,
    is_a<VYN71M7ROM>, is_a<VYN71M9BETA3ROM>, is_a<VYN71W8ROM>,      is_a<VYN71Q7ROM>,
};

std::size_t index_of(const CatalogueEntry& chip) { return static_cast<std::size_t>(&chip - CHIP_DEFS.data()); }

}  // namespace

std::unique_ptr<VYNLoader> make_rom_loader(const CatalogueEntry& chip, const std::string& port, uint32_t baud,
                                           bool trace_enabled) {
  return makers<const std::string&>[index_of(chip)](port, baud, trace_enabled);
}

std::unique_ptr<VYNLoader> make_rom_loader(const CatalogueEntry& chip, std::shared_ptr<Transport> port, uint32_t baud,
                                           bool trace_enabled) {
  return makers<std::shared_ptr<Transport>>[index_of(chip)](std::move(port), baud, trace_enabled);
}

std::unique_ptr<VYNLoader> make_rom_loader(std::string_view normalized, const std::string& port, uint32_t baud,
                                           bool trace_enabled) {
  const CatalogueEntry* e = find_chip_entry(normalized);
  return e ? make_rom_loader(*e, port, baud, trace_enabled) : nullptr;
}

std::unique_ptr<VYNLoader> make_rom_loader(std::string_view normalized, std::shared_ptr<Transport> port, uint32_t baud,
                                           bool trace_enabled) {
  const CatalogueEntry* e = find_chip_entry(normalized);
  return e ? make_rom_loader(*e, std::move(port), baud, trace_enabled) : nullptr;
}

bool is_of_rom_class(const CatalogueEntry& chip, const VYNLoader& loader) {
  return class_tests[index_of(chip)](loader);
}

}  // namespace quarvel
