// What the core tells the world while it works. The protocol, the chips, the image code
// and the commands never print: they hand typed events to the sink they were given, and
// whoever drives them decides what a user sees (cli/ renders the familiar texts or a
// JSON stream; a program linking the library may show its own progress bar).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel {

// The values an event carries: a JSON object whose members keep their insertion order
// (numbers stay numbers, flags booleans, lists and records nest). Never preformatted text.
using EventFields = nlohmann::ordered_json;

enum class EventKind {
  stage,     // a step began or ended ("connecting", "stub_running", "flash_erased")
  progress,  // bytes done of total for one operation
  warning,   // something the user should know; the run goes on
  result,    // values the command produced (chip identity, MAC, digests, bytes written)
  trace,     // a protocol trace line (--trace)
};

struct Event {
  EventKind kind = EventKind::stage;
  // Stable name of what happened; consumers switch on it. New codes may appear, codes
  // never change meaning.
  std::string code;
  EventFields fields = EventFields::object();
  // A result that comes once per file or region (written, verified): consumers collect
  // them in a list instead of keeping the last.
  bool item = false;
};

// Receives events in the order they happen. Implementations must not throw into the
// protocol for ordinary output trouble.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const Event& event) = 0;

  void stage(std::string_view code, EventFields fields = EventFields::object()) {
    emit_kind(EventKind::stage, code, std::move(fields));
  }
  void warning(std::string_view code, EventFields fields = EventFields::object()) {
    emit_kind(EventKind::warning, code, std::move(fields));
  }
  void result(std::string_view code, EventFields fields = EventFields::object()) {
    emit_kind(EventKind::result, code, std::move(fields));
  }
  void result_item(std::string_view code, EventFields fields) {
    emit_kind(EventKind::result, code, std::move(fields), true);
  }
  // `operation` names the loop ("write", "read", "dump"); `address` is where the
  // operation started, `done` and `total` count bytes. `extra` adds loop-specific values.
  void progress(std::string_view operation, uint64_t address, uint64_t done, uint64_t total,
                EventFields extra = EventFields::object()) {
    // Comes once a block: the members are placed in one allocation, without a search for
    // a key that cannot be there yet, and the extra values are moved, not copied.
    Event e;
    e.kind = EventKind::progress;
    e.code = "progress";
    EventFields::object_t& f = e.fields.get_ref<EventFields::object_t&>();
    f.reserve(4 + extra.size());
    f.emplace_back("operation", operation);
    f.emplace_back("address", address);
    f.emplace_back("done", done);
    f.emplace_back("total", total);
    for (auto& [k, v] : extra.items()) e.fields[k] = std::move(v);
    emit(e);
  }
  void trace(std::string_view text) { emit_kind(EventKind::trace, "trace", EventFields{{"text", text}}); }

 private:
  void emit_kind(EventKind kind, std::string_view code, EventFields fields, bool item = false) {
    Event e;
    e.kind = kind;
    e.code = code;
    e.fields = std::move(fields);
    e.item = item;
    emit(e);
  }
};

// Drops everything: what a loader or command reports to when nobody listens.
EventSink& null_events();

// Keeps every event; for tests and for programs that look at a run afterwards.
class EventLog : public EventSink {
 public:
  void emit(const Event& event) override { events.push_back(event); }
  // The first event with `code`, or nullptr.
  const Event* find(std::string_view code) const {
    for (const Event& e : events)
      if (e.code == code) return &e;
    return nullptr;
  }
  std::vector<Event> events;
};

// Sends each event on to two sinks (a printer and a log, or two printers).
class EventTee : public EventSink {
 public:
  EventTee(EventSink& a, EventSink& b) : a_(a), b_(b) {}
  void emit(const Event& event) override {
    a_.emit(event);
    b_.emit(event);
  }

 private:
  EventSink& a_;
  EventSink& b_;
};

}  // namespace quarvel
