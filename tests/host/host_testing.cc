/*
 * Each test works in a scratch home with its own project directory, a scripted model service, and
 * host or pelk processes whose environment points at that service. serve() has to run before any
 * session or live command is started, because the service's URL comes from an optional that only
 * serve() fills. The service is given the same log path that log_ reads, so the waiting and
 * checking methods can compare what the model was shown with the files in the perch directories
 * and with pelk's own output.
 */
#include "host/host_testing.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace host_testing {

HostSession::HostSession() {
  fs::create_directories(home() / ".claude");
  fs::create_directories(project());
}

Host HostSession::start(const json& conversations) {
  serve(conversations);
  return open_host();
}

void HostSession::serve(const json& conversations) {
  json script = {{"conversations", conversations},
                 {"vars", {{"worker", R"(Your pelk perch is ([A-Za-z0-9._-]+), a worker)"}}}};
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before the service is given its path.
  std::ofstream(home_.beside("script.json")) << script.dump();
  // On a second call, emplace destroys the running service before it constructs the new one.
  service_.emplace(home_.beside("script.json"), log_path());
}

// Returns the caller's own command for chaining, so the reference is good only as long as that
// object lives.
process::Command& HostSession::with_stand_in(process::Command& command) const {
  return command.current_dir(project().string())
      .env("ANTHROPIC_BASE_URL", service_->url())
      .env("ANTHROPIC_API_KEY", "stand-in")
      .env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
      .env("DISABLE_AUTOUPDATER", "1")
      // The agent host that runs a Psyche started from the session (it is not on the PATH).
      .env("PELK_AGENT_HOST", HOST_CLAUDE);
}

process::Command HostSession::host_command() const {
  // getenv gives null when PATH is unset, hence the fallback below. The built pelk's directory
  // goes in front: /b/pelk with a PATH of /usr/bin gives /b:/usr/bin.
  const char* path = std::getenv("PATH");
  process::Command command(HOST_CLAUDE);
  pelk::testing::at_home(command, home())
      .args({"--plugin-dir", PLUGIN_DIR, "--allowedTools", "Bash", "Agent", "Monitor"})
      .env("PATH", fs::path(PELK_LOCATION).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  with_stand_in(command);
  return command;
}

Host HostSession::open_host() { return Host(host_command()); }

std::map<std::string, std::string> HostSession::stand_in_environment() const {
  process::Command command(HOST_CLAUDE);
  pelk::testing::at_home(command, home());
  with_stand_in(command);
  std::map<std::string, std::string> environment;
  for (const std::string& entry : command.environment()) {
    // Splitting at the first equals sign keeps later ones in the value: A=b=c becomes A with b=c.
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  // The terminal is a new one, not one inside the tmux that may run the tests.
  environment.erase("TMUX");
  environment.erase("TMUX_PANE");
  const auto path = environment.find("PATH");
  environment["PATH"] = fs::path(PELK_LOCATION).parent_path().string() + ":" +
                        (path != environment.end() ? path->second : std::string("/usr/bin:/bin"));
  return environment;
}

process::Output HostSession::live_pelk(const std::vector<std::string>& args, const std::string& input) const {
  process::Command command = home_.pelk(args);
  return with_stand_in(command).input(input).output();
}

void HostSession::TearDown() {
  if (HasFailure()) std::cerr << "the stand-in's exchanges:\n" << log_.transcript();
}

// The condition is checked again as host events are read, whatever the event is. A timeout records
// a non-fatal failure and returns, so callers carry on with the condition unmet.
void HostSession::wait_for_log(Host& host, const std::function<bool()>& done, const std::string& what, int seconds) {
  if (host.read_events_until([&](const json*) { return done(); }, seconds)) return;
  ADD_FAILURE() << "waited " << seconds << " s for " << what << "; the host's events:\n" << host.events();
}

std::string HostSession::messages(const fs::path& perch) const {
  std::string all;
  for (const char* dir : {"inbox", "read"}) {
    std::error_code ec;
    // With the error code, a missing directory yields an empty range instead of throwing, so a
    // perch without inbox or read adds nothing.
    for (const auto& entry : fs::directory_iterator(perch / dir, ec)) all += testkit::read_file(entry.path()) + "\n";
  }
  return all;
}

void HostSession::report_reached(std::size_t reached, std::size_t sent) {
  const std::string figure = std::to_string(reached) + " of " + std::to_string(sent);
  RecordProperty("bodies_reached_the_model", figure);
  std::cout << "bodies reached the model: " << figure << std::endl;
  EXPECT_EQ(reached, sent) << "bodies reached the model: " << figure;
}

void HostSession::wait_until_read(Host& host, const std::string& match, const std::vector<Body>& bodies, int seconds) {
  wait_for_log(
      host, [&] { return reached(match, bodies, false) == bodies.size(); },
      std::to_string(bodies.size()) + " bodies read by " + match, seconds);
  // HasFailure() also covers failures from earlier in the test, so the details below can be
  // printed even when this wait succeeded.
  if (!HasFailure()) return;
  std::string trouble;
  for (const auto& [id, message] : log_.seen_by(match, trouble)) {
    std::cerr << "seen " << id << " from " << message.from << ": " << message.text.size() << " bytes, whole "
              << message.whole << " times, " << message.partial.size() << " bytes in parts\n";
  }
  std::cerr << "out of frame: " << (trouble.empty() ? "nothing" : trouble) << "\n";
}

void HostSession::expect_nothing_left(const fs::path& perch) const {
  for (const char* dir : {"inbox", "claimed"}) {
    std::string names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(perch / dir, ec)) {
      const std::string name = entry.path().filename().string();
      // A dot-named file is tolerated in inbox but counts as left over in claimed.
      if (std::string(dir) == "claimed" || !name.starts_with(".")) names += name + " ";
    }
    EXPECT_EQ(names, "") << "left in " << (perch / dir);
  }
  EXPECT_FALSE(fs::exists(perch / "read.cursor")) << "a message of " << perch << " is left half read";
}

// With no events the check passes without having tested anything; the returned count lets the
// caller notice that.
std::size_t HostSession::expect_no_event_suppressed(const std::string& match) const {
  std::size_t events = 0;
  for (const json& item : shown(match)) {
    if (item["kind"] != "event") continue;
    ++events;
    EXPECT_EQ(item["text"].get<std::string>().find("events suppressed"), std::string::npos) << item["text"];
  }
  return events;
}

pid_t HostSession::begin_listening(Host& host, const std::string& match, const std::string& id) {
  host.say(match + " listen", "Listening.");
  return watcher_at(host, id);
}

// Each send finishes before the next starts, which keeps the order of bodies; a failed one is
// recorded and the rest still go out.
void HostSession::send_all(const std::string& id, const std::vector<Body>& bodies) const {
  for (const Body& body : bodies) {
    const process::Output out = pelk({"send", id, body.from}, body.bytes);
    EXPECT_EQ(out.status.code(), 0) << out.stderr_bytes;
  }
}

// Returns 0, after recording a failure, if no watch shows up within 30 seconds.
pid_t HostSession::watcher_at(Host& host, const std::string& id) {
  pid_t pid = 0;
  wait_for_log(
      host,
      [&] {
        // Parsing without exceptions turns unreadable output into a discarded value, which just
        // means another try.
        const json listed = json::parse(pelk({"list", "--all", "--json"}).stdout_bytes, nullptr, false);
        if (listed.is_discarded()) return false;
        for (const json& perch : listed["perches"]) {
          if (perch["id"] == id && perch["watcher_pid"].is_number()) pid = perch["watcher_pid"].get<pid_t>();
        }
        return pid != 0;
      },
      "a watch at " + id, 30);
  return pid;
}

void HostSession::expect_all_retired() const {
  process::Output listed = pelk({"list", "--all"});
  EXPECT_EQ(listed.stderr_bytes.find("ACTIVE:"), std::string::npos) << listed.stderr_bytes;
  std::error_code ec;
  // The existence test comes first because is_empty throws on a missing path; no sessions
  // directory counts as no sessions.
  EXPECT_TRUE(!fs::exists(root() / "sessions") || fs::is_empty(root() / "sessions")) << "a session file is left";
}

// The thread starts during construction and uses the other members, which is safe because thread_
// is declared last and so initialised after them. It holds the session by reference, so the
// session must outlive this object.
HostSession::Trickle::Trickle(const HostSession& session, const std::string& id, std::chrono::milliseconds interval,
                              int most)
    : thread_([&session, id, interval, most, this] {
        for (int i = 1; i <= most && !stopping_; ++i) {
          // The last argument is true for i = 3, 7, 11 and so on, while the index below rotates
          // through the kinds.
          const std::vector<Body> kinds = varied("bob", "m" + std::to_string(i), i % 4 == 3);
          const Body& body = kinds[i % kinds.size()];
          const process::Output out = session.pelk({"send", id, body.from}, body.bytes);
          EXPECT_EQ(out.status.code(), 0) << out.stderr_bytes;
          // Only accepted sends are recorded, so the result of stop() can be compared with what
          // arrived.
          if (out.status.code() == 0) sent_.push_back(body);
          if (out.stderr_bytes.find("nobody listens") != std::string::npos) ++unheard_;
          std::this_thread::sleep_for(interval);
        }
        done_ = true;
      }) {}

const std::vector<Body>& HostSession::Trickle::stop() {
  stopping_ = true;
  // sent_ has no lock, so it may be read only after this join. A stop can take as long as one send
  // plus one interval. The joinable() test lets the destructor call stop() again.
  if (thread_.joinable()) thread_.join();
  return sent_;
}

}  // namespace host_testing
