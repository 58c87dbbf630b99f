/*
 * Converts between a message's header fields and the JSON line that starts its file, and makes the
 * file's name. parse_message cuts a file at its first line feed and gives the front to
 * parse_header, which undoes encode_header. The name tests read only a name's first character and
 * its suffix, so they need no file.
 */
#include "store/message.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "store/address.h"
#include "store/error.h"
#include "store/ids.h"

namespace pelk {

namespace {

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  // A signal can interrupt the wait for the kernel's random pool: EINTR tries again, another error
  // throws.
  while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    if (errno != EINTR) throw failure(errno_text("getrandom", errno));
  }
  return value;
}

}  // namespace

std::string_view basis_word(SenderBasis basis) {
  switch (basis) {
    case SenderBasis::Session:
      return "session";
    case SenderBasis::Bridge:
      return "bridge";
    case SenderBasis::Live:
      return "live";
    case SenderBasis::Name:
      break;
  }
  return "name";
}

std::string encode_header(const MessageHeader& header) {
  // dump() without an indent writes a single line and escapes line feeds inside strings, so the
  // one appended is the first in the file.
  nlohmann::ordered_json json = {{"from", header.from}, {"sent", header.sent}, {"by", basis_word(header.by)}};
  return json.dump() + "\n";
}

MessageHeader parse_header(std::string_view line) {
  auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) throw failure("message header is not a JSON object");
  auto from = json.find("from");
  // The sender ends up in a line of poll's output: it must not carry a line break or worse.
  if (from == json.end() || !from->is_string() || !parse_address(from->get<std::string>())) {
    throw failure("message header has no valid \"from\"");
  }
  MessageHeader header{from->get<std::string>(), {}};
  if (auto sent = json.find("sent"); sent != json.end() && sent->is_string()) header.sent = sent->get<std::string>();
  if (auto by = json.find("by"); by != json.end() && by->is_string()) {
    // Name is not tried: it is the default, which a missing or unknown word leaves in place.
    for (SenderBasis basis : {SenderBasis::Session, SenderBasis::Bridge, SenderBasis::Live}) {
      if (by->get_ref<const std::string&>() == basis_word(basis)) header.by = basis;
    }
  }
  return header;
}

Message parse_message(std::string_view bytes) {
  std::size_t end = bytes.find('\n');
  if (end == std::string_view::npos) throw failure("message has no header line");
  // When the line feed is the last byte, end + 1 equals the size and the body is empty.
  return Message{parse_header(bytes.substr(0, end)), std::string(bytes.substr(end + 1))};
}

std::string message_file_name(std::uint64_t arrival_ns, bool deferred) {
  char name[96];
  // Padding to 20 digits, enough for the largest 64-bit value, makes text order follow number
  // order: 5 ends in 05 and sorts before 40.
  std::snprintf(name, sizeof name, "%020llu.%lld.%08x", static_cast<unsigned long long>(arrival_ns),
                static_cast<long long>(::getpid()), static_cast<unsigned>(random_u32()));
  return std::string(name) + std::string(deferred ? kDeferredSuffix : kNormalSuffix);
}

bool is_message_name(std::string_view name) { return !name.empty() && name.front() != '.'; }

bool is_deferred_name(std::string_view name) { return is_message_name(name) && name.ends_with(kDeferredSuffix); }

}  // namespace pelk
