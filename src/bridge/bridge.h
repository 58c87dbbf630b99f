// The bridge of one machine: the outbox published (publisher.h), the machine's consumer drained
// into local inboxes (receiver.h), presence kept (presence.h) and the status file written
// (status.h), until SIGINT or SIGTERM. Its store and settings come from its caller.
#pragma once

#include "bridge/settings.h"
#include "store/perch.h"

namespace pelk::bridge {

// Runs until SIGINT or SIGTERM and returns the exit status: 0 after a clean stop, 1 when it could
// not start (another bridge runs, the server refused the credentials, ...) or had to stop (its
// outbox became a link, ...), the reason logged. With `prepare`, an administrator's run: makes or
// brings up to date the stream, the machine's consumer and the presence bucket, and returns.
int run_bridge(const Store& store, const Settings& settings, bool prepare = false);

}  // namespace pelk::bridge
