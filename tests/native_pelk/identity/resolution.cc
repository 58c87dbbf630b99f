// Commands that act for the caller's own perch, run in a fresh home with PELK_SESSION_ID removed
// from the command under test: they fail cleanly instead of crashing, and the live commands never
// show a usage error of pelk's command-line parser.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"

namespace native_pelk {
namespace {

// Searched for in standard error by the rows that fill in resolution_message; the rest of the
// error line is left open.
constexpr std::string_view kResolutionError = "Could not determine your perch";

// A test on standard error beyond the resolution error: `marker` must occur, or must not.
struct StderrCheck {
  // The views in this struct and in IdentityCase own nothing, so a row has to be built from
  // literals or other text that lives as long as the table.
  std::string_view marker;
  bool present;
  std::string_view got_message;
};

// One command and what is judged about it. Empty strings switch steps off, so a row can skip
// setup, the exit code or the resolution error, while the checks in `further` run regardless of
// them.
struct IdentityCase {
  const char* name;
  std::string_view setup_id;  // empty: nothing is set up
  std::vector<std::string> args;
  std::string_view input;
  std::string_view failure_to_run;
  std::string_view exit_message;        // empty: the exit code is not judged
  std::string_view resolution_message;  // empty: the resolution error is not judged
  std::vector<StderrCheck> further;
};

// Builds a check that fails when the marker does occur, by setting `present` to false.
StderrCheck no_usage(std::string_view marker, std::string_view got_message) { return {marker, false, got_message}; }

// Shared by the two checks of one row, which looks for "Usage:" and "usage:" separately.
constexpr std::string_view kCommuneUsage =
    "commune without self_id should not show a usage error of pelk's command-line parser, got: ";

// The size is deduced from the rows, so adding one needs no other edit. In the deliver row the id
// that is set up is the target, which leaves the sender still to be resolved. The two live commune
// rows leave the exit code and the resolution error unjudged and only rule out usage text.
const std::array kCases = {
    IdentityCase{"native_deliver_without_from_arg_resolution_error",
                 "targetid",
                 {"deliver", "targetid"},
                 "test message\n",
                 "deliver without from failed",
                 "deliver without from should exit 1 when resolution fails",
                 "deliver without from stderr should contain resolution error, got: ",
                 {{"pelk send", true, "error should contain command hint, got: "}}},
    IdentityCase{"native_reply_without_my_id_resolution_error",
                 "",
                 {"reply", "sometarget"},
                 "reply body\n",
                 "reply without my_id failed",
                 "reply without my_id should exit 1 when resolution fails",
                 "reply without my_id should show resolution error, got: ",
                 {}},
    IdentityCase{"native_send_without_from_resolution_error",
                 "",
                 {"send", "sometarget"},
                 "send body\n",
                 "send without from failed",
                 "send without from should exit 1 when resolution fails",
                 "send without from should show resolution error, got: ",
                 {}},
    IdentityCase{"native_reboot_without_id_resolution_error",
                 "",
                 {"reboot"},
                 "",
                 "reboot without id failed",
                 "reboot without id should exit 1 when resolution fails",
                 "reboot without id should show resolution error, got: ",
                 {}},
    IdentityCase{"native_live_commune_without_self_id_resolution_error",
                 "",
                 {"live", "commune", "hello"},
                 "world",
                 "commune without self_id failed",
                 "",
                 "",
                 {no_usage("Usage:", kCommuneUsage), no_usage("usage:", kCommuneUsage)}},
    IdentityCase{"native_live_commune_with_explicit_id",
                 "communer",
                 {"live", "commune", "communer"},
                 "my commune message",
                 "commune with explicit id failed",
                 "",
                 "",
                 {no_usage("Usage:", "commune with explicit id should not produce usage error, got: ")}},
    IdentityCase{
        "native_live_psyche_download_without_self_id_resolution_error",
        "",
        {"live", "psyche-download"},
        "",
        "psyche-download without self_id failed",
        "psyche-download without self_id should exit 1 when resolution fails",
        "psyche-download without self_id should show resolution error, got: ",
        {no_usage("Usage:", "psyche-download should not show a usage error of pelk's command-line parser, got: ")}},
    IdentityCase{
        "native_live_signoff_with_true_as_first_arg",
        "",
        {"live", "signoff", "true"},
        "",
        "signoff true failed",
        "signoff true should exit 1 when resolution fails",
        "signoff true should attempt resolution and show error, got: ",
        {no_usage("Usage:", "signoff true should not show a usage error of pelk's command-line parser, got: ")}},
};

// Each row gets a home of its own, so rows share no perches and may run in whatever order the
// runner picks.
void run_identity_case(const IdentityCase& c) {
  TestHome home = setup_home();
  if (!c.setup_id.empty()) run(cli_command(home.path()).arg("setup").arg(std::string(c.setup_id)), "setup failed");

  process::Command command = cli_command(home.path());
  for (const std::string& arg : c.args) command.arg(arg);
  // The variable is removed from this command alone; the setup and stop commands are built
  // separately and get no such call. Input is set for each row, as an empty string where the
  // command is given no body.
  command.env_remove("PELK_SESSION_ID").input(std::string(c.input));
  process::Output out = run(command, c.failure_to_run);

  // The expected code is fixed at 1, so a row can demand this failure or leave the code unjudged,
  // but cannot ask for success.
  if (!c.exit_message.empty()) assert_exit_code(exit_code(out), 1, c.exit_message);
  std::string err = stderr_text(out);
  if (!c.resolution_message.empty()) assert_contains(err, kResolutionError, c.resolution_message);
  // For the deliver row this asks for "pelk send" on top of the resolution error; for the live
  // rows it asks that usage text be absent.
  for (const StderrCheck& check : c.further) {
    if (check.present) {
      assert_contains(err, check.marker, check.got_message);
    } else {
      assert_not_contains(err, check.marker, check.got_message);
    }
  }

  // Takes down the perch set up above, under the same condition and in the same home; the outcome
  // of the stop is not part of the case.
  if (!c.setup_id.empty()) run_ignored(cli_command(home.path()).arg("stop").arg(std::string(c.setup_id)));
}

// Each row is a case of its own name.
[[maybe_unused]] const bool kRegistered = [] {
  // Runs while the program's static objects are initialized, so the cases are known when main asks
  // for them. kCases has to stay defined above, because objects in one file are initialized in
  // order of definition. The lambda keeps a reference to the array element itself; looping over
  // copies would leave it dangling by the time the case runs.
  for (const IdentityCase& c : kCases) harness::Registration(c.name, [&c] { run_identity_case(c); });
  return true;
}();

}  // namespace
}  // namespace native_pelk
