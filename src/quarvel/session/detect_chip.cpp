/*
 * Identifies the connected chip through a generic loader and returns a loader for that chip
 * working on the same port. The chip ID is asked for first; if that request fails, the magic
 * register value decides instead, after a new connect where the link may be out of step. Both ways
 * build the result through take_over and report an unknown chip as a null loader with a reason,
 * which detect_with turns into the final error.
 */
#include "quarvel/session/detect_chip.hpp"

#include "quarvel/targets/catalogue.hpp"
#include "quarvel/targets/factory.hpp"
#include "quarvel/util/printf_format.hpp"

namespace quarvel {

namespace {

// What follows a failed chip ID request. With none the answer of by_chip_id stands, even when it
// is null.
enum class Fallback { none, reconnect, no_reconnect };

// The chosen chip's loader on the generic loader's port. When the generic loader's
// synchronisation found a stub already answering, the loader is put in stub state at
// once: everything said from here on (the probe, the post-connect hook, the chip ID
// check) reaches the stub and must be framed the way the stub answers.
std::unique_ptr<VYNLoader> take_over(const CatalogueEntry& chip, VYNLoader& generic, uint32_t baud, bool trace) {
  auto inst = make_rom_loader(chip, generic.port(), baud, trace, generic.link_context());
  inst->set_events(generic.events());
  // detect_with sets this on the generic loader alone, so it has to be carried over by hand.
  inst->USES_RFC2217 = generic.USES_RFC2217;
  if (generic.sync_stub_detected) inst->switch_to_stub();
  return inst;
}

// An unknown ID is an answer, not a failed request: null goes back with `reason` filled, and the
// magic value is not tried. An exception from here, the post-connect hook's included, is what can
// start the fallback.
std::unique_ptr<VYNLoader> by_chip_id(VYNLoader& generic, uint32_t baud, bool trace, std::string& reason,
                                      const CatalogueEntry*& chosen) {
  const uint32_t chip_id = generic.get_chip_id();
  const CatalogueEntry* chip = find_chip_by_reported_id(chip_id);
  if (!chip) {
    reason = "Unexpected chip ID value " + std::to_string(chip_id) + ".";
    return nullptr;
  }
  auto inst = take_over(*chip, generic, baud, trace);
  try {
    // only the refusal matters: the ROM refuses register reads in Secure Download Mode
    inst->read_reg(VYNLoader::CHIP_DETECT_MAGIC_REG_ADDR);
  } catch (const UnsupportedCommandError&) {
    // Set before the post-connect hook runs, so the hook already sees the mode. The session later
    // tests the same flag before it uploads a stub or reads the flash ID.
    inst->secure_download_mode = true;
  }
  inst->_post_connect();
  chosen = chip;
  return inst;
}

// Needs a working register read, so a chip that refuses it ends here with UnsupportedCommandError,
// which detect_with rewords. The chip ID check comes last, on the new loader and after its
// post-connect hook.
std::unique_ptr<VYNLoader> by_magic_value(VYNLoader& generic, uint32_t baud, bool trace, std::string& reason,
                                          const CatalogueEntry*& chosen) {
  const uint32_t magic = generic.read_reg(VYNLoader::CHIP_DETECT_MAGIC_REG_ADDR);
  const CatalogueEntry* chip = find_chip_by_magic(magic);
  if (!chip) {
    reason = strfmt("Unexpected chip magic value 0x%08x.", magic);
    return nullptr;
  }
  auto inst = take_over(*chip, generic, baud, trace);
  inst->_post_connect();
  inst->check_chip_id();
  chosen = chip;
  return inst;
}

std::unique_ptr<VYNLoader> detect_with(std::unique_ptr<VYNLoader> generic, uint32_t baud, std::string_view connect_mode,
                                       bool trace_enabled, std::optional<int> connect_attempts, EventSink& events) {
  generic->set_events(events);
  // Has to be set before connect, which runs on this loader and would otherwise not know that the
  // port is a remote one.
  if (generic->serial_port().starts_with("rfc2217:")) generic->USES_RFC2217 = true;
  generic->connect(connect_mode, connect_attempts, /*detecting=*/true);

  events.stage("detecting_chip");

  std::unique_ptr<VYNLoader> inst;
  const CatalogueEntry* chosen = nullptr;
  std::string reason;
  Fallback fallback = Fallback::none;
  try {
    inst = by_chip_id(*generic, baud, trace_enabled, reason, chosen);
  } catch (const UnsupportedCommandError&) {
    fallback = Fallback::reconnect;
  } catch (const ReplyFormatError&) {
    // a reply too short for a chip ID still proves the link is in order
    fallback = Fallback::no_reconnect;
  } catch (const FatalError&) {
    fallback = Fallback::reconnect;
  }

  if (fallback != Fallback::none) {
    inst.reset();
    chosen = nullptr;
    reason.clear();
    events.stage("detection_fallback");
    // Covers the reconnect as well as the magic read, so a refused command in either gives the
    // Secure Download Mode message. Other errors pass through unchanged.
    try {
      if (fallback == Fallback::reconnect)
        generic->connect(connect_mode, connect_attempts, /*detecting=*/true, /*warnings=*/false);
      events.stage("detecting_chip");
      inst = by_magic_value(*generic, baud, trace_enabled, reason, chosen);
    } catch (const UnsupportedCommandError&) {
      throw FatalError(
          "Unsupported Command Error received. Probably this means Secure Download Mode is enabled, "
          "autodetection will not work. Need to manually specify the chip.");
    }
  }

  // Reached with null only when a lookup found no chip; `reason` then comes from the lookup that
  // ran last, e.g. "Unexpected chip ID value 99." followed by the general text.
  if (!inst)
    throw FatalError(reason + " Failed to autodetect chip type.\n" +
                     "Probably it is unsupported by this version of quarvel.");

  // `chosen` cannot be null here: both lookups set it just before they return a loader.
  events.stage("chip_detected", {{"chip", chosen->def->CHIP_NAME}});
  // Copied in addition to the stub state, so that code holding only the returned loader can tell
  // that synchronisation met a running stub.
  if (generic->sync_stub_detected) inst->sync_stub_detected = true;
  return inst;
}

}  // namespace

std::unique_ptr<VYNLoader> detect_chip(const std::string& port, uint32_t baud, std::string_view connect_mode,
                                       bool trace_enabled, std::optional<int> connect_attempts, const LinkContext& link,
                                       EventSink& events) {
  return detect_with(std::make_unique<VYNLoader>(port, baud, trace_enabled, link), baud, connect_mode, trace_enabled,
                     connect_attempts, events);
}

std::unique_ptr<VYNLoader> detect_chip(std::shared_ptr<Transport> port, uint32_t baud, std::string_view connect_mode,
                                       bool trace_enabled, std::optional<int> connect_attempts, const LinkContext& link,
                                       EventSink& events) {
  return detect_with(std::make_unique<VYNLoader>(std::move(port), baud, trace_enabled, link), baud, connect_mode,
                     trace_enabled, connect_attempts, events);
}

}  // namespace quarvel
