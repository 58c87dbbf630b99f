#include "bridge/wire.h"

#include "bridge/names.h"
#include "store/ids.h"

namespace pelk::bridge {

namespace {

bool all_of(std::string_view text, bool (*accept)(char)) {
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// A header's value shown in a refusal: short and printable.
std::string shown(std::string_view value) {
  std::string out;
  for (char c : value.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (value.size() > 64) out += "...";
  return out;
}

}  // namespace

bool is_outbound_id(std::string_view text) {
  std::size_t first = text.find('.');
  std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view arrival = text.substr(0, first);
  std::string_view pid = text.substr(first + 1, second - first - 1);
  std::string_view random = text.substr(second + 1);
  return arrival.size() == 20 && all_of(arrival, is_digit) && !pid.empty() && pid.size() <= 10 &&
         all_of(pid, is_digit) && random.size() == 8 && all_of(random, is_hex);
}

bool is_rfc3339_utc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == 'd' ? !is_digit(text[i]) : text[i] != kForm[i]) return false;
  }
  return true;
}

WireMessage write_message(const OutboundMessage& outbound, std::string_view machine) {
  WireMessage message;
  message.subject = message_subject(*outbound.header.to.machine, machine);
  auto set = [&message](std::string_view key, std::string value) {
    message.headers[std::string(key)] = {std::move(value)};
  };
  set(kIdHeader, std::string(machine) + "." + outbound_id(outbound.name));
  set(kVersionHeader, std::string(kWireVersion));
  set(kFromHeader, Address{outbound.header.from, std::string(machine)}.text());
  set(kToHeader, outbound.header.to.text());
  set(kSentHeader, outbound.header.sent);
  if (outbound.deferred) set(kDeferredHeader, "1");
  message.data = outbound.body;
  return message;
}

std::variant<InboundMessage, Refusal> read_message(const WireMessage& message, std::string_view machine,
                                                   std::int64_t max_bytes) {
  std::optional<SubjectMachines> subject = parse_message_subject(message.subject);
  if (!subject) return Refusal{"subject '" + shown(message.subject) + "' is no pelk message subject"};
  if (subject->to != machine)
    return Refusal{"subject " + message.subject + " is for machine '" + subject->to + "', not this one"};
  if (message.data.size() > static_cast<std::uint64_t>(max_bytes)) {
    return Refusal{"body of " + std::to_string(message.data.size()) + " bytes is larger than the limit of " +
                   std::to_string(max_bytes)};
  }
  // Each header the message must carry once; a missing or repeated one is refused by name.
  std::string refusal;
  auto one = [&](std::string_view key, bool required = true) -> std::optional<std::string> {
    auto it = message.headers.find(key);
    if (it == message.headers.end() || it->second.empty()) {
      if (required && refusal.empty()) refusal = "header " + std::string(key) + " is missing";
      return std::nullopt;
    }
    if (it->second.size() > 1) {
      if (refusal.empty())
        refusal = "header " + std::string(key) + " is given " + std::to_string(it->second.size()) + " times";
      return std::nullopt;
    }
    return it->second.front();
  };
  std::optional<std::string> version = one(kVersionHeader), from = one(kFromHeader), to = one(kToHeader),
                             sent = one(kSentHeader), deferred = one(kDeferredHeader, false);
  // An older bridge's message has its id as Nats-Msg-Id only.
  std::optional<std::string> id = one(kIdHeader, false), old_id = one(kMsgIdHeader, false);
  if (refusal.empty() && !id && !old_id) refusal = "header " + std::string(kIdHeader) + " is missing";
  if (!refusal.empty()) return Refusal{refusal};
  if (id && old_id && *id != *old_id) {
    return Refusal{"Pelk-Id '" + shown(*id) + "' and Nats-Msg-Id '" + shown(*old_id) + "' differ"};
  }
  if (!id) id = old_id;

  if (*version != kWireVersion)
    return Refusal{"Pelk-Version '" + shown(*version) + "' is not one this bridge reads (1)"};
  std::optional<Address> sender = parse_address(*from);
  if (!sender || !sender->remote()) return Refusal{"Pelk-From '" + shown(*from) + "' is no <perch>@<machine>"};
  if (*sender->machine != subject->from) {
    return Refusal{"Pelk-From names machine '" + *sender->machine + "' but the subject machine '" + subject->from +
                   "'"};
  }
  std::optional<Address> target = parse_address(*to);
  if (!target || !target->remote()) return Refusal{"Pelk-To '" + shown(*to) + "' is no <perch>@<machine>"};
  if (*target->machine != machine) return Refusal{"Pelk-To names machine '" + *target->machine + "', not this one"};
  const std::string id_prefix = subject->from + ".";
  if (!id->starts_with(id_prefix) || !is_outbound_id(std::string_view(*id).substr(id_prefix.size()))) {
    return Refusal{"Pelk-Id '" + shown(*id) + "' is no <machine>.<message id> of machine '" + subject->from + "'"};
  }
  if (!is_rfc3339_utc(*sent)) return Refusal{"Pelk-Sent '" + shown(*sent) + "' is no RFC 3339 UTC time"};
  if (deferred && *deferred != "1") return Refusal{"Pelk-Deferred '" + shown(*deferred) + "' is not 1"};

  return InboundMessage{*id, std::move(*sender), std::move(target->perch), *sent, deferred.has_value(), message.data};
}

}  // namespace pelk::bridge
