// What the host tests share: a stand-in model service on loopback that plays a fixed script of
// tool calls for each agent and reacts to the events the host delivers (script.h,
// model_service.h), sessions of the host's npm package with the plugin loaded and the built pelk
// first on PATH, in a home of their own (host.h), and what the model was shown, read back from the
// stand-in's log (model_log.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/host.h"
#include "host/model_log.h"
#include "host/model_service.h"
#include "host/script.h"
#include "process/process.h"
#include "support/scratch_home.h"
#include "testkit/read_file.h"

namespace host_testing {

namespace fs = std::filesystem;
using nlohmann::json;

class HostSession : public ::testing::Test {
 protected:
  HostSession();

  fs::path home() const { return home_.home(); }
  fs::path project() const { return home_.beside("project"); }
  fs::path root() const { return home_.root(); }
  fs::path pelkery() const { return home_.pelkery(); }

  // Starts the stand-in with `conversations` and a session of the host, the plugin loaded and
  // the built pelk first on PATH.
  Host start(const json& conversations);

  // Starts the stand-in with `conversations`, for every session that open_host() starts after.
  void serve(const json& conversations);

  // A session of the host on the stand-in, in the same home and project as the others.
  Host open_host();

  // The host's command line for such a session, before its mode's options.
  process::Command host_command() const;

  // pelk on the session's store with the stand-in model service and the host in its environment,
  // as a person runs live mode's commands from a terminal of their own.
  process::Output live_pelk(const std::vector<std::string>& args, const std::string& input = "") const;

  // The whole environment of a session of the host on the stand-in, in the same home as the
  // others, the built pelk first on PATH: for a host started where nothing is inherited (a terminal).
  std::map<std::string, std::string> stand_in_environment() const;

  // What the model was shown and answered, as the stand-in logged it (model_log.h).
  std::vector<std::string> printed_by(const std::string& match, const std::string& sequence, int step) const {
    return log_.printed_by(match, sequence, step);
  }
  std::string printed(const std::string& match, int turn) const { return log_.printed(match, turn); }
  std::vector<json> shown(const std::string& match) const { return log_.shown(match); }
  std::vector<json> exchanges() const { return log_.exchanges(); }
  std::size_t answered(const std::string& match) const {
    std::size_t n = 0;
    for (const json& exchange : log_.exchanges()) n += exchange["conversation"] == match;
    return n;
  }
  bool was_shown(const std::string& match, const std::string& text) const { return log_.was_shown(match, text); }
  std::vector<std::string> event_lines(const std::string& match) const { return log_.event_lines(match); }
  std::size_t reached(const std::string& match, const std::vector<Body>& bodies, bool judge = true) const {
    return log_.reached(match, bodies, judge);
  }

  // A failed case shows what the model saw and said.
  void TearDown() override;

  // Waits, reading the host's events all along, until the stand-in's log satisfies `done`.
  void wait_for_log(Host& host, const std::function<bool()>& done, const std::string& what, int seconds = 60);

  // pelk on the session's store, as a person would run it from outside the session.
  process::Output pelk(const std::vector<std::string>& args, const std::string& input = "") const {
    return home_.run(args, input);
  }

  json record(const fs::path& perch) const { return json::parse(testkit::read_file(perch / "info.json")); }

  // The messages a perch holds, waiting or handed out.
  std::string messages(const fs::path& perch) const;

  // The figure a case is quoted by.
  static void report_reached(std::size_t reached, std::size_t sent);

  // Waits until the model of `match` has been shown all of `bodies`.
  void wait_until_read(Host& host, const std::string& match, const std::vector<Body>& bodies, int seconds = 60);

  // Every message sent to `perch` was read: none waits, none is held in claimed/, no message is
  // left half read.
  void expect_nothing_left(const fs::path& perch) const;

  // The host let every event of the watch through to the model of `match`; how many there were.
  std::size_t expect_no_event_suppressed(const std::string& match) const;

  // Tells the agent of conversation `match` (scripted as listening() does, to arm its watch and
  // say "Listening.") to listen; returns once its watch is up, with the watch's pid.
  pid_t begin_listening(Host& host, const std::string& match, const std::string& id);

  // `bodies` sent to `id` from outside any session, each by its sender.
  void send_all(const std::string& id, const std::vector<Body>& bodies) const;

  // The pid of the watch at `id` once one listens there, reading the host's events meanwhile.
  pid_t watcher_at(Host& host, const std::string& id);

  // Messages from bob to `id`, sent from outside one every `interval` until stop() (at most
  // `most`): varied bodies, every fourth with bytes that are not UTF-8. unheard() counts those
  // that pelk send said nobody listened for.
  class Trickle {
   public:
    Trickle(const HostSession& session, const std::string& id, std::chrono::milliseconds interval, int most = 1000);
    ~Trickle() { stop(); }
    bool done() const { return done_; }
    int unheard() const { return unheard_; }
    // What was sent, once the sending has ended.
    const std::vector<Body>& stop();

   private:
    std::atomic<bool> stopping_ = false, done_ = false;
    std::atomic<int> unheard_ = 0;
    std::vector<Body> sent_;
    std::thread thread_;
  };

  // After the session's end nothing listens and no session is bound.
  void expect_all_retired() const;

 private:
  // `command` run in the project, with the stand-in model service and the host in its environment.
  process::Command& with_stand_in(process::Command& command) const;
  fs::path log_path() const { return home_.beside("exchanges.jsonl"); }

  pelk::testing::ScratchHome home_{"host_test"};
  ModelLog log_{log_path()};
  std::optional<ModelService> service_;
};

}  // namespace host_testing
