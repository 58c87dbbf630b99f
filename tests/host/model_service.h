// The stand-in model service (model_service.mjs under node): it answers the host's requests on
// loopback with the script's turns and logs every exchange, a JSON line each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "process/process.h"

namespace host_testing {

// The stand-in model service, listening on loopback until it is destroyed.
class ModelService {
 public:
  // Plays `script`, logging to `log`; returns once it listens. Throws std::runtime_error with what
  // it said when it does not start.
  ModelService(const std::filesystem::path& script, const std::filesystem::path& log);
  ~ModelService();
  ModelService(const ModelService&) = delete;
  ModelService& operator=(const ModelService&) = delete;

  std::string url() const { return "http://127.0.0.1:" + port_; }

 private:
  std::optional<process::Child> child_;
  std::string port_;
};

}  // namespace host_testing
