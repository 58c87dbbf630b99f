#include "bridge/report.h"

#include "bridge/paths.h"
#include "bridge/status.h"
#include "store/files.h"
#include "store/outbox.h"

namespace pelk::bridge {

namespace {

std::string messages(std::size_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

}  // namespace

BridgeReport report_bridge(const StateRoot& root) {
  BridgeReport report;
  // Only where a bridge was set up or a message for another machine was sent: elsewhere doctor
  // says what it always said.
  if (!path_exists(root.bridge_settings()) && !path_exists(root.bridge()) && !path_exists(root.outbox())) return report;
  const StatusRead read = read_status(bridge_paths(root));
  const BridgeStatus* status = read.running && read.status ? &*read.status : nullptr;
  std::string& text = report.text;
  if (!status) {
    text += "bridge: not running (pelk bridge starts it)\n";
  } else {
    text += "bridge: running, machine '" + status->machine + "', pid " + std::to_string(status->pid);
    if (status->connected) {
      text += ", connected to " + status->server + "\n";
    } else {
      text += ", not connected" + (status->last_error.empty() ? "" : ": " + status->last_error) + "\n";
      ++report.problems;
    }
  }
  if (!read.error.empty()) text += "  status unreadable: " + read.error + "\n";

  const OutboxFigures outbox = Outbox(root).figures();
  if (outbox.waiting == 0) {
    text += "  outbox: empty\n";
  } else {
    text += "  outbox: " + messages(outbox.waiting) + " waiting, the oldest since " + outbox.oldest;
    text += status ? "\n" : "; they go out once the bridge runs\n";
    if (!status) ++report.problems;
  }
  if (outbox.failed > 0) {
    text +=
        "  outbox/failed: " + messages(outbox.failed) + " the network refused for good; the bridge's log says why\n";
    ++report.problems;
  }
  if (status) {
    for (const WaitingPerch& waiting : status->waiting) {
      text += "  waiting for perch '" + waiting.perch + "': " + messages(waiting.messages) +
              " from the network since " + waiting.since + "; pelk setup " + waiting.perch + " lets them in\n";
      ++report.problems;
    }
    if (status->connected && !status->last_error.empty()) text += "  last error: " + status->last_error + "\n";
  }
  return report;
}

}  // namespace pelk::bridge
