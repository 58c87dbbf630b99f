// What several commands read off their line alike: the perches it names (the caller's own, for
// the commands that act for it when the line does not name it, and a target that must exist),
// a --format of messages and a --timeout; and what ends the listeners of a headless run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "cli/context.h"
#include "store/host_run.h"
#include "store/listener.h"
#include "store/perch.h"
#include "store/poll_format.h"

namespace pelk::cli {

// resolve_caller, with the way out added to its failure: `explicit_form` is the command line
// that names the perch, e.g. "pelk reboot <id>". Throws pelk::Error (Failure).
Perch caller_perch(Context& context, std::string_view explicit_form);

// The end of a headless run of the agent host `host` (host_run.h), for a listener that the run
// started: made in `run` (kept when there is one already), and put into the listener's `ends`;
// nothing without a host or in the host's terminal.
void end_with_run(Context& context, std::optional<std::int64_t> host, std::optional<RunEnd>& run, EndSignals& ends);

// The perch `id`; without one, NO_PERCH:<id> and exit 1 with `consequence` ("nothing was sent").
Perch existing_perch(Context& context, const std::string& id, const std::string& consequence);

// --format text|jsonl, described by `help`, and the format it names (text when it is not given).
Option format_option(std::string_view help);
PollFormat format_of(const Line& line);

// --timeout SECONDS, described by `help`: a number from 0 to 1e9, read with line.number().
Option timeout_option(std::string_view help);

// A --timeout's seconds as milliseconds, rounded up.
std::chrono::milliseconds timeout_ms(double seconds);

}  // namespace pelk::cli
