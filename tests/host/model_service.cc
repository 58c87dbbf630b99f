/*
 * Runs the model service as a node child process for the lifetime of the object, and learns its
 * port from the first line it prints.
 */
#include "host/model_service.h"

#include <chrono>
#include <stdexcept>

namespace host_testing {

ModelService::ModelService(const std::filesystem::path& script, const std::filesystem::path& log) {
  child_ = process::Command("node")
               .args({MODEL_SERVICE, script.string(), log.string()})
               .stdin_mode(process::Stdio::Null)
               .stdout_mode(process::Stdio::Piped)
               .spawn();
  std::optional<process::Fd> out = child_->take_stdout();
  std::string said;
  process::read_until(out->get(), said, "\n", std::chrono::steady_clock::now() + std::chrono::seconds(60));
  const std::string line = said.substr(0, said.find('\n'));
  // "listening " is 10 characters long, so "listening 4711" leaves "4711" as the port.
  if (!line.starts_with("listening ")) {
    // The destructor does not run when a constructor throws, so the child is ended and reaped
    // here.
    child_->kill();
    child_->wait();
    throw std::runtime_error("the stand-in model service did not start: " + said);
  }
  port_ = line.substr(10);
}

ModelService::~ModelService() {
  child_->kill();
  child_->wait();
}

}  // namespace host_testing
