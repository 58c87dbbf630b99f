// Support for the process tests of live mode: a scratch home whose pelk runs the stand-in host
// (tests/stand_in_host) as the agent host, with a script of the test's own; runners run beside
// the test with their output in a file; what the stand-in saw, and what perches hold, read back.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process/process.h"
#include "store/files.h"
#include "store/message.h"
#include "support/frames.h"
#include "support/received.h"
#include "support/scratch_home.h"
#include "testkit/eventually.h"
#include "testkit/read_file.h"
#include "testkit/tree.h"

namespace pelk::live_testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A rule of the stand-in host's script (see stand_in_host.cc).
inline json rule(const std::string& match, const std::string& reply) { return {{"match", match}, {"reply", reply}}; }
inline json with(json r, const std::string& key, json value) {
  r[key] = std::move(value);
  return r;
}

using testkit::eventually;

using testing::Received;

class LiveHome {
 public:
  LiveHome() {
    make_dirs(project());
    make_dirs(project() / ".git");
    script({});
  }

  fs::path home() const { return home_.home(); }
  fs::path root() const { return home_.root(); }
  fs::path perch(const std::string& id) const { return home_.perch(id); }
  fs::path live_dir(const std::string& self) const { return perch(self + "-psyche") / "live"; }
  // The Self's working directory: a git checkout.
  fs::path project() const { return home_.beside("work/proj"); }
  fs::path script_path() const { return home_.beside("script.json"); }
  fs::path host_log() const { return home_.beside("host.jsonl"); }

  // The stand-in host's script: its rules, tried in order (a [LIVE_START] turn that no rule
  // matches gets an empty answer).
  void script(const std::vector<json>& rules, json extra = json::object()) {
    extra["turns"] = rules;
    std::ofstream(script_path()) << extra.dump();
  }

  // pelk at the home, run from the Self's working directory, the stand-in as its agent host.
  process::Command pelk(const std::vector<std::string>& args) const {
    process::Command command = home_.pelk(args);
    command.current_dir(project().string())
        .env("PELK_AGENT_HOST", STAND_IN_HOST)
        .env("STAND_IN_HOST_SCRIPT", script_path().string())
        .env("STAND_IN_HOST_LOG", host_log().string());
    return command;
  }
  process::Output run(const std::vector<std::string>& args, std::string input = "") const {
    return pelk(args).input(std::move(input)).output();
  }

  // `pelk live run <args>` beside the test, its standard error in a file; returned once it
  // printed `marker` (LIVE:<self>-psyche unless said otherwise).
  process::Child start_runner(const std::vector<std::string>& args, const std::string& marker = "") {
    const fs::path out = home_.beside("runner" + std::to_string(++runners_) + ".err");
    std::vector<std::string> line = {"live", "run"};
    line.insert(line.end(), args.begin(), args.end());
    process::Child child = pelk(line)
                               .stdin_mode(process::Stdio::Null)
                               .stdout_mode(process::Stdio::Null)
                               .stderr_mode(process::Stdio::file(out.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600))
                               .spawn();
    last_runner_output_ = out;
    const std::string expected = marker.empty() ? "LIVE:" + args.front() + "-psyche" : marker;
    if (!eventually([&] { return runner_output().find(expected) != std::string::npos; })) {
      ADD_FAILURE() << "the runner did not print " << expected << ":\n" << runner_output();
    }
    return child;
  }
  std::string runner_output() const {
    return path_exists(last_runner_output_) ? testkit::read_file(last_runner_output_) : "";
  }

  // What the stand-in host was handed, turn by turn, over all its sessions.
  std::vector<std::string> raw_turns() const { return logged("turn", "text"); }
  // The same as the Psyche reads it (testing::as_read).
  std::vector<std::string> turns() const {
    std::vector<std::string> all;
    for (const std::string& text : raw_turns()) all.push_back(testing::as_read(text));
    return all;
  }
  // The wall-clock times (ms) of the turns, in the same order.
  std::vector<long> turn_times() const {
    std::vector<long> all;
    for (const json& entry : host_entries()) {
      if (entry["event"] == "turn") all.push_back(entry["ms"].get<long>());
    }
    return all;
  }
  std::vector<json> starts() const {
    std::vector<json> all;
    for (const json& entry : host_entries()) {
      if (entry["event"] == "start") all.push_back(entry);
    }
    return all;
  }
  std::size_t turns_with(const std::string& piece) const {
    std::size_t n = 0;
    for (const std::string& text : turns()) n += text.find(piece) != std::string::npos;
    return n;
  }

  std::string log(const std::string& self) const {
    return path_exists(live_dir(self) / "log") ? testkit::read_file(live_dir(self) / "log") : "";
  }

  json status(const std::string& self) const {
    return json::parse(run({"live", "status", self, "--json"}).stdout_bytes);
  }

  // The messages a perch holds in `dir` (inbox, claimed or read), in arrival order.
  std::vector<Received> messages(const std::string& id, const std::string& dir = "inbox") const {
    std::vector<Received> all;
    for (const std::string& name : testkit::entry_names(perch(id) / dir)) {
      Message m = parse_message(testkit::read_file(perch(id) / dir / name));
      all.push_back({fs::path(name).stem(), m.header.from, m.header.sent, m.body, is_deferred_name(name)});
    }
    return all;
  }
  // Every message a perch holds, waiting or read.
  std::vector<Received> held(const std::string& id) const {
    std::vector<Received> all = messages(id, "read");
    for (Received& r : messages(id, "inbox")) all.push_back(std::move(r));
    return all;
  }
  std::size_t held_with(const std::string& id, const std::string& piece) const {
    std::size_t n = 0;
    for (const Received& r : held(id)) n += r.body.find(piece) != std::string::npos;
    return n;
  }

 private:
  std::vector<json> host_entries() const {
    std::vector<json> all;
    if (!path_exists(host_log())) return all;
    std::ifstream in(host_log());
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded()) all.push_back(std::move(entry));
    }
    return all;
  }
  std::vector<std::string> logged(const std::string& event, const std::string& key) const {
    std::vector<std::string> all;
    for (const json& entry : host_entries()) {
      if (entry["event"] == event) all.push_back(entry[key]);
    }
    return all;
  }

  testing::ScratchHome home_{"pelk_live"};
  int runners_ = 0;
  fs::path last_runner_output_;
};

// Waits for a child to end, SIGKILLing it after `limit`.
inline std::optional<process::ExitStatus> ends_within(process::Child& child, std::chrono::milliseconds limit) {
  std::optional<process::ExitStatus> status;
  eventually([&] { return (status = child.try_wait()).has_value(); }, limit);
  if (!status) {
    child.kill();
    child.wait();
  }
  return status;
}

}  // namespace pelk::live_testing
