#include "quarvel/cli/json_stream.hpp"

#include "quarvel/cli/human_printer.hpp"

namespace quarvel {

JsonStream::JsonStream(Writer write) : write_(std::move(write)) {}

JsonStream JsonStream::to_file(FILE* out) {
  return JsonStream([out](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  });
}

JsonStream JsonStream::for_board(Writer write, std::string command, std::string port) {
  JsonStream s(std::move(write));
  s.begun_ = true;
  s.command_ = std::move(command);
  s.port_ = std::move(port);
  return s;
}

void JsonStream::write_line(const EventFields& given) {
  if (finished_) return;
  EventFields tagged;
  if (!port_.empty()) {
    // `port` right after `type`, so that a reader sorting lines by board needs no
    // more than the line's start; a stage's own `port` names the same board.
    tagged = EventFields::object();
    tagged["type"] = given.value("type", EventFields(nullptr));
    tagged["port"] = port_;
    for (const auto& [key, value] : given.items())
      if (key != "type" && key != "port") tagged[key] = value;
  }
  const EventFields& object = port_.empty() ? given : tagged;
  // Text from files and chips may hold bytes that are not UTF-8; they become U+FFFD
  // instead of ending the stream.
  std::string line = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  write_(line);
}

void JsonStream::begin(std::string_view command, const EventFields& port) {
  if (begun_) return;
  begun_ = true;
  command_ = command;
  EventFields o = EventFields::object();
  o["type"] = "begin";
  o["schema"] = JSON_SCHEMA_VERSION;
  o["tool"] = "quarvel";
  o["version"] = QUARVEL_VERSION;
  o["command"] = command_;
  o["port"] = port;
  write_line(o);
}

void JsonStream::emit(const Event& e) {
  EventFields o = EventFields::object();
  switch (e.kind) {
    case EventKind::stage:
      if (e.code == "started") {
        begin(e.fields.value("command", std::string()), e.fields.value("port", EventFields(nullptr)));
        return;
      }
      o["type"] = "stage";
      o["stage"] = e.code;
      break;
    case EventKind::progress:
      o["type"] = "progress";
      break;
    case EventKind::warning:
      o["type"] = "warning";
      o["code"] = e.code;
      o["message"] = event_text(e);
      break;
    case EventKind::result:
      if (e.item) {
        if (!values_.contains(e.code)) values_[e.code] = EventFields::array();
        values_[e.code].push_back(e.fields);
      } else {
        values_[e.code] = e.fields;
      }
      return;
    case EventKind::trace:
      return;  // trace lines are for people reading the protocol: standard error only
  }
  for (const auto& [key, value] : e.fields.items()) o[key] = value;
  write_line(o);
}

EventFields JsonStream::closing_line(std::string_view type) {
  if (!begun_) begin(command_, EventFields(nullptr));
  EventFields o = EventFields::object();
  o["type"] = type;
  o["command"] = command_;
  return o;
}

void JsonStream::write_closing_line(const EventFields& object) {
  write_line(object);
  finished_ = true;
}

void JsonStream::finish_result(int exit_status) {
  EventFields o = closing_line("result");
  o["exit_status"] = exit_status;
  o["values"] = values_;
  write_closing_line(o);
}

void JsonStream::finish_error(std::string_view kind, int exit_status, std::string_view message) {
  EventFields o = closing_line("error");
  o["kind"] = kind;
  o["exit_status"] = exit_status;
  o["message"] = message;
  // What the command had produced before it failed (bytes written, files verified).
  o["values"] = values_;
  write_closing_line(o);
}

void JsonStream::finish_summary(const EventFields& boards, int exit_status) {
  EventFields o = closing_line("summary");
  o["exit_status"] = exit_status;
  o["boards"] = boards;
  write_closing_line(o);
}

}  // namespace quarvel
