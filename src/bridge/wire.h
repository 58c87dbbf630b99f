// A pelk message on the network: the body's bytes as the data, everything else in headers
// (names in names.h):
//
//   Pelk-Id        <from machine>.<id in its outbox>, the message's id (Nats-Msg-Id from an
//                  older bridge)
//   Pelk-Version   1
//   Pelk-From      <perch>@<from machine>
//   Pelk-To        <perch>@<to machine>
//   Pelk-Sent      when it was sent, RFC 3339 UTC in whole seconds
//   Pelk-Deferred  1, only for a message that must not wake a poller
//
// on the subject pelk.to.<to machine>.from.<from machine>. What comes from the network is outside
// input: read_message checks all of it before anything touches the store. A machine's ids are its
// own: an id that does not start with the machine of the subject, which the server's permissions
// bind to the publisher, is refused, so that no machine can take another's id.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/address.h"
#include "store/outbox.h"

namespace pelk::bridge {

// Header names to their values (a header may be given more than once).
using WireHeaders = std::map<std::string, std::vector<std::string>, std::less<>>;

struct WireMessage {
  std::string subject;
  WireHeaders headers;
  std::string data;
};

// A message for this machine, checked.
struct InboundMessage {
  std::string id;  // <from machine>.<id in its outbox>
  Address from;    // a perch on the sending machine
  std::string to;  // a perch on this machine
  std::string sent;
  bool deferred = false;
  std::string body;
};

// The message `outbound` (from this machine's perch) as it goes on the network.
WireMessage write_message(const OutboundMessage& outbound, std::string_view machine);

// Why a message from the network is refused; it is never written anywhere.
struct Refusal {
  std::string why;
};

// Checks a message that arrived on `subject` for the machine `machine`: the subject, the size of
// the data (at most `max_bytes`), each header (present once, well formed, agreeing with the
// subject), and the id. Looks at nothing but its arguments.
std::variant<InboundMessage, Refusal> read_message(const WireMessage& message, std::string_view machine,
                                                   std::int64_t max_bytes);

// Whether `text` is an outbox id, "<20 digits>.<pid>.<8 hex digits>" (see message_file_name).
bool is_outbound_id(std::string_view text);

// Whether `text` is a time as pelk writes one: "2026-01-01T00:00:00Z".
bool is_rfc3339_utc(std::string_view text);

}  // namespace pelk::bridge
