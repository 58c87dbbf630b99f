// doctor: a report on the health of the store, and with --fix the sweep of orphaned workers.
#include <string>

#include "bridge/report.h"
#include "cli/app.h"
#include "live/report.h"
#include "store/doctor.h"
#include "store/error.h"

namespace pelk::cli {

namespace {

// The findings of one kind, as lines.
std::string report(const std::string& heading, const std::vector<Finding>& findings) {
  // A kind without findings yields an empty string, not a heading with a zero, so the caller can
  // append every result unconditionally.
  if (findings.empty()) return "";
  std::string lines = heading + ": " + std::to_string(findings.size()) + "\n";
  for (const Finding& finding : findings) lines += "  " + finding.id + ": " + finding.why + "\n";
  return lines;
}

// Diagnoses, prints, optionally repairs, then gives the verdict on what remains. Returning
// normally means healthy; remaining problems leave by the throw at the end, which carries the
// count and the hints.
void run_doctor(Context& context, bool fix) {
  const Store& store = context.store();
  Diagnosis diagnosis = diagnose(store);
  std::string lines;
  // Each table entry pairs a heading with a pointer to a member of Diagnosis, so the table's order
  // is the order of the sections.
  for (const FindingKind& kind : kFindingKinds) lines += report(kind.heading, diagnosis.*kind.findings);
  const bridge::BridgeReport bridge = bridge::report_bridge(store.root());
  const live::PsycheReport psyches = live::report_psyches(store, live::wall_now());
  // Printed before any repair, so with --fix the report still shows the store as it was found.
  context.err(lines + bridge.text + psyches.text);

  if (fix) {
    // The diagnosis is moved in and replaced by the one repair returns, and the verdict below
    // reads that one. The bridge and Psyche reports are not taken again, so their problems count
    // the same with or without --fix.
    diagnosis = repair(store, std::move(diagnosis),
                       {.claims_returned =
                            [&context](const Finding& stranded, std::size_t back) {
                              context.note("returned " + std::to_string(back) + (back == 1 ? " message" : " messages") +
                                           " to the inbox of " + stranded.id);
                            },
                        .listener_asked =
                            [&context](const EndedListener& listener) {
                              context.note((listener.ended ? "ended the " : "could not end the ") + listener.what +
                                           " of " + listener.id);
                            },
                        .orphans_swept =
                            [&context](const SweepResult& swept) {
                              for (const Swept& moved : swept.moved) {
                                context.note("moved " + moved.id + " to " + moved.to.string());
                              }
                              for (const Finding& kept : swept.kept) context.note("kept " + kept.id + ": " + kept.why);
                            }});
  }

  std::string checked =
      std::to_string(diagnosis.perches) + (diagnosis.perches == 1 ? " perch" : " perches") + " checked";
  if (diagnosis.healthy() && bridge.problems == 0 && psyches.problems == 0) {
    context.note("doctor: healthy (" + checked + ")");
    return;
  }
  // Hints appear only without --fix. Each starts with its own "; " because any of the three may
  // come first or be absent.
  std::string hint = !fix && !diagnosis.orphans.empty() ? "; `pelk doctor --fix` moves the orphans to trash/" : "";
  if (!fix && !diagnosis.stranded_claims.empty())
    hint += "; `pelk doctor --fix` puts stranded messages back into their inboxes";
  if (!fix && !diagnosis.hostless_listeners.empty())
    hint += "; `pelk doctor --fix` ends listeners whose agent host is gone";
  // With 2 problems in the store, none in the bridge and 1 among the Psyches, over 5 perches, the
  // message begins "3 problems found (5 perches checked)", and the hints follow the parenthesis.
  std::size_t problems = diagnosis.problems() + bridge.problems + psyches.problems;
  throw failure(std::to_string(problems) + (problems == 1 ? " problem" : " problems") + " found (" + checked + ")" +
                hint);
}

}  // namespace

// The run lambda reduces the parsed line to the one flag run_doctor needs.
void add_doctor_commands(std::vector<Command>& commands) {
  commands.push_back(
      {.name = "doctor",
       .summary = "Report orphaned workers, offline perches, unreadable records, legacy workers, dangling "
                  "session files, stranded messages, listeners whose agent host is gone, the bridge to other "
                  "machines, and Psyches near or at a limit or whose Self is gone; exit 1 when there are problems",
       .options = {{.name = "--fix",
                    .help = "Put messages that a dead poller had claimed back into their inboxes, end listeners "
                            "whose agent host is gone, and move orphaned worker perches, messages and all, into "
                            "trash/"}},
       .run = [](Context& context, const Line& line) { run_doctor(context, line.flag("--fix")); }});
}

}  // namespace pelk::cli
