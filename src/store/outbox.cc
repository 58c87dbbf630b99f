/*
 * Keeps messages for other machines as files in a queue directory. A send checks its header,
 * encodes it and leaves the writing to spool_message; a reader lists names with queued(), loads
 * one with read(), then ends its wait with remove() or set_aside(). The directory is the only
 * state, so separate Outbox objects on one root see the same queue.
 */
#include "store/outbox.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "store/error.h"
#include "store/files.h"
#include "store/ids.h"
#include "store/inbox.h"
#include "store/message.h"
#include "store/spool.h"

namespace pelk {

std::string outbound_id(std::string_view name) {
  // At most one suffix is cut: "x.deferred.msg" gives "x.deferred". A name with neither suffix is
  // its own id.
  for (std::string_view suffix : {kNormalSuffix, kDeferredSuffix}) {
    if (name.ends_with(suffix)) return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::string(name);
}

Outbox::Outbox(StateRoot root) : root_(std::move(root)) {}

std::string encode_outbound_header(const OutboundHeader& header) {
  nlohmann::ordered_json json = {{"from", header.from}, {"to", header.to.text()}, {"sent", header.sent}};
  return json.dump() + "\n";
}

OutboundHeader parse_outbound_header(std::string_view line) {
  auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) throw failure("outbound message header is not a JSON object");
  // Fetches a required string, so a missing key and one of another type fail with the same
  // message, which names the key.
  auto text = [&json](const char* key) -> std::string {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string())
      throw failure(std::string("outbound message header has no \"") + key + "\"");
    return it->get<std::string>();
  };
  // The address starts empty because "to" still has to be parsed and checked; no header leaves
  // this function before it is filled in.
  OutboundHeader header{text("from"), {}, text("sent")};
  if (!is_valid_id(header.from)) throw failure("outbound message header has no valid \"from\"");
  std::optional<Address> to = parse_address(text("to"));
  // A plain "bob" parses as an address but names no machine, so it is refused here too.
  if (!to || !to->remote()) throw failure("outbound message header has no valid \"to\" on another machine");
  header.to = std::move(*to);
  return header;
}

namespace {

// Runs before spool_message, so a bad header leaves nothing on disk. The remote() test must
// precede the last line, which dereferences the machine.
void check(const OutboundHeader& header) {
  validate_id(header.from, "sender perch id");
  if (!header.to.remote())
    throw usage_error("the outbox holds messages for other machines only, not for '" + header.to.perch + "'");
  validate_id(header.to.perch, "target perch id");
  validate_id(*header.to.machine, "target machine name");
}

}  // namespace

std::string Outbox::spool(const OutboundHeader& header, int body_fd, bool deferred) const {
  check(header);
  return spool_message(SpoolDirs{root_, tmp(), queue(), true}, encode_outbound_header(header), body_fd, deferred);
}

std::string Outbox::spool(const OutboundHeader& header, std::string_view body, bool deferred) const {
  check(header);
  return spool_message(SpoolDirs{root_, tmp(), queue(), true}, encode_outbound_header(header), body, deferred);
}

std::vector<std::string> Outbox::queued() const { return queued_messages(root_, queue()); }

OutboundMessage Outbox::read(const std::string& name) const {
  const fs::path path = queue() / name;
  std::optional<std::string> bytes = root_.read_file(path);
  // Thrown outside the try block, since the handler below would put the path in front a second
  // time.
  if (!bytes) throw failure("outbound message " + path.string() + " is gone");
  std::size_t end = bytes->find('\n');
  try {
    if (end == std::string::npos) throw failure("it has no header line");
    // The header gets its own strings here, before erase() shifts the bytes that the view points
    // into. The buffer then becomes the body without a second copy.
    OutboundHeader header = parse_outbound_header(std::string_view(*bytes).substr(0, end));
    bytes->erase(0, end + 1);
    return OutboundMessage{name, std::move(header), std::move(*bytes), is_deferred_name(name)};
  } catch (const Error& e) {
    // The parser knows only the line, so the file's path is added here.
    throw failure("outbound message " + path.string() + ": " + e.what());
  }
}

namespace {

// "2026-01-01T00:00:00Z" for the arrival time at the start of a message file name; "" for a
// name that does not start with one.
std::string spooled_at(const std::string& name) {
  std::uint64_t ns = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + std::min<std::size_t>(name.size(), 20), ns);
  // All 20 characters must be digits and fit 64 bits. "01000000000000000000" is 1000000000 seconds
  // after the epoch, 2001-09-09T01:46:40Z; "12.msg" stops at the dot and gives "".
  if (ec != std::errc() || end != name.data() + 20) return "";
  return utc_rfc3339(std::chrono::sys_seconds(std::chrono::seconds(ns / 1000000000ULL)));
}

}  // namespace

OutboxFigures Outbox::figures() const {
  const std::vector<std::string> waiting = queued();
  // queued() lists the oldest first, so front() is the oldest, and it is read only when there is
  // one. The failed count comes from a second listing, so a message moved in between can show in
  // both figures.
  return OutboxFigures{waiting.size(), waiting.empty() ? "" : spooled_at(waiting.front()),
                       queued_messages(root_, failed()).size()};
}

void Outbox::remove(const std::string& name) const { root_.remove_file(queue() / name); }

void Outbox::set_aside(const std::string& name) const {
  // The rename needs its target directory, which is made on first use.
  root_.make_dirs(failed());
  root_.rename_entry(queue() / name, failed() / name);
}

std::size_t Outbox::sweep_abandoned() const {
  // tmp/ is kept exactly as a perch's, so the inbox's sweep serves it.
  return Inbox(PerchPaths{root_, dir()}).sweep_abandoned();
}

std::string spool_outbound(const StateRoot& root, std::string_view from, std::string_view to, int body_fd,
                           bool deferred) {
  // An address without a machine throws here, before the body is read. The sent time is taken
  // before the body too, so a slow writer does not move it.
  OutboundHeader header{std::string(from), remote_address(to, "target"), utc_now_rfc3339()};
  return Outbox(root).spool(header, body_fd, deferred);
}

}  // namespace pelk
