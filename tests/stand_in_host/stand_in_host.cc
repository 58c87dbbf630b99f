// A stand-in for the agent host in its stream-json mode, for the tests of live mode: it reads one
// JSON user message a line on standard input and answers each as the host would (a system
// "init" event, an assistant message, a "result" event), playing a script:
//
//   STAND_IN_HOST_SCRIPT=<file>  the script (below); STAND_IN_HOST_LOG=<file>  what it saw
//
// {"start": {"exit": N, "stderr": "<text>"},      optional: end at once, before any input
//  "context": {"base": N, "per_turn": N, "usd_per_token": X},  optional: a session that grows:
//      the Nth turn of a session reports a context of base + per_turn x N tokens in its usage
//      (mostly read from the prompt cache, as the host's are) and costs that many tokens at X
//  "turns": [RULE...]}                             the first rule that matches answers a turn
// RULE: {"match": "<text in the user message>",   "" matches every turn
//        "times": N,        how often the rule answers at most, over all sessions (default: always)
//        "reply": "<the turn's final text>",       default ""
//        "reply_bytes": N,  the final text is N bytes of 'x' instead (a model that prints megabytes)
//        "delay_ms": N,     answer this late (a slow turn)
//        "garbage": ["<line>", ...],  printed before the answer, as they are
//        "write": {"path": "<relative to the working directory>", "content": "<text>"},
//        "refused": "<path>",  the result names a refused Write of that path
//        "error": "<text>", the result is a failed turn (a model service error) with that text
//        "crash": "exit" | "kill",  end instead of answering: exit 1, or SIGKILL itself
//        "cost": <dollars>} added to the session's running total_cost_usd
//
// The log has one JSON object a line: {"event":"start","pid","args","cwd","env","fds"} (env: the
// variables whose names start with PELK_, CLAUDE or ANTHROPIC_; fds: the open descriptors),
// {"event":"turn","pid","text", "rule","ms"} for every turn before it is answered (ms: its wall-clock time),
// {"event":"end","pid"} when its input ends. Rule counts are kept beside the log (<log>.counts), so that "times" holds
// across sessions.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

std::string log_path() {
  const char* path = std::getenv("STAND_IN_HOST_LOG");
  return path ? path : "";
}

void log(const json& entry) {
  if (log_path().empty()) return;
  std::ofstream(log_path(), std::ios::app) << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

json read_json(const std::string& path, json fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::stringstream text;
  text << in.rdbuf();
  json j = json::parse(text.str(), nullptr, false);
  return j.is_discarded() ? fallback : j;
}

void emit(const json& event) { std::cout << event.dump() << "\n" << std::flush; }

}  // namespace

int main(int argc, char** argv) {
  const char* script_path = std::getenv("STAND_IN_HOST_SCRIPT");
  const json script = script_path ? read_json(script_path, json::object()) : json::object();
  json env = json::object();
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name.starts_with("PELK_") || name.starts_with("CLAUDE") || name.starts_with("ANTHROPIC_")) {
      env[name] = text.substr(name.size() + 1);
    }
  }
  // The descriptors it was started with (the listing's own left out).
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (::fcntl(fd, F_GETFD) >= 0 &&
        std::filesystem::read_symlink(entry.path()) != "/proc/" + std::to_string(::getpid()) + "/fd") {
      fds.push_back(fd);
    }
  }
  std::sort(fds.begin(), fds.end());
  log({{"event", "start"},
       {"pid", ::getpid()},
       {"args", std::vector<std::string>(argv + 1, argv + argc)},
       {"cwd", std::filesystem::current_path().string()},
       {"env", env},
       {"fds", fds}});
  if (script.contains("start")) {
    std::cerr << script["start"].value("stderr", std::string()) << std::flush;
    return script["start"].value("exit", 1);
  }
  const std::string counts_path = log_path() + ".counts";
  double total = 0;
  const json growth = script.value("context", json::object());
  std::uint64_t turns_here = 0;
  for (std::string line; std::getline(std::cin, line);) {
    const json message = json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
      std::cerr << "stand-in host: not a JSON line: " << line.substr(0, 80) << "\n";
      return 1;
    }
    const std::string text = message["message"].value("content", std::string());
    json counts = read_json(counts_path, json::object());
    json rule = json::object();
    int index = -1;
    const json rules = script.value("turns", json::array());
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const int used = counts.value(std::to_string(i), 0);
      if (text.find(rules[i].value("match", std::string())) == std::string::npos) continue;
      if (rules[i].contains("times") && used >= rules[i]["times"].get<int>()) continue;
      rule = rules[i];
      index = static_cast<int>(i);
      counts[std::to_string(i)] = used + 1;
      std::ofstream(counts_path) << counts.dump();
      break;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    log({{"event", "turn"}, {"pid", ::getpid()}, {"text", text}, {"rule", index}, {"ms", ms}});
    emit({{"type", "system"}, {"subtype", "init"}, {"session_id", "stand-in"}, {"tools", {"Read", "Write", "Edit"}}});
    if (rule.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(rule["delay_ms"].get<int>()));
    for (const json& garbage : rule.value("garbage", json::array()))
      std::cout << garbage.get<std::string>() << "\n" << std::flush;
    const std::string crash = rule.value("crash", std::string());
    if (crash == "exit") return 1;
    if (crash == "kill") ::raise(SIGKILL);
    if (rule.contains("write")) {
      const std::filesystem::path path = rule["write"].value("path", std::string());
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << rule["write"].value("content", std::string());
    }
    std::string reply = rule.value("reply", std::string());
    if (rule.contains("reply_bytes")) reply = std::string(rule["reply_bytes"].get<std::size_t>(), 'x');
    total += rule.value("cost", 0.0);
    json usage = {{"input_tokens", 3}, {"output_tokens", 40}};
    if (!growth.empty()) {
      const std::uint64_t context =
          growth.value("base", std::uint64_t{0}) + growth.value("per_turn", std::uint64_t{0}) * ++turns_here;
      const std::uint64_t created = std::min<std::uint64_t>(context, growth.value("per_turn", std::uint64_t{0}));
      usage = {{"input_tokens", 0},
               {"cache_creation_input_tokens", created},
               {"cache_read_input_tokens", context - created},
               {"output_tokens", 40}};
      total += static_cast<double>(context) * growth.value("usd_per_token", 0.0);
    }
    emit({{"type", "assistant"},
          {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", reply}}}}}}});
    json result = {{"type", "result"},
                   {"subtype", "success"},
                   {"is_error", rule.contains("error")},
                   {"result", rule.contains("error") ? rule["error"].get<std::string>() : reply},
                   {"total_cost_usd", total},
                   {"usage", usage},
                   {"permission_denials", json::array()}};
    if (rule.contains("refused")) {
      result["permission_denials"].push_back(
          {{"tool_name", "Write"}, {"tool_input", {{"file_path", rule["refused"].get<std::string>()}}}});
    }
    emit(result);
  }
  log({{"event", "end"}, {"pid", ::getpid()}});
  return 0;
}
