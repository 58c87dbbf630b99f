#include "bridge/bridge.h"

#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge/inbound.h"
#include "bridge/jetstream.h"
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
    thread_ = std::thread([this, &state] {
      int signal = 0;
      while (sigwait(&set_, &signal) == 0) {
        if (signal == SIGUSR1) return;
        state.log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        state.request_stop();
      }
    });
  }
  ~SignalWaiter() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

 private:
  sigset_t set_;
  std::thread thread_;
};

}  // namespace

int run_bridge(const Store& store, const Settings& settings) {
  RunState state;
  SignalWaiter signals(state);
  const BridgePaths paths = bridge_paths(store.root());
  std::optional<BridgeLock> lock;
  try {
    lock.emplace(BridgeLock::acquire(paths));
  } catch (const Error& e) {
    state.log(e.what());
    return 1;
  }
  const Outbox outbox(store.root());
  const InboundWriter writer(store, paths);
  if (std::size_t finished = writer.finish_interrupted()) {
    state.log("finished moving " + std::to_string(finished) + " message(s) from the network into their inboxes");
  }
  outbox.sweep_abandoned();

  state.update([&](BridgeStatus& status) {
    status.machine = settings.machine;
    status.pid = ::getpid();
    status.started = status.updated = utc_now_rfc3339();
    count_outbox(outbox, status);
  });
  auto write_now = [&] {
    state.update([&](BridgeStatus& status) {
      status.updated = utc_now_rfc3339();
      count_outbox(outbox, status);
    });
    write_status(paths, state.snapshot());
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
      ensure_stream(*connection, settings);
    } catch (const NatsError& e) {
      std::string why = e.what();
      const std::string not_permitted = take_denied();
      if (!not_permitted.empty()) {
        why += ", as the server did not permit it: " + not_permitted +
               "; this user's permissions are not those of machine '" + settings.machine +
               "' (README, \"Across machines\")";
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

  Publisher publisher(store.root(), settings, state);
  Receiver receiver(store, settings, state);
  Presence presence(store, settings, state);
  // Before the first publication, which looks at who is present.
  presence.refresh(*connection);
  std::thread publishing([&] { publisher.run(*connection); });
  std::thread receiving([&] { receiver.run(*connection); });

  auto next_forget = Clock::now();
  do {
    presence.refresh(*connection);
    if (Clock::now() >= next_forget) {
      writer.forget_older_than(seconds(settings.seen_keep_seconds));
      next_forget = Clock::now() + std::chrono::hours(1);
    }
    state.update([&](BridgeStatus& status) {
      status.connected = natsConnection_Status(connection->get()) == NATS_CONN_STATUS_CONNECTED;
      status.server = status.connected ? connection->server() : "";
    });
    write_now();
  } while (state.pause(seconds(1)));

  publishing.join();
  receiving.join();
  presence.withdraw(*connection);
  connection.reset();
  state.update([](BridgeStatus& status) {
    status.connected = false;
    status.server.clear();
  });
  write_now();
  state.log("stopped");
  return 0;
}

}  // namespace pelk::bridge
