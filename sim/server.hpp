#pragma once
// The two ways to reach the virtual chip: a pseudo-terminal, or an RFC 2217
// server on the loopback interface. Both end when their client has gone (after
// a short grace period for the next run to connect) or when no byte has come
// for the idle time.
#include <functional>
#include <string>

#include "config.hpp"
#include "device.hpp"

namespace vynsim {

using Announce = std::function<void(const std::string& port)>;
int serve_pty(const Config& cfg, Device& dev, const Announce& announce);
int serve_rfc2217(const Config& cfg, Device& dev, const Announce& announce);
// Set by signal handlers to end serving.
void request_stop();

}  // namespace vynsim
