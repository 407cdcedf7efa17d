// The SLIP packet reader over the in-memory port: whatever arrives, the reader yields
// packets or fails with its own errors, and a failed reader stays failed. Framing and
// reading back any packet gives the packet again, however the bytes are split up.
#include <memory>

#include "fuzz_support.hpp"
#include "quarvel/link/slip.hpp"
#include "quarvel/link/transport_memory.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silence_console();
  if (size == 0) return 0;
  const size_t chunk = data[0] % 8;  // 0: every read gets what is waiting
  Bytes input(data + 1, data + size);

  // Arbitrary bytes from the port.
  {
    MemoryTransport port;
    port.set_read_chunk(chunk);
    port.feed(input);
    Tracer trace(false);
    SlipReader reader(port, trace);
    bool failed = false;
    for (int i = 0; i < 4096 && !failed; ++i) {
      try {
        reader.next();
      } catch (const SlipStreamEnded&) {
        fuzz::finding("reader", "SlipStreamEnded before the reader had failed");
      } catch (const FatalError&) {
        failed = true;
      }
    }
    if (failed) {
      if (!reader.finished()) fuzz::finding("reader", "failed reader not marked finished");
      try {
        reader.next();
        fuzz::finding("reader", "a failed reader read again");
      } catch (const SlipStreamEnded&) {
      }
    }
  }

  // The crash-message scan on its own.
  fuzz::expect_handled([&] { check_for_crash_message(input); });

  // Round trip of one packet, also with tracing on (hex dumps of every read).
  {
    MemoryTransport port;
    port.set_read_chunk(chunk);
    port.feed(slip_frame(input));
    port.feed(slip_frame(Bytes{}));
    Tracer trace(data[0] & 0x80);
    SlipReader reader(port, trace);
    if (reader.next() != input) fuzz::finding("round trip", "packet changed");
    if (!reader.next().empty()) fuzz::finding("round trip", "empty packet not empty");
  }
  return 0;
}
