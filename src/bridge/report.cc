/*
 * Builds a text and a count of problems from the bridge's status, the outbox and the messages held
 * for absent perches. One status pointer steers it: when it is null, the bridge is reported as not
 * running and the held messages are read from the waiting area instead. The outbox is read
 * directly in both cases.
 */
#include "bridge/report.h"

#include "bridge/held.h"
#include "bridge/paths.h"
#include "bridge/status.h"
#include "store/error.h"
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
  // Points into `read`, which must stay alive and unchanged while the report is built. Null also
  // when a bridge runs but gave no status.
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
    // A backlog counts only without a status, since a running bridge may still be sending it. With
    // no bridge, 3 messages waiting and 1 failed, the outbox adds 2 problems.
    if (!status) ++report.problems;
  }
  if (outbox.failed > 0) {
    text +=
        "  outbox/failed: " + messages(outbox.failed) + " the network refused for good; the bridge's log says why\n";
    ++report.problems;
  }
  // What is held for perches this machine does not have: as the running bridge last said, else as
  // the waiting area holds it.
  std::vector<WaitingPerch> waiting;
  if (status) {
    waiting = status->waiting;
  } else {
    // Caught here so that an unreadable waiting area costs one line and one problem, and the rest
    // of the report is still returned.
    try {
      for (const HeldFigures& held : HeldArea::read_figures(bridge_paths(root).held()))
        waiting.push_back({held.perch, held.messages, held.since});
    } catch (const Error& e) {
      text += "  held messages unreadable: " + std::string(e.what()) + "\n";
      ++report.problems;
    }
  }
  for (const WaitingPerch& held : waiting) {
    text += "  waiting for perch '" + held.perch + "': " + messages(held.messages) + " from the network since " +
            held.since + "; pelk setup " + held.perch + " lets them in\n";
    // Counted once for each perch, however many messages it has: 40 held for two perches add 2.
    ++report.problems;
  }
  if (status) {
    for (const DroppedFrom& dropped : status->dropped) {
      text += "  dropped: " + messages(dropped.messages) + " from machine '" + dropped.machine +
              "' for perches this machine does not have, past its bound of held messages; the bridge's log names "
              "them\n";
      ++report.problems;
    }
    // Shown only while connected, because the "not connected" line above already carries the same
    // error. It adds no problem.
    if (status->connected && !status->last_error.empty()) text += "  last error: " + status->last_error + "\n";
  }
  return report;
}

}  // namespace pelk::bridge
