/*
 * Runs real nats-server and `pelk bridge` processes for tests and gives tests handles to start,
 * stop, tap and question them. A NatsServer or PermittedServer comes first, its URL goes to
 * Machine::start_bridge, and wait_connected then holds the test until that very bridge reports a
 * connection. Messages leave through Machine::send, often on a Sender's thread, come back through
 * Machine::read, and tally compares the two by the number in each body. Relay sits between a
 * client and a server and records the bytes, while Client speaks to the server directly. Child
 * processes append to log files, whose text serves both as a readiness signal and as the detail in
 * failure messages. Relay and Client are also written to from other threads, so each guards its
 * records with a mutex.
 */
#include "bridge/bridge_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "store/files.h"
#include "store/outbox.h"
#include "store/perch.h"
#include "store/spool.h"
#include "support/scratch_home.h"
#include "testkit/read_file.h"

namespace pelk::bridge::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Opens a real connection and drops it at once, so a server that is listening sees a short-lived
// client for each call.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Appending matters: stdout and stderr go to the same path, and a process started again writes to
// the log of its earlier run. Without O_APPEND one writer would overwrite the other's text.
process::Stdio log_file(const fs::path& path) {
  return process::Stdio::file(path.string(), O_WRONLY | O_CREAT | O_APPEND);
}

// The lowest port that the kernel hands out by itself (bind to port 0, a connection's own end).
int lowest_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // Only the first of the file's two numbers is read; 32768 stands in when the file cannot be
  // read.
  return range >> low ? low : 32768;
}

// The port `port` could be bound now (0: one the kernel picks); -1 when it could not.
int bind_once(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  socklen_t size = sizeof address;
  // With port 0 the kernel chooses at bind, so getsockname is what reveals the number. The socket
  // never listens and is closed before the return, so the caller gets a number and not a
  // reservation.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : -1;
}

}  // namespace

int free_port() {
  // Below the kernel's own range, so that while a test's server is stopped no other program is
  // given its port by bind(0) and takes it; the server started again would then fail, and
  // the port would still accept.
  constexpr int kFirst = 10000;
  const int low = lowest_ephemeral_port();
  // Asks for more than 1000 ports between kFirst and the kernel's range before picking there. With
  // a low end of 32768 the pick is from 10000 to 32767; with 10500 the loop is skipped and the
  // kernel chooses.
  if (low > kFirst + 1000) {
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFirst, low - 1);
    // A port in use just costs one try. After 100 misses the kernel's choice below is taken, which
    // may lie in its own range.
    for (int tries = 0; tries < 100; ++tries) {
      if (const int port = bind_once(pick(random)); port > 0) return port;
    }
  }
  const int port = bind_once(0);
  if (port < 0) throw std::runtime_error("no free loopback port");
  return port;
}

std::string loopback_url(int port, const std::string& user_information) {
  return "nats://" + (user_information.empty() ? "" : user_information + "@") + "127.0.0.1:" + std::to_string(port);
}

bool can_make_tls_files() { return *OPENSSL_PROGRAM != '\0'; }

// Three openssl runs that build on each other's files: the CA's key and certificate, the server's
// key and signing request, then the certificate that the CA signs from that request. Their order
// in `steps` is therefore fixed. The CA key, request and extension file stay in `dir` beside the
// files returned.
TlsFiles make_tls_files(const fs::path& dir) {
  fs::create_directories(dir);
  const TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const fs::path ca_key = dir / "ca.key", request = dir / "server.csr", extensions = dir / "server.ext";
  // Clients that verify the server by its IP address look for it in the subject alternative name,
  // so the common name alone would not do.
  write_file_atomic(extensions, "subjectAltName=IP:127.0.0.1\n");
  // Shared by the two steps that create a key. -nodes leaves the key unencrypted, so neither
  // openssl nor nats-server needs a passphrase.
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-days", "1", "-subj", "/CN=pelk test CA", "-keyout", ca_key.string(), "-out",
       files.ca.string()},
      {"req", "-subj", "/CN=127.0.0.1", "-keyout", files.key.string(), "-out", request.string()},
      {"x509", "-req", "-days", "1", "-in", request.string(), "-CA", files.ca.string(), "-CAkey", ca_key.string(),
       "-CAcreateserial", "-extfile", extensions.string(), "-out", files.cert.string()},
  };
  // Put after "req" and "-x509" here and after "req" alone in the next step, since the subcommand
  // must stay the first argument. The third step only signs and makes no key.
  steps[0].insert(steps[0].begin() + 2, key.begin(), key.end());
  steps[1].insert(steps[1].begin() + 1, key.begin(), key.end());
  for (const std::vector<std::string>& step : steps) {
    const process::Output out = process::Command(OPENSSL_PROGRAM).args(step).current_dir(dir.string()).output();
    if (!out.status.success())
      throw std::runtime_error("openssl " + step[0] + ": " + out.status.describe() + "\n" + out.stderr_bytes);
  }
  return files;
}

std::string tls_config(const TlsFiles& files) {
  return "tls { cert_file: \"" + files.cert.string() + "\", key_file: \"" + files.key.string() + "\" }\n";
}

// Builds the seed as nkeys encode it: two prefix bytes, 32 key bytes, a checksum, all in base32
// without padding. The key bytes come from a fixed formula, so each call returns the same text,
// which made_up_seed relies on.
std::string made_up_creds() {
  // The two prefixes are packed in five-bit steps so that they show as letters in base32. 18 << 3
  // is 144, and with the top bits of 20 << 3 (160 >> 5 = 5) the first byte is 149, or 10010101.
  // Its first five bits are 18, "S"; the next five, running into the zero byte after it, are 20,
  // "U".
  unsigned char raw[36] = {18 << 3 | (20 << 3) >> 5, ((20 << 3) & 31) << 3};
  for (int i = 0; i < 32; ++i) raw[2 + i] = static_cast<unsigned char>(i * 37 + 11);
  // CRC-16 with polynomial 0x1021, starting from zero and taking the high bit first, over the 34
  // bytes before it. It is stored low byte first.
  std::uint16_t crc = 0;
  for (int i = 0; i < 34; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (raw[i] << 8));
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  raw[34] = static_cast<unsigned char>(crc & 0xff);
  raw[35] = static_cast<unsigned char>(crc >> 8);
  std::string seed;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : raw) {
    buffer = (buffer << 8) | byte;
    // The buffer is never masked: older bits shift out at the top after they were used, and & 31
    // picks out the five that are wanted. `bits` counts those not yet written.
    bits += 8;
    while (bits >= 5) seed += alphabet[(buffer >> (bits -= 5)) & 31];
  }
  // 36 bytes are 288 bits, which give 57 letters and leave 3 bits. These are shifted left by 2 to
  // fill the 58th letter.
  if (bits > 0) seed += alphabet[(buffer << (5 - bits)) & 31];
  return "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.e30.c2ln\n------END NATS USER "
         "JWT------\n\n"
         "-----BEGIN USER NKEY SEED-----\n" +
         seed + "\n------END USER NKEY SEED------\n";
}

std::string made_up_seed() {
  const std::string creds = made_up_creds();
  // The seed is found by its "SU" at the start of a line; the + 1 steps over the newline that was
  // part of the search.
  const std::size_t start = creds.find("\nSU") + 1;
  return creds.substr(start, creds.find('\n', start) - start);
}

// The listener is bound and listening before the thread exists, so a client may connect as soon as
// the constructor returns. The thread starts last because run() uses the descriptors set here.
Relay::Relay(int target_port) : target_port_(target_port), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  int stop[2];
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(stop, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot set up the relay");
  }
  stop_read_.reset(stop[0]);
  stop_write_.reset(stop[1]);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  // One byte in the pipe wakes the poll in run(), which has no timeout and would otherwise leave
  // the join waiting forever.
  [[maybe_unused]] const ssize_t n = ::write(stop_write_.get(), "x", 1);
  thread_.join();
}

std::string Relay::from_clients() const {
  std::lock_guard lock(mutex_);
  return from_clients_;
}

std::string Relay::from_server() const {
  std::lock_guard lock(mutex_);
  return from_server_;
}

std::size_t Relay::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// One thread serves every connection with a poll loop. `links` belongs to that thread alone; only
// the two records and `ended_` are shared with callers, and the mutex is held just for those,
// never during a read, send or poll.
void Relay::run() {
  struct Link {
    posix::UniqueFd client;
    posix::UniqueFd server;
  };
  std::vector<Link> links;
  // Passes what `from` has to `to`; false when the link is done.
  auto pass = [this](int from, int to, std::string& record) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    // End of stream and a read error both finish the link, and with it both of its directions.
    if (n <= 0) return false;
    {
      std::lock_guard lock(mutex_);
      // Recorded before it is sent on, so that once the receiver has acted on some bytes a test
      // finds them in the record.
      record.append(buffer, static_cast<std::size_t>(n));
    }
    for (ssize_t sent = 0; sent < n;) {
      // A send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return; SIGPIPE would by default end the whole test program.
      const ssize_t wrote = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      sent += wrote;
    }
    return true;
  };
  for (;;) {
    // The list is rebuilt each round: the stop pipe at 0, the listener at 1, then link i's client
    // at 2 + 2i and its server at 3 + 2i. The second link (i = 1) is thus at 4 and 5.
    std::vector<pollfd> fds = {{stop_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const Link& link : links) {
      fds.push_back({link.client.get(), POLLIN, 0});
      fds.push_back({link.server.get(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    std::vector<Link> kept;
    for (std::size_t i = 0; i < links.size(); ++i) {
      Link& link = links[i];
      bool open = true;
      // Any event counts and not just POLLIN, since a hang-up or an error must reach the read in
      // `pass` to end the link.
      if (fds[2 + 2 * i].revents != 0) open = pass(link.client.get(), link.server.get(), from_clients_);
      if (open && fds[3 + 2 * i].revents != 0) open = pass(link.server.get(), link.client.get(), from_server_);
      if (open) {
        kept.push_back(std::move(link));
      } else {
        std::lock_guard lock(mutex_);
        ++ended_;
      }
    }
    // The links that ended close here.
    links = std::move(kept);
    // New connections are taken after the loop over the links, because `fds` has no entries for
    // them until the next round. Adding one earlier would make that loop index past the end of
    // `fds`.
    if (fds[1].revents & POLLIN) {
      posix::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      posix::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in target = loopback(target_port_);
      // When the target does not accept, both descriptors close at the end of this block: the
      // client sees its connection drop, and `ended_` does not count it.
      if (client && ::connect(server.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        links.push_back({std::move(client), std::move(server)});
      }
    }
  }
}

// The port is chosen once and written to the configuration, so a server stopped and started again
// comes back at the same URL with the same JetStream directory.
NatsServer::NatsServer(const fs::path& dir, std::string name, std::string config)
    : dir_(dir), name_(std::move(name)), port_(free_port()) {
  fs::create_directories(dir_);
  write_file_atomic(dir_ / (name_ + ".conf"), "listen: 127.0.0.1:" + std::to_string(port_) +
                                                  "\njetstream { store_dir: \"" + (dir_ / name_).string() +
                                                  "\" }\nmax_payload: 8MB\n" + config);
  start();
}

NatsServer::~NatsServer() {
  if (child_) {
    // The server was started in a process group of its own, so the signal reaches its children too
    // and not the test program. The wait reaps it.
    child_->kill_group(SIGKILL);
    child_->wait();
  }
}

// Also used to start the server again after stop(). The former run must be gone by then, as
// `child_` is replaced and the port has to be free.
void NatsServer::start() {
  // The log grows across runs, so an earlier "Server is ready" may already be in it. If it holds
  // 5000 bytes now, the search below starts at byte 5000 and finds only what this run writes.
  const std::size_t earlier = log().size();
  child_ = process::Command(NATS_SERVER)
               .args({"-c", (dir_ / (name_ + ".conf")).string()})
               .stdout_mode(log_file(dir_ / (name_ + ".log")))
               .stderr_mode(log_file(dir_ / (name_ + ".log")))
               .process_group(0)
               .spawn();
  // Ready when this run says so: another program that took the port would accept as well.
  std::optional<process::ExitStatus> ended;
  const bool ready = eventually(
      [&] {
        ended = child_->try_wait();
        // An exit ends the wait at once, so a bad configuration fails right away and not after the
        // full 10 seconds.
        return ended || (log().find("Server is ready", earlier) != std::string::npos && accepts(port_));
      },
      10s);
  if (ended) {
    // The process has been reaped by try_wait, so it is forgotten here; stop() and the destructor
    // then have nothing to signal.
    child_.reset();
    throw std::runtime_error("nats-server " + name_ + " ended at its start (" + ended->describe() + "):\n" +
                             log().substr(earlier));
  }
  if (!ready) throw std::runtime_error("nats-server " + name_ + " did not start:\n" + log().substr(earlier));
}

void NatsServer::stop() {
  if (!child_) return;
  child_->kill_group(SIGTERM);
  child_->wait();
  child_.reset();
}

std::string NatsServer::log() const {
  std::error_code ec;
  // A log that does not exist yet reads as empty, which start() needs on the first run.
  return fs::exists(dir_ / (name_ + ".log"), ec) ? testkit::read_file(dir_ / (name_ + ".log")) : "";
}

// `name` has been moved from by the time `root_` and `log_` are built, so both use `name_`. This
// depends on `name_` being declared first.
Machine::Machine(const fs::path& dir, std::string name, const std::string& settings)
    : name_(std::move(name)), root_(pelk::testing::state_root(dir / name_)), log_(dir / (name_ + ".bridge.log")) {
  make_dirs(root_);
  if (!settings.empty()) write_file_atomic(root_ / "bridge.json", settings);
}

Machine::~Machine() {
  if (bridge_) {
    bridge_->kill();
    bridge_->wait();
  }
}

// The bridge runs in the background with its output appended to this machine's log, so a second
// start continues the same file. The Child kept in `bridge_` is what the wait and stop methods
// work on.
void Machine::start_bridge(const std::vector<std::string>& servers, const std::vector<std::string>& extra) {
  process::Command command = pelk::testing::pelk_at(home());
  command.args({"bridge", "--machine", name_});
  for (const std::string& url : servers) command.args({"--server", url});
  command.args(extra).stdin_mode(process::Stdio::Null).stdout_mode(log_file(log_)).stderr_mode(log_file(log_));
  bridge_ = command.spawn();
}

// Needs a bridge started before it, as it asks for the child's id.
void Machine::wait_connected(std::chrono::milliseconds limit) {
  bool connected = eventually(
      [this] {
        StatusRead read = status();
        // The pid is compared because a status file left by an earlier bridge could still say
        // connected.
        return read.running && read.status && read.status->connected && read.status->pid == bridge_->id();
      },
      limit);
  // A failed ASSERT returns from this method only; the test that called it runs on unless it
  // checks for the fatal failure itself.
  ASSERT_TRUE(connected) << "bridge of " << name_ << " did not connect:\n" << log();
}

// Requires a running `bridge_`. Clearing it afterwards keeps the destructor from signalling a
// process that was already reaped.
process::ExitStatus Machine::stop_bridge(int signal) {
  ::kill(bridge_->id(), signal);
  process::ExitStatus status = bridge_->wait();
  bridge_.reset();
  return status;
}

// Empty when the limit passes first; the bridge is then kept, so that stop_bridge or the
// destructor can still end it.
std::optional<process::ExitStatus> Machine::wait_bridge(std::chrono::milliseconds limit) {
  std::optional<process::ExitStatus> status;
  eventually([&] { return (status = bridge_->try_wait()).has_value(); }, limit);
  if (status) bridge_.reset();
  return status;
}

// Judged from the state root and not from `bridge_`. The full qualification is needed, as the bare
// name would find this method itself.
bool Machine::bridge_running() { return pelk::bridge::bridge_running(bridge_paths(root())); }

std::string Machine::log() const {
  std::error_code ec;
  return fs::exists(log_, ec) ? testkit::read_file(log_) : "";
}

void Machine::setup_perch(const std::string& id) const { Store(root()).setup(id, ::getpid(), "s"); }

// Does not judge the exit status; callers look at it in the Output when it matters to them.
process::Output Machine::pelk(const std::vector<std::string>& args, const std::string& input) const {
  return pelk::testing::pelk_at(home()).args(args).input(input).output();
}

void Machine::send(const std::string& from, const std::string& to, const std::string& body, bool deferred) const {
  std::vector<std::string> args = {"send", to, from};
  if (deferred) args.push_back("--deferred");
  const process::Output out = pelk(args, body);
  // Success takes both a zero exit status and stderr that begins with the line SENT:<to>.
  if (!out.status.success() || out.stderr_bytes.find("SENT:" + to + "\n") != 0) {
    throw std::runtime_error("pelk send " + to + " " + from + " on " + name_ + ": " + out.status.describe() + "\n" +
                             out.stderr_bytes);
  }
}

std::size_t Machine::outbox_depth() const { return Outbox(root()).queued().size(); }

namespace {

// Collects six bits per character and writes a byte whenever eight are there. "TWE=" gives 18 bits
// up to the padding: the bytes "Ma", with the last two bits dropped.
std::string from_base64(std::string_view text) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) throw std::runtime_error("not base64: " + std::string(text.substr(0, 40)));
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) bytes += static_cast<char>((buffer >> (bits -= 8)) & 0xff);
  }
  return bytes;
}

}  // namespace

std::vector<Received> Machine::read(const std::string& perch) const {
  const process::Output out = pelk({"read", perch, "--format", "jsonl"});
  if (!out.status.success()) throw std::runtime_error("pelk read " + perch + " on " + name_ + ": " + out.stderr_bytes);
  std::vector<Received> received;
  std::istringstream lines(out.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    // Each line is one JSON object. A missing field, or a line that is not JSON, throws rather
    // than giving a half-filled message.
    const nlohmann::json m = nlohmann::json::parse(line);
    received.push_back(
        {m.at("id"), m.at("from"), m.at("time"),
         m.contains("body") ? m.at("body").get<std::string>() : from_base64(m.at("body_base64").get<std::string>()),
         m.at("deferred")});
  }
  return received;
}

// Counts without running pelk read, so the messages stay unread.
std::size_t Machine::inbox_count(const std::string& perch) const {
  return queued_messages(root_ / "pelkery" / perch / "inbox").size();
}

StatusRead Machine::status() const { return read_status(bridge_paths(root())); }

bool Machine::knows(const std::string& address) const {
  // The newline ends the match at the full address: without it a@m would also be found in a line
  // for a@m2.
  return pelk({"list", "--remote"}).stderr_bytes.find("ACTIVE:" + address + "\n") != std::string::npos;
}

// The thread uses `error_`, which is declared before `thread_` and so is ready when the thread
// starts. The first failure ends the loop, and the messages after it are not sent. It is caught
// here because an exception that leaves a thread ends the program.
Sender::Sender(std::string tag, std::size_t count, Send send)
    : thread_([this, tag = std::move(tag), count, send = std::move(send)] {
        try {
          for (std::size_t i = 0; i < count; ++i) send(tag + " " + std::to_string(i));
        } catch (const std::exception& e) {
          error_ = e.what();
        }
      }) {}

// The machine is held by reference and used from the thread, so it must outlive this Sender.
Sender::Sender(const Machine& machine, std::string from, std::string to, std::string tag, std::size_t count)
    : Sender(std::move(tag), count, [&machine, from = std::move(from), to = std::move(to)](const std::string& body) {
        machine.send(from, to, body);
      }) {}

Sender::~Sender() {
  if (thread_.joinable()) thread_.join();
}

std::string Sender::finish() {
  // The join is also what makes reading `error_` valid without a lock. The check lets finish() be
  // called again and the destructor run after it.
  if (thread_.joinable()) thread_.join();
  return error_;
}

std::string Tally::describe() const {
  return std::to_string(arrived) + " arrived, " + std::to_string(duplicates) + " duplicates, " +
         std::to_string(missing) + " missing, " + std::to_string(out_of_order) + " out of order";
}

// With 4 sent and the numbers 0, 2, 1, 1 received, the 2 raises `next` to 3, the first 1 is below
// that and counts as out of order, and the second 1 is a duplicate. Three different numbers were
// seen, so one is missing: 4 arrived, 1 duplicate, 1 missing, 1 out of order.
Tally tally(const std::vector<Received>& received, const std::map<std::string, std::size_t>& sent) {
  Tally result;
  std::map<std::string, std::set<std::size_t>> seen;
  std::map<std::string, std::size_t> next;
  for (const Received& message : received) {
    ++result.arrived;
    // The tag ends at the first space, so a tag must not contain one.
    const std::size_t space = message.body.find(' ');
    const std::string tag = message.body.substr(0, space);
    const std::size_t n = std::stoul(message.body.substr(space + 1));
    if (!seen[tag].insert(n).second) {
      ++result.duplicates;
      continue;
    }
    // Only a late message counts here. A jump forward does not, since the gap shows up as missing
    // if it is never filled.
    if (n < next[tag]) ++result.out_of_order;
    next[tag] = std::max(next[tag], n + 1);
  }
  // A tag from which nothing came gets an empty set here, so its whole count is missing.
  for (const auto& [tag, count] : sent) result.missing += count - seen[tag].size();
  return result;
}

// Each step runs only while the status is still NATS_OK, so the first failure falls through to the
// cleanup and is the one reported.
Client::Client(const std::string& url, const std::optional<fs::path>& tls_ca, const std::string& inbox_prefix) {
  natsOptions* options = nullptr;
  natsStatus status = natsOptions_Create(&options);
  const char* servers[] = {url.c_str()};
  if (status == NATS_OK) status = natsOptions_SetServers(options, servers, 1);
  if (status == NATS_OK && tls_ca) status = natsOptions_SetSecure(options, true);
  if (status == NATS_OK && tls_ca) status = natsOptions_LoadCATrustedCertificates(options, tls_ca->c_str());
  if (status == NATS_OK && !inbox_prefix.empty())
    status = natsOptions_SetCustomInboxPrefix(options, inbox_prefix.c_str());
  if (status == NATS_OK) status = natsOptions_SetErrorHandler(options, on_error, this);
  if (status == NATS_OK) status = natsConnection_Connect(&nc_, options);
  if (status == NATS_OK) status = natsConnection_JetStream(&js_, nc_, nullptr);
  natsOptions_Destroy(options);
  if (status != NATS_OK) {
    const std::string why = nats_GetLastError(nullptr);
    // The destructor does not run for a constructor that throws, so what was made so far is
    // released here, after the error text was copied.
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
    throw std::runtime_error("cannot connect to " + url + ": " + why);
  }
}

// The library calls this on a thread of its own, hence the lock. `closure` is the Client that the
// constructor registered.
void Client::on_error(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
  auto* client = static_cast<Client*>(closure);
  std::string what = natsStatus_GetText(status);
  if (const char* detail = nats_GetLastError(nullptr); detail && *detail) what += std::string(" (") + detail + ")";
  std::lock_guard lock(client->mutex_);
  client->errors_ += what + "\n";
}

std::string Client::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

Client::~Client() {
  // The JetStream context was made from the connection, so it goes first.
  jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
}

namespace {

// The caller owns the message and must destroy it. The length is passed along, so `data` may
// contain zero bytes.
natsMsg* made_message(const std::string& subject, const std::map<std::string, std::string>& headers,
                      const std::string& data) {
  natsMsg* message = nullptr;
  natsMsg_Create(&message, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
  for (const auto& [key, value] : headers) natsMsgHeader_Add(message, key.c_str(), value.c_str());
  return message;
}

}  // namespace

std::string Client::try_publish(const std::string& subject, const std::map<std::string, std::string>& headers,
                                const std::string& data) {
  natsMsg* message = made_message(subject, headers, data);
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  // Waits for the stream's acknowledgement. The message still belongs to this method afterwards,
  // whether or not it was stored.
  const natsStatus status = js_PublishMsg(&ack, js_, message, nullptr, &code);
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(message);
  if (status == NATS_OK) return "";
  return std::string(natsStatus_GetText(status)) + " (" + nats_GetLastError(nullptr) + ") [JetStream error " +
         std::to_string(static_cast<int>(code)) + "]";
}

void Client::publish(const std::string& subject, const std::map<std::string, std::string>& headers,
                     const std::string& data) {
  if (const std::string why = try_publish(subject, headers, data); !why.empty())
    throw std::runtime_error("cannot publish on " + subject + ": " + why);
}

// Publishes on the plain connection, so a success here only means the client library took the
// message. A refusal by the server comes later, through on_error, and shows in errors().
void Client::publish_fast(const std::string& subject, const std::map<std::string, std::string>& headers,
                          const std::string& data) {
  natsMsg* message = made_message(subject, headers, data);
  const natsStatus status = natsConnection_PublishMsg(nc_, message);
  natsMsg_Destroy(message);
  if (status != NATS_OK) throw std::runtime_error("cannot publish on " + subject + ": " + nats_GetLastError(nullptr));
}

void Client::flush() {
  // Makes a round trip to the server and gives it up to 10000 ms.
  if (natsConnection_FlushTimeout(nc_, 10000) != NATS_OK)
    throw std::runtime_error(std::string("cannot flush: ") + nats_GetLastError(nullptr));
}

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // Continues after the inserted text, or a machine named "laptop2" would be replaced inside
  // itself without end. `from` must not be empty.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

}  // namespace

// Cuts the sample out of the document itself, so that the tests run with the permissions users are
// told to set.
std::string sample_user(const std::string& machine, const std::string& password) {
  const std::string doc = testkit::read_file(PELK_BRIDGE_DOC);
  const std::size_t section = doc.find("## Permissions");
  const std::size_t list = doc.find("users = [\n", section);
  const std::size_t end = doc.find("# ... one such user per machine", list);
  // Each search starts where the one before it matched, and a miss carries over to the next, so a
  // changed heading or marker ends here and not in a wrong cut.
  if (section == std::string::npos || list == std::string::npos || end == std::string::npos)
    throw std::runtime_error(std::string("no sample of permissions in ") + PELK_BRIDGE_DOC);
  const std::size_t start = list + std::string_view("users = [\n").size();
  // Ends after the newline before the closing marker's line, so that line's indentation is left
  // out as well.
  std::string user = doc.substr(start, doc.rfind('\n', end) + 1 - start);
  // The machine goes in before the password: the other way round, a password containing "laptop"
  // would be altered too.
  replace_all(user, "laptop", machine);
  replace_all(user, "\"...\"", "\"" + password + "\"");
  return user;
}

namespace {

// The users' passwords follow the pattern that PermittedServer::as puts into its URLs, so the two
// must change together.
std::string permitted_config(const TlsFiles& tls, const std::vector<std::string>& machines) {
  std::string config = tls_config(tls) + "authorization {\n  users = [\n    { user: admin, password: \"admin-pw\" }\n";
  for (const std::string& machine : machines) config += sample_user(machine, machine + "-pw");
  return config + "  ]\n}\n";
}

}  // namespace

PermittedServer::PermittedServer(const fs::path& dir, const std::vector<std::string>& machines)
    : tls(make_tls_files(dir / "tls")), server(dir, "server", permitted_config(tls, machines)) {}

std::vector<std::string> PermittedServer::as(const std::string& user) const {
  return {loopback_url(server.port(), user + ":" + user + "-pw")};
}

std::string everything_shown(const Machine& machine) {
  std::string shown = machine.log();
  const fs::path status = bridge_paths(machine.root()).status();
  std::error_code ec;
  if (fs::exists(status, ec)) shown += testkit::read_file(status);
  const std::vector<std::vector<std::string>> commands = {
      {"doctor"}, {"list", "--remote", "--all", "--verbose"}, {"list", "--remote", "--json"}};
  for (const std::vector<std::string>& command : commands) {
    // The exit status is ignored on purpose: what a failing command prints is shown to the user as
    // well, so it belongs in the result.
    const process::Output out = machine.pelk(command);
    shown += out.stdout_bytes + out.stderr_bytes;
  }
  return shown;
}

}  // namespace pelk::bridge::testing
