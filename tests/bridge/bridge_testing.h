// Two machines on one host for the bridge's tests: nats-server (Debian's) on free loopback ports
// with JetStream in a scratch directory, one state root per machine and its `pelk bridge`.
// Messages go out as a user sends them (pelk send <perch>@<machine>) and are judged by what
// pelk read hands out at the other end.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "bridge/status.h"
#include "posix/unique_fd.h"
#include "process/process.h"
#include "store/state_root.h"
#include "support/received.h"
#include "testkit/eventually.h"
#include "testkit/scratch_dir.h"

namespace pelk::bridge::testing {

using namespace std::chrono_literals;

// A machine's bridge.json for tests that wait on retries and presence: each comes round quickly.
inline constexpr const char* kQuick = R"({"retry_max_seconds":1,"presence_ttl_seconds":3})";

using testkit::eventually;

// A loopback port that nothing listened on a moment ago, outside the range that the kernel hands
// out by itself.
int free_port();
// nats://[<user information>@]127.0.0.1:<port>
std::string loopback_url(int port, const std::string& user_information = "");

// A CA and a server certificate for 127.0.0.1 that it signed, made with openssl below `dir`.
struct TlsFiles {
  fs::path ca;
  fs::path cert;
  fs::path key;
};
// Whether openssl is there to make them; the tests that need TLS are skipped without it.
bool can_make_tls_files();
TlsFiles make_tls_files(const fs::path& dir);
// The lines of a nats-server configuration that make it require TLS with `files`.
std::string tls_config(const TlsFiles& files);

// The documented sample user of docs/bridge.md (machine "laptop"), for `machine` with `password`:
// its lines of a nats-server configuration's users list.
std::string sample_user(const std::string& machine, const std::string& password);

// A creds file in the form libnats reads (a user JWT and an nkey seed), made up: no server trusts it.
std::string made_up_creds();
// The seed's line of it, the secret that must never be shown.
std::string made_up_seed();

// A TCP relay from a loopback port of its own to `target_port` that records every byte that
// passes, each way: what went over the network, as someone on the way would see it.
class Relay {
 public:
  explicit Relay(int target_port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  std::string from_clients() const;
  std::string from_server() const;
  // Connections that ended: everything either side sent on them is recorded.
  std::size_t ended() const;

 private:
  void run();

  int target_port_;
  int port_;
  posix::UniqueFd listener_;
  posix::UniqueFd stop_read_, stop_write_;
  mutable std::mutex mutex_;
  std::string from_clients_;
  std::string from_server_;
  std::size_t ended_ = 0;
  std::thread thread_;
};

class NatsServer {
 public:
  // `config` is the server's configuration after the lines this class writes (listen address,
  // JetStream's directory, a payload limit of 8 MB).
  NatsServer(const fs::path& dir, std::string name, std::string config = "");
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts it and waits until it takes connections.
  void start();
  // SIGTERM and a wait: it is gone when this returns.
  void stop();
  std::string url() const { return loopback_url(port_); }
  int port() const { return port_; }
  std::string log() const;

 private:
  fs::path dir_;
  std::string name_;
  int port_;
  std::optional<process::Child> child_;
};

// A server over TLS whose users are an administrator ("admin", password "admin-pw") and, for each
// of `machines`, the documented sample user (password "<machine>-pw").
struct PermittedServer {
  PermittedServer(const fs::path& dir, const std::vector<std::string>& machines);
  // The URL with a user's password in it.
  std::vector<std::string> as(const std::string& user) const;
  // --tls-ca <the CA>, for pelk bridge.
  std::vector<std::string> ca() const { return {"--tls-ca", tls.ca.string()}; }
  TlsFiles tls;
  NatsServer server;
};

// A message as pelk read --format jsonl hands it out.
using pelk::testing::Received;

class Machine {
 public:
  // A state root below `dir` for the machine `name`; `settings` is its bridge.json ("" for none).
  Machine(const fs::path& dir, std::string name, const std::string& settings = "");
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& name() const { return name_; }
  StateRoot root() const { return StateRoot(root_); }
  // The home whose state root this machine's is.
  fs::path home() const { return root_.parent_path(); }

  // Starts `pelk bridge --machine <name>` with a --server per URL and `extra` arguments.
  void start_bridge(const std::vector<std::string>& servers, const std::vector<std::string>& extra = {});
  // Waits until its status says connected; fails the test with its log otherwise.
  void wait_connected(std::chrono::milliseconds limit = 15s);
  // Sends `signal` and waits for the bridge to end; its exit status.
  process::ExitStatus stop_bridge(int signal = SIGTERM);
  // Waits for the bridge to end by itself.
  std::optional<process::ExitStatus> wait_bridge(std::chrono::milliseconds limit);
  bool bridge_running();
  std::string log() const;

  void setup_perch(const std::string& id) const;
  // pelk with `args` and `input` over this machine's state root.
  process::Output pelk(const std::vector<std::string>& args, const std::string& input = "") const;
  // pelk send <to> <from> [--deferred] with `body` on its standard input; throws with what pelk
  // said unless it exits 0.
  void send(const std::string& from, const std::string& to, const std::string& body, bool deferred = false) const;
  std::size_t outbox_depth() const;

  // pelk read <perch> --format jsonl: every message waiting at the perch, in arrival order, now
  // marked read. Throws with what pelk said unless it exits 0.
  std::vector<Received> read(const std::string& perch) const;
  // How many messages wait in the perch's inbox, counted from the files.
  std::size_t inbox_count(const std::string& perch) const;
  StatusRead status() const;
  // Whether this machine's bridge has seen `address` in the other machines' presence.
  bool knows(const std::string& address) const;

 private:
  std::string name_;
  fs::path root_;
  fs::path log_;
  std::optional<process::Child> bridge_;
};

// Sends "<tag> 0" to "<tag> <count - 1>" on a thread of its own, so that a fault can land while
// messages are on their way: each body by `send`, or from `from` to `to` with pelk send.
class Sender {
 public:
  using Send = std::function<void(const std::string& body)>;
  Sender(std::string tag, std::size_t count, Send send);
  Sender(const Machine& machine, std::string from, std::string to, std::string tag, std::size_t count);
  ~Sender();
  // Waits for the last send: "" when every one succeeded, else what the first failure said.
  std::string finish();

 private:
  std::string error_;
  std::thread thread_;
};

// What arrived from each sender, judged against what each sent: `sent[tag]` messages with the
// bodies "<tag> <n>" for n from 0. Empty when each arrived once, in its sender's order; otherwise
// what went wrong, with the figures.
struct Tally {
  std::size_t arrived = 0;
  std::size_t duplicates = 0;
  std::size_t missing = 0;
  std::size_t out_of_order = 0;
  std::string describe() const;
  bool clean() const { return duplicates == 0 && missing == 0 && out_of_order == 0; }
};
Tally tally(const std::vector<Received>& received, const std::map<std::string, std::size_t>& sent);

// A bare NATS connection, for what a test publishes or asks by hand.
class Client {
 public:
  // Over TLS when `tls_ca` is given; its replies come to `inbox_prefix` when one is given.
  explicit Client(const std::string& url, const std::optional<fs::path>& tls_ca = {},
                  const std::string& inbox_prefix = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void publish(const std::string& subject, const std::map<std::string, std::string>& headers, const std::string& data);
  // The same, "" when the server stored it, else what it said.
  std::string try_publish(const std::string& subject, const std::map<std::string, std::string>& headers,
                          const std::string& data);
  // Without waiting for the stream's acknowledgement, as fast as a machine can; flush() waits
  // until the server has it all.
  void publish_fast(const std::string& subject, const std::map<std::string, std::string>& headers,
                    const std::string& data);
  void flush();
  natsConnection* get() const { return nc_; }
  // What the server refused, as the connection reported it ("Permissions Violation for ...").
  std::string errors() const;

 private:
  static void on_error(natsConnection*, natsSubscription*, natsStatus, void* closure);
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  mutable std::mutex mutex_;
  std::string errors_;
};

// What a machine's bridge shows of itself to anyone who looks: its log, its status file, and what
// pelk doctor and pelk list --remote (plain, verbose and --json) print.
std::string everything_shown(const Machine& machine);

}  // namespace pelk::bridge::testing
