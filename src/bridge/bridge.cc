#include "bridge/bridge.h"

#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge/inbound.h"
#include "bridge/jetstream.h"
#include "bridge/names.h"
#include "bridge/nats_client.h"
#include "bridge/presence.h"
#include "bridge/publisher.h"
#include "bridge/receiver.h"
#include "bridge/run_state.h"
#include "bridge/wire.h"
#include "store/outbox.h"
#include "store/spool.h"

namespace pelk::bridge {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The outbox's figures for the status: how many wait, since when, how many were set aside.
void count_outbox(const Outbox& outbox, BridgeStatus& status) {
  const OutboxFigures figures = outbox.figures();
  status.outbox_depth = figures.waiting;
  status.outbox_oldest = figures.oldest;
  status.outbox_failed = figures.failed;
}

// SIGINT and SIGTERM, blocked in every thread, are taken by one thread that asks the rest to stop.
class SignalWaiter {
 public:
  explicit SignalWaiter(RunState& state) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);  // only ever sent by the destructor, to end the wait
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::jthread([this, &state] {
      int signal = 0;
      while (sigwait(&set_, &signal) == 0) {
        if (signal == SIGUSR1) return;
        state.log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        state.request_stop();
      }
    });
  }
  ~SignalWaiter() { pthread_kill(thread_.native_handle(), SIGUSR1); }
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

 private:
  sigset_t set_;
  std::jthread thread_;  // joined when it goes
};

// Runs `work` on a thread of the bridge: what it throws stops the bridge, which exits 1 saying
// why, rather than ending the process.
std::jthread owned_thread(RunState& state, std::string what, std::function<void()> work) {
  return std::jthread([&state, what = std::move(what), work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      state.fail(what + ": " + e.what());
    }
  });
}

// The set-up that every bridge needs on the server: the stream and the presence bucket, and, for
// an administrator's --prepare, the machine's consumer.
void set_up_server(const Connection& connection, const Settings& settings, bool prepare) {
  ensure_stream(connection, settings);
  ensure_presence_bucket(connection, settings);
  if (prepare) ensure_consumer(connection, settings);
}

int serve(const Store& store, const Settings& settings, bool prepare, RunState& state);

}  // namespace

int run_bridge(const Store& store, const Settings& settings, bool prepare) {
  RunState state;
  SignalWaiter signals(state);
  try {
    return serve(store, settings, prepare, state);
  } catch (const std::exception& e) {
    state.log(std::string(e.what()) + "; the bridge stops");
    return 1;
  }
}

namespace {

int serve(const Store& store, const Settings& settings, bool prepare, RunState& state) {
  const BridgePaths paths = bridge_paths(store.root());
  std::optional<BridgeLock> lock;
  const Outbox outbox(store.root());
  const InboundWriter writer(store, paths);
  // An administrator's --prepare touches nothing of the state root.
  if (!prepare) {
    try {
      lock.emplace(BridgeLock::acquire(paths));
    } catch (const Error& e) {
      state.log(e.what());
      return 1;
    }
    if (std::size_t finished = writer.finish_interrupted()) {
      state.log("finished moving " + std::to_string(finished) + " message(s) from the network into their inboxes");
    }
    outbox.sweep_abandoned();
  }

  state.update([&](BridgeStatus& status) {
    status.machine = settings.machine;
    status.pid = ::getpid();
    status.started = status.updated = utc_now_rfc3339();
    count_outbox(outbox, status);
  });
  // A status that cannot be written now (a full disk, a directory in its place) is written again
  // a second later; the bridge's work goes on meanwhile.
  std::string status_failure;
  auto write_now = [&] {
    if (prepare) return;
    try {
      state.update([&](BridgeStatus& status) {
        status.updated = utc_now_rfc3339();
        count_outbox(outbox, status);
      });
      write_status(paths, state.snapshot());
      if (!status_failure.empty()) state.log("the status file is written again");
      status_failure.clear();
    } catch (const Error& e) {
      if (e.what() != status_failure) state.log(std::string(e.what()) + "; the status is written again every second");
      status_failure = e.what();
    }
  };
  write_now();
  std::string tls = "plain (no credentials, no TLS asked for)";
  if (!tls_required_by(settings).empty()) {
    tls = "TLS only, verified with " +
          (settings.tls_ca ? settings.tls_ca->string() : std::string("the system's trusted CAs"));
  }
  state.log("machine '" + settings.machine + "', servers " + shown_servers(settings) + ", " + tls);

  ConnectionEvents events;
  events.changed = [&state](bool connected) {
    state.log(connected ? "reconnected" : "disconnected; libnats reconnects, the outbox keeps what is sent meanwhile");
    state.update([connected](BridgeStatus& status) { status.connected = connected; });
  };
  // What the server did not permit while the bridge sets up: its requests then only time out.
  std::mutex denied_mutex;
  std::string denied;
  events.error = [&](natsStatus status, const std::string& what) {
    state.log("from the connection: " + what);
    if (status != NATS_NOT_PERMITTED) return;
    std::lock_guard hold(denied_mutex);
    denied = what;
  };
  auto take_denied = [&] {
    std::lock_guard hold(denied_mutex);
    return std::exchange(denied, {});
  };

  std::unique_ptr<Connection> connection;
  for (unsigned tries = 0; !connection && !state.stopping(); ++tries) {
    try {
      connection = std::make_unique<Connection>(settings, &events);
      set_up_server(*connection, settings, prepare);
    } catch (const NatsError& e) {
      std::string why = e.what();
      const std::string not_permitted = take_denied();
      if (!not_permitted.empty()) {
        why += ", as the server did not permit it: " + not_permitted +
               "; this user's permissions are not those of machine '" + settings.machine +
               "' (docs/bridge.md, \"Permissions\")";
      }
      const bool refused = e.retry_cannot_help() || !not_permitted.empty();
      state.log(why + (refused ? "" : "; trying again"));
      state.update([&why](BridgeStatus& status) { status.last_error = why; });
      write_now();
      if (refused) return 1;
      connection.reset();
      state.pause(backoff(tries, milliseconds(250), seconds(settings.retry_max_seconds)));
    }
  }
  if (!connection) {
    write_now();
    return 0;
  }
  state.update([&](BridgeStatus& status) {
    status.connected = true;
    status.last_error.clear();
  });
  state.log("connected to " + connection->server());
  if (prepare) {
    state.log("the stream " + std::string(kStream) + ", the consumer of machine '" + settings.machine +
              "' and the presence bucket " + std::string(kPresenceBucket) + " are ready");
    return 0;
  }

  Publisher publisher(store.root(), settings, state);
  Receiver receiver(store, settings, state);
  Presence presence(store, settings, state);
  // Before the first publication, which looks at who is present.
  presence.refresh(*connection);
  {
    std::jthread publishing = owned_thread(state, "the outbox", [&] { publisher.run(*connection); });
    std::jthread receiving = owned_thread(state, "receiving", [&] { receiver.run(*connection); });
    const StopOnExit stop_threads(state);

    auto next_forget = Clock::now();
    do {
      presence.refresh(*connection);
      if (Clock::now() >= next_forget) {
        try {
          writer.forget_older_than(seconds(settings.seen_keep_seconds));
        } catch (const Error& e) {
          state.log(std::string(e.what()) + "; tried again in an hour");
        }
        next_forget = Clock::now() + std::chrono::hours(1);
      }
      state.update([&](BridgeStatus& status) {
        status.connected = natsConnection_Status(connection->get()) == NATS_CONN_STATUS_CONNECTED;
        status.server = status.connected ? connection->server() : "";
      });
      write_now();
    } while (state.pause(seconds(1)));
  }
  presence.withdraw(*connection);
  connection.reset();
  state.update([](BridgeStatus& status) {
    status.connected = false;
    status.server.clear();
  });
  write_now();
  if (const std::string why = state.failure(); !why.empty()) {
    state.log(why + "; the bridge stops (exit 1)");
    return 1;
  }
  state.log("stopped");
  return 0;
}

}  // namespace

}  // namespace pelk::bridge
