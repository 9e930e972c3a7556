#pragma once
// Where things are: the environment, the home folder, the running executable.

#include <filesystem>
#include <optional>

namespace platform {

// An environment variable as a path, unchanged (set but empty gives an empty
// path); nothing when it is not set.
std::optional<std::filesystem::path> environment_path(const char* name);

// The user's home folder.
std::filesystem::path home_folder();

// The full path of the running executable, links resolved.
std::filesystem::path executable_path();

}  // namespace platform
