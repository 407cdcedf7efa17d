// The custom_reset_sequence option: the reader of its text, and running what it
// accepted on the in-memory port (pauses are recorded, not slept).
#include "fuzz_support.hpp"
#include "quarvel/link/reset.hpp"
#include "quarvel/link/transport_memory.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silence_console();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  struct CheckedPauses : Clock {
    time_point now() override { return {}; }
    void sleep_for(seconds d) override {
      if (!(d.count() >= 0)) fuzz::finding("reset", "negative or NaN pause");
    }
  } clock;
  fuzz::expect_handled([&] {
    MemoryTransport port;
    CustomReset reset(port, text, clock);
    if (reset.steps().empty()) fuzz::finding("reset", "accepted a sequence without steps");
    reset();
  });
  return 0;
}
