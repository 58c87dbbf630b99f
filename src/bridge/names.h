// Every name the bridge uses on the NATS server, in one place (docs/bridge.md).
//
//   stream    PELK, subjects pelk.to.>, work-queue retention: a message is gone once acknowledged
//   subject   pelk.to.<to machine>.from.<from machine>: whom it is for and which machine sent it,
//             so that server permissions can let a machine publish only as itself
//   consumer  pelk-<machine>, durable, pulls pelk.to.<machine>.from.*
//   bucket    PELK_PRESENCE (key-value), one key per machine: its perches, kept alive with a TTL
//   inboxes   _PELK_INBOX.<machine>.>, the replies to a bridge's requests (and the messages it
//             pulls), so that a machine can be allowed to subscribe to its own replies only
//
// A machine name follows the perch id rules, whose '.' would split a subject token: in subjects,
// consumer and inbox names it is written '=' (outside the id alphabet, so the mapping is one to one).
// Presence keys keep the name as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::bridge {

inline constexpr std::string_view kStream = "PELK";
inline constexpr std::string_view kStreamSubjects = "pelk.to.>";
inline constexpr std::string_view kPresenceBucket = "PELK_PRESENCE";
// The bucket's stream and the subject of each key in it, as JetStream names a bucket's parts.
inline constexpr std::string_view kPresenceStream = "KV_PELK_PRESENCE";
inline constexpr std::string_view kPresenceKeyPrefix = "$KV.PELK_PRESENCE.";

// The headers of a message on the network (see wire.h). The id is Pelk-Id, not JetStream's
// Nats-Msg-Id: the stream's de-duplication is one id space for every machine, where any machine
// could make another's message a "duplicate" by publishing its id first. Bridges before it sent
// the id as Nats-Msg-Id, which is still read.
inline constexpr std::string_view kIdHeader = "Pelk-Id";
inline constexpr std::string_view kMsgIdHeader = "Nats-Msg-Id";
inline constexpr std::string_view kVersionHeader = "Pelk-Version";
inline constexpr std::string_view kFromHeader = "Pelk-From";
inline constexpr std::string_view kToHeader = "Pelk-To";
inline constexpr std::string_view kSentHeader = "Pelk-Sent";
inline constexpr std::string_view kDeferredHeader = "Pelk-Deferred";
inline constexpr std::string_view kWireVersion = "1";

// A machine name as one subject token, and back (std::nullopt for a token no machine makes).
std::string machine_token(std::string_view machine);
std::optional<std::string> machine_from_token(std::string_view token);

// pelk.to.<to>.from.<from>
std::string message_subject(std::string_view to_machine, std::string_view from_machine);
// What a machine's consumer pulls: pelk.to.<machine>.from.*
std::string machine_filter(std::string_view machine);
// The machines a message subject names, or std::nullopt for any other subject.
struct SubjectMachines {
  std::string to;
  std::string from;
};
std::optional<SubjectMachines> parse_message_subject(std::string_view subject);

std::string consumer_name(std::string_view machine);
std::string inbox_prefix(std::string_view machine);
// The subject a pull request for the machine's consumer goes to.
std::string pull_subject(std::string_view machine);

// What the server tells of a message that a consumer handed out, in the subject that acknowledges
// it: $JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.<time>.<pending>; a
// newer server puts a domain and an account hash before the stream and may add a token at the end.
struct Handout {
  std::string stream;
  std::string consumer;
  std::uint64_t delivered = 0;  // how often it was handed out, this time included
  std::uint64_t stream_sequence = 0;
  std::uint64_t consumer_sequence = 0;
};
// std::nullopt for any other subject.
std::optional<Handout> parse_ack_subject(std::string_view subject);

}  // namespace pelk::bridge
