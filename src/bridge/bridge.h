// The bridge of one machine: the outbox published (publisher.h), the machine's consumer drained
// into local inboxes (receiver.h), presence kept (presence.h) and the status file written
// (status.h), until SIGINT or SIGTERM. Its store and settings come from its caller.
#pragma once

#include "bridge/settings.h"
#include "store/perch.h"

namespace pelk::bridge {

// Runs until SIGINT or SIGTERM and returns the exit status: 0 after a clean stop, 1 when it could
// not start (another bridge runs, the server refused the credentials, ...), the reason logged.
int run_bridge(const Store& store, const Settings& settings);

}  // namespace pelk::bridge
