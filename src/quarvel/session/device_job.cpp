/*
 * Runs one command between the preparation of a connected session and its end. The order matters:
 * whether a stub runs decides how the flash is attached, and the flash must be attached before it
 * is checked or sized. Nothing is caught here, so a step that throws skips all later ones, the
 * after-action included.
 */
#include "quarvel/session/device_job.hpp"

#include "quarvel/loader/loader.hpp"

namespace quarvel {

void run_device_job(Session& session, const DeviceJob& job, uint32_t connected_baud,
                    const std::function<void(VYNLoader&, const DeviceState&)>& op) {
  // What the job decides on the way is state handed to the command, not a change of its
  // options.
  DeviceState state;
  state.without_stub = job.no_stub;
  if (!state.without_stub) {
    const StubStart stub = session.start_stub();
    if (stub == StubStart::not_in_sdm || stub == StubStart::disabled) state.without_stub = true;
  }
  VYNLoader& loader = session.loader();

  if (job.override_vddsdio) loader.override_vddsdio(*job.override_vddsdio);

  session.change_baud(job.baud, connected_baud);

  session.attach_flash(job.spi_connection, state.without_stub);
  session.check_flash(job.spi_connection.has_value());

  if (job.configure_flash_size) {
    const std::optional<std::string> size = session.set_flash_size(job.flash_size);
    if (job.flash_size == "detect" && size) state.flash_size = *size;
  }

  if (const auto& range = job.flash_range) {
    // With address 0x1000 on a flash of 0x400000 bytes the size becomes 0x3FF000, and the end
    // checked below is 0x400000.
    if (!range->size) state.size = static_cast<int64_t>(session.size_to_end(range->address));
    session.check_stub_range(range->address + (state.size ? *state.size : *range->size));
  }

  op(loader, state);

  if (job.leave_running) {
    session.events().stage("exiting_immediately");
  } else {
    session.leave(job.after);
  }
}

}  // namespace quarvel
