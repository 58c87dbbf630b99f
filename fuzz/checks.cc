#include "fuzz/checks.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/names.h"
#include "bridge/presence_value.h"
#include "bridge/wire.h"
#include "live/blocks.h"
#include "live/schedule_pulse.h"
#include "live/stream_json.h"
#include "store/error.h"
#include "store/frame.h"
#include "store/hook_payload.h"
#include "store/ids.h"
#include "store/message.h"
#include "store/poll_format.h"
#include "store/record.h"
#include "store/session.h"
#include "text/controls.h"
#include "text/utf8.h"

namespace pelk::fuzz {

namespace {

namespace fs = std::filesystem;

// A value as it can be shown in a report: JSON-quoted ASCII, bytes that are no UTF-8 replaced
// (the input itself is in the fuzzer's artifact).
std::string shown(std::string_view bytes) {
  return nlohmann::json(std::string(bytes.substr(0, 200)))
             .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
         (bytes.size() > 200 ? "..." : "");
}

void require(bool holds, const std::string& what) {
  if (!holds) throw Violation(what);
}

// Whether a name can stand as one path component below a directory and in a command line
// shown to a person, judged with the file system's own path rules rather than the id alphabet.
bool path_safe(std::string_view name) {
  if (name.empty() || name.size() > kMaxIdLength || name == "." || name == "..") return false;
  if (name.front() == '.' || name.front() == '-') return false;  // hidden files, options
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;  // controls, blanks, line breaks, non-ASCII
    if (std::string_view("/\\'\"`$&|;<>*?()[]{}~!#%").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  const fs::path base = "/state/pelkery";
  const fs::path joined = (base / std::string(name)).lexically_normal();
  return joined.parent_path() == base && joined.filename() == std::string(name);
}

// An error meant for a person: one line of printable text.
bool one_printable_line(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f;
  });
}

void check_record(std::string_view text) {
  std::optional<Record> parsed;
  try {
    parsed = Record::parse(text);
  } catch (const Error& e) {
    require(e.exit() == Exit::Failure, "a bad record is not a plain failure");
    require(one_printable_line(e.what()), "the record error is not one printable line: " + shown(e.what()));
    return;
  }
  const Record& record = *parsed;
  const std::string dumped = record.dump();
  require(dumped.find('\n') == std::string::npos, "a record dumps to more than one line");
  Record again;
  try {
    again = Record::parse(dumped);
  } catch (const Error& e) {
    throw Violation("a dumped record does not parse again (" + std::string(e.what()) + "): " + shown(dumped));
  }
  require(again.json() == record.json(), "a dumped record parses to other values: " + shown(dumped));
  require(again.dump() == dumped, "dumping a record twice gives two texts");
  require(again.pelk_id() == record.pelk_id() && again.pid() == record.pid() && again.mode() == record.mode() &&
              again.started() == record.started() && again.session_id() == record.session_id() &&
              again.state() == record.state(),
          "a dumped record reads back other fields");

  // What stop does to a record: one key changes, the others are kept.
  Record stopped = record;
  stopped.set("state", "stopped");
  Record reread = Record::parse(stopped.dump());
  require(reread.state() == "stopped" && reread.pid() == record.pid() && reread.pelk_id() == record.pelk_id() &&
              reread.json().size() == record.json().size() + (record.json().contains("state") ? 0 : 1),
          "rewriting the state of a record changes more than the state");
}

void check_hook_payload(std::string_view text) {
  HookPayload payload;
  try {
    payload = parse_hook_payload(text);
  } catch (const Error& e) {
    require(e.exit() == Exit::Usage, "a bad hook payload is not a usage error");
    require(one_printable_line(e.what()), "the payload error is not one printable line: " + shown(e.what()));
    return;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    require(!payload.session_id && !payload.agent_id, "an empty payload named ids");
    return;
  }
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  require(!json.is_discarded() && json.is_object(), "a payload that is not a JSON object was accepted");
  if (payload.session_id) {
    require(path_safe(*payload.session_id),
            "payload session_id accepted but not path-safe: " + shown(*payload.session_id));
  }
  // The text fields come back exactly as the payload has them; only an empty agent id is none.
  for (const auto& [key, value] : {std::pair{"session_id", payload.session_id}, std::pair{"agent_id", payload.agent_id},
                                   std::pair{"source", payload.source}, std::pair{"reason", payload.reason}}) {
    if (value) {
      require(json[key] == *value, std::string("payload ") + key + " is not the payload's value");
      require(value->size() <= kMaxPayloadText, std::string("payload ") + key + " longer than the limit was accepted");
    } else {
      require(!json.contains(key) || json[key].is_null() || (std::string_view(key) == "agent_id" && json[key] == ""),
              std::string("payload ") + key + " was dropped");
    }
  }
}

void check_session_file(std::string_view text) {
  std::string id;
  try {
    id = parse_session_text(text);
  } catch (const Error& e) {
    require(e.exit() == Exit::Failure, "a bad session file is not a plain failure");
    return;
  }
  require(path_safe(id), "a session file's perch id accepted but not path-safe: " + shown(id));
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  require(json.is_object() && json.value("pelk_id", std::string()) == id, "the perch id is not the file's pelk_id");
  require(parse_session_text(session_file_text(id)) == id, "a written session file reads back another id");
}

void check_message(std::string_view bytes) {
  std::optional<Message> parsed;
  try {
    parsed = parse_message(bytes);
  } catch (const Error& e) {
    require(e.exit() == Exit::Failure, "a bad message is not a plain failure");
    return;
  }
  const Message& message = *parsed;
  // A sender is a perch id, or "<perch>@<machine>" of two parts that are each as safe as one.
  const std::string_view from = message.header.from;
  const std::size_t at = from.find('@');
  require(
      at == std::string_view::npos ? path_safe(from) : path_safe(from.substr(0, at)) && path_safe(from.substr(at + 1)),
      "a sender accepted but not path-safe: " + shown(message.header.from));
  require(message.body == bytes.substr(bytes.find('\n') + 1), "the body is not the bytes after the header line");

  const std::string header = encode_header(message.header);
  require(header.find('\n') == header.size() - 1, "an encoded header is not one line: " + shown(header));
  Message again = parse_message(header + message.body);
  require(again.header.from == message.header.from && again.header.sent == message.header.sent &&
              again.header.by == message.header.by && again.body == message.body,
          "a re-encoded message reads back other values");

  // What a reader is shown: its frame, then only lines behind the mark, and no terminal control.
  const std::string framed = framed_message("id", message, false);
  require(framed.starts_with("--- pelk message | from: " + message.header.from + " | "),
          "a framed message does not begin with its frame: " + shown(framed));
  for (std::size_t line = framed.find('\n') + 1; line < framed.size(); line = framed.find('\n', line) + 1) {
    require(framed.compare(line, kBodyMark.size(), kBodyMark) == 0,
            "a line of a framed body without its mark: " + shown(framed.substr(line)));
  }
  require(framed.back() == '\n' && text::visible_text(framed) == framed,
          "a framed message with a terminal control or an open line: " + shown(framed));

  // What poll writes: exactly one line naming the sender, then the body whole.
  const std::string prefix = "__REPLY_TO__:" + message.header.from + "\n";
  const std::string out = poll_output(message);
  bool ends_in_line_feed = !message.body.empty() && message.body.back() == '\n';
  require(out.size() == prefix.size() + message.body.size() + (ends_in_line_feed ? 0 : 1) &&
              out.compare(0, prefix.size(), prefix) == 0 &&
              out.compare(prefix.size(), message.body.size(), message.body) == 0 && out.back() == '\n',
          "poll output is not the sender line followed by the whole body");
}

void check_ids(std::string_view id) {
  const bool valid = is_valid_id(id);
  try {
    validate_id(id, "perch id");
    require(valid, "validate_id accepted what is_valid_id refuses: " + shown(id));
  } catch (const Error& e) {
    require(!valid, "validate_id refused a valid id: " + shown(id));
    require(e.exit() == Exit::Usage, "an invalid id is not a usage error");
    std::string_view what = e.what();
    // The id is shown escaped and cut short, so the line stays short whatever the id.
    require(one_printable_line(what) && what.size() < 250,
            "the id error is not one short printable line: " + shown(what));
  }
  if (valid) require(path_safe(id), "an id accepted but not path-safe: " + shown(id));

  if (auto worker = parse_worker_name(id)) {
    require(!worker->parent.empty() && !worker->number.empty(), "a worker name with an empty part: " + shown(id));
    require(std::all_of(worker->number.begin(), worker->number.end(), [](char c) { return c >= '0' && c <= '9'; }),
            "a worker number that is not digits: " + shown(id));
    require(worker->parent + "-w" + worker->number == id, "a worker name does not split into its parts: " + shown(id));
    if (valid) require(is_valid_id(worker->parent), "a valid worker names an invalid parent: " + shown(id));
  }

  // How new workers are named: "<parent>-w<N>" must read back as that parent and number.
  if (valid) {
    const std::string number = std::to_string(id.size() * 7919 + 1);
    const std::string worker = std::string(id) + "-w" + number;
    auto parsed = parse_worker_name(worker);
    require(parsed && parsed->parent == id && parsed->number == number,
            "a new worker's name reads back wrong: " + shown(worker));
    require(is_valid_id(worker) == (worker.size() <= kMaxIdLength), "a new worker's name is refused: " + shown(worker));
  }
}

// UTF-8 validity judged by decoding code points, independently of the decoder under test.
bool reference_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2, cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void check_utf8(std::string_view bytes) {
  const bool valid = reference_valid_utf8(bytes);
  require(text::is_valid_utf8(bytes) == valid, "is_valid_utf8 disagrees with decoding: " + shown(bytes));
  // The valid prefix is the longest one, and what follows it starts with an invalid sequence.
  const std::size_t prefix = text::valid_utf8_prefix(bytes);
  require(reference_valid_utf8(bytes.substr(0, prefix)), "valid_utf8_prefix covers invalid bytes: " + shown(bytes));
  if (prefix < bytes.size()) {
    const text::Utf8Sequence bad = text::next_utf8_sequence(bytes.substr(prefix));
    require(!bad.valid && bad.length >= 1 && bad.length <= 3 && prefix + bad.length <= bytes.size(),
            "valid_utf8_prefix stops before a valid sequence: " + shown(bytes));
  }
  const std::string text = text::lossy_utf8(bytes);
  require(reference_valid_utf8(text), "lossy_utf8 gave invalid UTF-8 for " + shown(bytes));
  require((text == bytes) == valid,
          valid ? "lossy_utf8 changed valid input " + shown(bytes) : "lossy_utf8 kept invalid input " + shown(bytes));
  require(text::lossy_utf8(text) == text, "lossy_utf8 is not idempotent on " + shown(bytes));
  // A replacement (three bytes) stands for one to three invalid bytes.
  require(text.size() >= bytes.size() && text.size() <= 3 * bytes.size(),
          "lossy_utf8 output size is off for " + shown(bytes));
  // Decoding does not depend on where a stream was split, at a character boundary.
  std::size_t cut = bytes.size() / 2;
  while (cut > 0 && cut < bytes.size() && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  if (reference_valid_utf8(bytes.substr(0, cut))) {
    require(text::lossy_utf8(bytes.substr(0, cut)) + text::lossy_utf8(bytes.substr(cut)) == text,
            "lossy_utf8 depends on a split after valid text: " + shown(bytes));
  }
}

// What a Psyche's turn sends: each block delivered is whole and alone; wrapped in its markers
// again it reads back the same; a kind either delivers or says why it does not.
void check_turn_blocks(std::string_view bytes) {
  const live::TurnBlocks blocks = live::parse_blocks(bytes);
  for (live::BlockKind kind : live::kBlockKinds) {
    const std::string marker = live::block_marker(kind);
    const std::string closing = "[/" + marker.substr(1);
    const std::optional<std::string>& text = blocks.of(kind);
    const bool dropped = std::any_of(blocks.dropped.begin(), blocks.dropped.end(),
                                     [&](const std::string& line) { return line.starts_with(marker + " dropped: "); });
    require(!(text && dropped), marker + " both delivered and dropped for " + shown(bytes));
    if (!text) continue;
    require(text->find_first_not_of(" \t\r\n") != std::string::npos,
            "an empty " + marker + " is delivered: " + shown(bytes));
    require(text->ends_with('\n'), "a delivered " + marker + " does not end its last line: " + shown(bytes));
    for (std::size_t at = 0; at < text->size();) {
      const std::size_t end = text->find('\n', at);
      std::string_view line = std::string_view(*text).substr(at, end - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      for (live::BlockKind other : live::kBlockKinds) {
        const std::string m = live::block_marker(other);
        require(line != m && line != "[/" + m.substr(1),
                "a delivered " + marker + " holds a marker line: " + shown(bytes));
      }
      at = end + 1;
    }
    require(live::parse_blocks(marker + "\n" + *text + closing + "\n").of(kind) == text,
            "a delivered " + marker + " does not read back the same: " + shown(bytes));
  }
}

// A line of the agent host's output: never a failure, garbage for what is no JSON object, a
// result always with a text; and any text goes back into a user turn and out again unchanged.
void check_host_event(std::string_view bytes) {
  const live::HostEvent event = live::parse_host_event(bytes);
  const nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  require((event.kind == live::HostEvent::Kind::Garbage) == (j.is_discarded() || !j.is_object()),
          "a line is taken for garbage or not wrongly: " + shown(bytes));
  if (event.kind == live::HostEvent::Kind::Result) require(event.text.has_value(), "a result without a text");
  const std::string text = text::lossy_utf8(bytes);
  const std::string line = live::user_turn_line(text);
  require(line.ends_with('\n') && line.find('\n') == line.size() - 1, "a user turn is not one line: " + shown(bytes));
  require(nlohmann::json::parse(line)["message"]["content"] == text,
          "a user turn does not carry its text: " + shown(bytes));
}

// A Self's [SCHEDULE_PULSE]: a timer only within its bounds, else a reason; a note of one line.
void check_schedule_pulse(std::string_view bytes) {
  const std::optional<live::PulseRequest> request = live::parse_schedule_pulse(bytes);
  require(request.has_value() == bytes.starts_with(live::kScheduleMarker),
          "a request is taken or missed: " + shown(bytes));
  if (!request) return;
  require(request->in_seconds.has_value() != request->problem.has_value(),
          "a request with both a time and a problem, or neither");
  if (request->in_seconds) {
    require(*request->in_seconds >= 0 && *request->in_seconds <= live::kMaxPulseDelaySeconds,
            "a timer out of bounds for " + shown(bytes));
  }
  require(text::is_valid_utf8(request->note), "a note that is no UTF-8 for " + shown(bytes));
  require(request->note.find('\n') == std::string::npos, "a note of more than one line for " + shown(bytes));
  require(request->note.size() <= live::kMaxPulseNote + 3, "a note longer than allowed for " + shown(bytes));
}

// A message from the network as bytes: the subject on the first line, "Key: value" header lines
// up to an empty line, then the data. What the receiving bridge of machine "b" accepts is safe
// to write: perches that stay one path component, ids of the subject's sending machine, the
// sender's machine the subject's.
void check_bridge_message(std::string_view bytes) {
  bridge::WireMessage wire;
  std::size_t end = bytes.find('\n');
  wire.subject = std::string(bytes.substr(0, end));
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = bytes.find('\n', start);
    const std::string_view line = bytes.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.empty()) {
      if (end != std::string_view::npos) wire.data = std::string(bytes.substr(end + 1));
      break;
    }
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    wire.headers[std::string(line.substr(0, colon))].emplace_back(line.substr(colon + 2));
  }
  // The subject that acknowledges a message comes from the network too.
  if (const std::optional<bridge::Handout> handout = bridge::parse_ack_subject(wire.subject)) {
    require(!handout->stream.empty() && !handout->consumer.empty(), "an acknowledgement subject without its names");
  }
  const auto read = bridge::read_message(wire, "b", 1024);
  if (const auto* refusal = std::get_if<bridge::Refusal>(&read)) {
    require(one_printable_line(refusal->why), "a refusal is not one printable line: " + shown(refusal->why));
    return;
  }
  const bridge::InboundMessage& message = std::get<bridge::InboundMessage>(read);
  const std::optional<bridge::SubjectMachines> subject = bridge::parse_message_subject(wire.subject);
  require(subject && subject->to == "b",
          "a message accepted on a subject not for this machine: " + shown(wire.subject));
  require(path_safe(message.to), "an accepted target is not path-safe: " + shown(message.to));
  require(path_safe(message.from.perch), "an accepted sender is not path-safe: " + shown(message.from.perch));
  require(message.from.machine == subject->from, "the sender's machine is not the subject's: " + shown(wire.subject));
  require(message.id.starts_with(subject->from + ".") &&
              bridge::is_outbound_id(std::string_view(message.id).substr(subject->from.size() + 1)),
          "an accepted id is not one of the sending machine: " + shown(message.id));
  require(path_safe(message.id), "an accepted id is not path-safe: " + shown(message.id));
  require(bridge::is_rfc3339_utc(message.sent), "an accepted time is not RFC 3339: " + shown(message.sent));
  require(message.body == wire.data && message.body.size() <= 1024, "the accepted body is not the data");
}

// A presence value: the key on the first line, the value after it. What is accepted names the
// key's machine and perches that stay one path component, and reads back the same once written.
void check_presence(std::string_view bytes) {
  const std::size_t end = bytes.find('\n');
  const std::string_view key = bytes.substr(0, end);
  const std::string_view value = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
  const std::optional<bridge::RemoteMachine> machine = bridge::parse_presence(key, value);
  if (!machine) return;
  require(machine->machine == key && path_safe(machine->machine), "presence accepted for another key: " + shown(key));
  for (const bridge::RemotePerch& perch : machine->perches) {
    require(path_safe(perch.id), "a present perch is not path-safe: " + shown(perch.id));
    require(perch.state == "listening" || perch.state == "alive" || perch.state == "offline",
            "a present perch has an unknown state: " + shown(perch.state));
  }
  require(bridge::parse_presence(key, bridge::encode_presence(*machine)) == machine,
          "a presence value written again reads back other values");
}

constexpr Target kTargets[] = {
    {"record", check_record},
    {"hook_payload", check_hook_payload},
    {"session_file", check_session_file},
    {"message", check_message},
    {"ids", check_ids},
    {"utf8", check_utf8},
    {"turn_blocks", check_turn_blocks},
    {"host_event", check_host_event},
    {"schedule_pulse", check_schedule_pulse},
    {"bridge_message", check_bridge_message},
    {"presence", check_presence},
};

}  // namespace

std::span<const Target> targets() { return kTargets; }

const Target& target(std::string_view name) {
  for (const Target& t : kTargets) {
    if (name == t.name) return t;
  }
  throw std::invalid_argument("no fuzz target '" + std::string(name) + "'");
}

}  // namespace pelk::fuzz
