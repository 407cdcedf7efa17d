/*
 * Hands all callers one stateless sink that drops events, built on first call.
 */
#include "quarvel/util/events.hpp"

namespace quarvel {

namespace {
class NullSink : public EventSink {
 public:
  void emit(const Event&) override {}
};
}  // namespace

EventSink& null_events() {
  static NullSink sink;
  return sink;
}

}  // namespace quarvel
