#pragma once
// A fresh folder of its own under the system's temporary folder, removed with
// everything in it when the helper goes out of scope (read-only files and
// folders included, which tests make to see a save fail).

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qm_test {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "qm") : path(make(tag)) {}
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path path;

 private:
  static std::filesystem::path make(const std::string& tag) {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = base / (tag + "-" + std::to_string(random()) + std::to_string(random()));
      // create_directory is false when the folder was already there: never share one.
      if (std::filesystem::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("no fresh temporary folder for " + tag);
  }
};

}  // namespace qm_test
