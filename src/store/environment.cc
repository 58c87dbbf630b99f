/*
 * Copies a fixed set of variables into owned strings and keeps only a pointer to the full
 * environment beside them.
 */
#include "store/environment.h"

#include <unistd.h>

#include <cstdlib>

namespace pelk {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // With `QEV_HOME=` the result is nullopt, yet the empty entry still stands in `inherited`.
  if (!value || !*value) return std::nullopt;
  // Copied, since a later setenv may invalidate what getenv returned.
  return std::string(value);
}

}  // namespace

Environment Environment::of_process() {
  // `inherited` borrows environ, which a later setenv may reallocate.
  return {.qev_home = variable("QEV_HOME"),
          .home = variable("HOME"),
          .session_id = variable(kSessionVariable),
          .parent_id = variable(kParentVariable),
          .host_pid = variable(kHostPidVariable),
          .env_file = variable(kEnvFileVariable),
          .agent_host = variable(kAgentHostVariable),
          .perch_choice = variable(kPerchChoiceVariable),
          .host_session_id = variable("CLAUDE_CODE_SESSION_ID"),
          .host_attended = variable("CLAUDE_CODE_SESSION_ATTENDED"),
          .host_entrypoint = variable("CLAUDE_CODE_ENTRYPOINT"),
          .inherited = environ};
}

}  // namespace pelk
