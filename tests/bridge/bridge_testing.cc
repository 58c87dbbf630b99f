#include "bridge_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "files.h"
#include "outbox.h"
#include "perch.h"
#include "read_file.h"
#include "spool.h"

namespace pelk::bridge::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

process::Stdio log_file(const fs::path& path) { return process::Stdio::file(path.string(), O_WRONLY | O_CREAT | O_APPEND); }

}  // namespace

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

NatsServer::NatsServer(const fs::path& dir, std::string name, std::string config)
    : dir_(dir), name_(std::move(name)), port_(free_port()) {
  fs::create_directories(dir_);
  write_file_atomic(dir_ / (name_ + ".conf"),
                    "listen: 127.0.0.1:" + std::to_string(port_) + "\njetstream { store_dir: \"" + (dir_ / name_).string() +
                        "\" }\nmax_payload: 8MB\n" + config);
  start();
}

NatsServer::~NatsServer() {
  if (child_) {
    child_->kill_group(SIGKILL);
    child_->wait();
  }
}

void NatsServer::start() {
  child_ = process::Command(NATS_SERVER)
               .args({"-c", (dir_ / (name_ + ".conf")).string()})
               .stdout_mode(log_file(dir_ / (name_ + ".log")))
               .stderr_mode(log_file(dir_ / (name_ + ".log")))
               .process_group(0)
               .spawn();
  if (!wait_until([this] { return accepts(port_); }, 10s)) throw std::runtime_error("nats-server did not start:\n" + log());
}

void NatsServer::stop() {
  if (!child_) return;
  child_->kill_group(SIGTERM);
  child_->wait();
  child_.reset();
}

std::string NatsServer::log() const {
  std::error_code ec;
  return fs::exists(dir_ / (name_ + ".log"), ec) ? testkit::read_file(dir_ / (name_ + ".log")) : "";
}

Machine::Machine(const fs::path& dir, std::string name, const std::string& settings)
    : name_(std::move(name)), root_(dir / name_ / ".qev"), log_(dir / (name_ + ".bridge.log")) {
  make_dirs(root_);
  if (!settings.empty()) write_file_atomic(root_ / "bridge.json", settings);
}

Machine::~Machine() {
  if (bridge_) {
    bridge_->kill();
    bridge_->wait();
  }
}

void Machine::start_bridge(const std::vector<std::string>& servers, const std::vector<std::string>& extra) {
  process::Command command(PELK_LOCATION);
  command.args({"bridge", "--machine", name_});
  for (const std::string& url : servers) command.args({"--server", url});
  command.args(extra)
      .env("QEV_HOME", root_.string())
      .env("HOME", root_.parent_path().string())
      .stdin_mode(process::Stdio::Null)
      .stdout_mode(log_file(log_))
      .stderr_mode(log_file(log_));
  bridge_ = command.spawn();
}

void Machine::wait_connected(std::chrono::milliseconds limit) {
  bool connected = wait_until(
      [this] {
        StatusRead read = status();
        return read.running && read.status && read.status->connected && read.status->pid == bridge_->id();
      },
      limit);
  ASSERT_TRUE(connected) << "bridge of " << name_ << " did not connect:\n" << log();
}

process::ExitStatus Machine::stop_bridge(int signal) {
  ::kill(bridge_->id(), signal);
  process::ExitStatus status = bridge_->wait();
  bridge_.reset();
  return status;
}

std::optional<process::ExitStatus> Machine::wait_bridge(std::chrono::milliseconds limit) {
  std::optional<process::ExitStatus> status;
  wait_until([&] { return (status = bridge_->try_wait()).has_value(); }, limit);
  if (status) bridge_.reset();
  return status;
}

bool Machine::bridge_running() { return pelk::bridge::bridge_running(bridge_paths(root())); }

std::string Machine::log() const {
  std::error_code ec;
  return fs::exists(log_, ec) ? testkit::read_file(log_) : "";
}

void Machine::setup_perch(const std::string& id) const { Store(root()).setup(id, ::getpid(), "s"); }

std::string Machine::spool(const std::string& from, const std::string& to, const std::string& body, bool deferred) const {
  return Outbox(root()).spool(OutboundHeader{from, remote_address(to, "target"), utc_now_rfc3339()}, body, deferred);
}

std::size_t Machine::outbox_depth() const { return Outbox(root()).queued().size(); }

std::vector<Received> Machine::inbox(const std::string& perch) const {
  std::vector<Received> received;
  const fs::path dir = root_ / "pelkery" / perch / "inbox";
  for (const std::string& name : queued_messages(dir)) {
    const std::string bytes = testkit::read_file(dir / name);
    const std::size_t end = bytes.find('\n');
    const nlohmann::json header = nlohmann::json::parse(bytes.substr(0, end));
    received.push_back({name, header.at("from"), header.at("sent"), bytes.substr(end + 1)});
  }
  return received;
}

std::size_t Machine::inbox_count(const std::string& perch) const {
  return queued_messages(root_ / "pelkery" / perch / "inbox").size();
}

StatusRead Machine::status() const { return read_status(bridge_paths(root())); }

std::string Tally::describe() const {
  return std::to_string(arrived) + " arrived, " + std::to_string(duplicates) + " duplicates, " + std::to_string(missing) +
         " missing, " + std::to_string(out_of_order) + " out of order";
}

Tally tally(const std::vector<Received>& received, const std::map<std::string, std::size_t>& sent) {
  Tally result;
  std::map<std::string, std::set<std::size_t>> seen;
  std::map<std::string, std::size_t> next;
  for (const Received& message : received) {
    ++result.arrived;
    const std::size_t space = message.body.find(' ');
    const std::string tag = message.body.substr(0, space);
    const std::size_t n = std::stoul(message.body.substr(space + 1));
    if (!seen[tag].insert(n).second) {
      ++result.duplicates;
      continue;
    }
    if (n < next[tag]) ++result.out_of_order;
    next[tag] = std::max(next[tag], n + 1);
  }
  for (const auto& [tag, count] : sent) result.missing += count - seen[tag].size();
  return result;
}

Client::Client(const std::string& url) {
  if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK || natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) {
    throw std::runtime_error("cannot connect to " + url + ": " + nats_GetLastError(nullptr));
  }
}

Client::~Client() {
  jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
}

void Client::publish(const std::string& subject, const std::map<std::string, std::string>& headers, const std::string& data) {
  natsMsg* message = nullptr;
  natsMsg_Create(&message, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
  for (const auto& [key, value] : headers) natsMsgHeader_Add(message, key.c_str(), value.c_str());
  jsPubAck* ack = nullptr;
  const natsStatus status = js_PublishMsg(&ack, js_, message, nullptr, nullptr);
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(message);
  if (status != NATS_OK) throw std::runtime_error("cannot publish on " + subject + ": " + nats_GetLastError(nullptr));
}

}  // namespace pelk::bridge::testing
