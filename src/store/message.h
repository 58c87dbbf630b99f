// One message file: a one-line JSON header, a line feed, then the body's bytes exactly as sent.
// Its name in inbox/ is "<id>.msg", or "<id>.deferred" for a message that must not wake a
// poller; the id "<arrival ns, 20 digits>.<sender pid>.<8 hex digits>" makes names sort in
// arrival order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelk {

// How pelk came by a message's sender. None of these is proof: a process of the same user can
// set PELK_SESSION_ID or write the files itself; the check stops mistakes and agents that use
// pelk's commands.
enum class SenderBasis {
  Name,     // named on the command line of a caller whose session does not own it (or no record)
  Session,  // the caller's own perch, found through its session, or one that its session set up
  Bridge,   // written by this machine's bridge for a message from another machine
  Live,     // written by live mode: a Psyche's runner, or pelk live directive
};

// The word for `basis` in the header and in a frame: "name", "session", "bridge" or "live".
std::string_view basis_word(SenderBasis basis);

struct MessageHeader {
  std::string from;  // sender: a perch id, or "<perch>@<machine>" for a perch on another machine
  std::string sent;  // RFC 3339 UTC, whole seconds
  // Headers written before pelk recorded it, or with a word it does not know, read as Name.
  SenderBasis by = SenderBasis::Name;
};

struct Message {
  MessageHeader header;
  std::string body;
};

inline constexpr std::string_view kNormalSuffix = ".msg";
inline constexpr std::string_view kDeferredSuffix = ".deferred";

// The header line, line feed included.
std::string encode_header(const MessageHeader& header);

// Parses the header line (without its line feed). Throws pelk::Error when it is not a header
// whose "from" is a valid id or address (address.h).
MessageHeader parse_header(std::string_view line);

// Splits a whole message file. Throws pelk::Error when the header is missing or invalid.
Message parse_message(std::string_view bytes);

// A fresh, unique file name for a message arriving at `arrival_ns` (ns since the epoch).
std::string message_file_name(std::uint64_t arrival_ns, bool deferred);

// Every name that does not start with '.' is a message; only the suffix marks it deferred.
bool is_message_name(std::string_view name);
bool is_deferred_name(std::string_view name);

}  // namespace pelk
