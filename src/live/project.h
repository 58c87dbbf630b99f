// The project a Self works on, as pelk decides it: the git top level of its working directory
// (the nearest directory from there up that holds a .git entry), else that directory. Its key
// names the folder below projects/ of the state root where the project's context is routed:
// "<the directory's name>-<8 hex digits of its whole path>", a valid id, so that two checkouts
// called alike stay apart.
#pragma once

#include <filesystem>
#include <string>

namespace pelk::live {

namespace fs = std::filesystem;

struct Project {
  fs::path dir;
  std::string key;
};

// `working_dir` is resolved (links and all) when it exists. Throws pelk::Error for a relative path.
Project project_of(const fs::path& working_dir);

std::string project_key(const fs::path& dir);

}  // namespace pelk::live
