// What pelk reads from its process environment. It is read once, where the process starts;
// everything else, and every test, takes these values as data.
#pragma once

#include <optional>
#include <string>

namespace pelk {

struct Environment {
  // Each unset or empty variable is std::nullopt; the values are not checked here.
  std::optional<std::string> qev_home;         // QEV_HOME: the state root
  std::optional<std::string> home;             // HOME: the state root is $HOME/.qev without QEV_HOME
  std::optional<std::string> session_id;       // PELK_SESSION_ID: the caller's session
  std::optional<std::string> parent_id;        // PELK_PARENT_ID: a sub-agent hook's parent perch
  std::optional<std::string> host_pid;         // CLAUDE_PID: the agent host that runs the caller
  std::optional<std::string> env_file;         // CLAUDE_ENV_FILE: the host's file of session exports
  std::optional<std::string> agent_host;       // PELK_AGENT_HOST: the agent host that runs a Psyche
  std::optional<std::string> perch_choice;     // PELK_PERCH: the perch a new session of the host takes
  std::optional<std::string> host_session_id;  // CLAUDE_CODE_SESSION_ID: the host's own session id
  std::optional<std::string> host_attended;    // CLAUDE_CODE_SESSION_ATTENDED: "1" when a person is at it
  std::optional<std::string> host_entrypoint;  // CLAUDE_CODE_ENTRYPOINT: "cli" in its interactive terminal
  // Every variable as KEY=VALUE, null-terminated, for a child that inherits them (a Psyche's
  // agent host): the process's own environ; null in an environment made of values.
  const char* const* inherited = nullptr;

  // The environment of this process.
  static Environment of_process();
};

inline constexpr const char* kSessionVariable = "PELK_SESSION_ID";
inline constexpr const char* kParentVariable = "PELK_PARENT_ID";
inline constexpr const char* kHostPidVariable = "CLAUDE_PID";
inline constexpr const char* kEnvFileVariable = "CLAUDE_ENV_FILE";
inline constexpr const char* kAgentHostVariable = "PELK_AGENT_HOST";
inline constexpr const char* kPerchChoiceVariable = "PELK_PERCH";

}  // namespace pelk
