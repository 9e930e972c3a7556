// Loads and saves two settings files the way a start and a settings change
// do, and prints the times: a file as users have it (the program's own
// members and a few added by hand), and the slowest file that is still read
// (the most members the size bound lets in, which the reader takes in time
// growing with the square of their number). The secret store here answers at
// once, so the figures are the file's alone.
//
//   settings_bench WORK_DIR [RUNS]
//
// Output, one key=value a line, per file (user, largest): NAME_members,
// NAME_bytes, NAME_median_load_ms, NAME_median_save_ms.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/settings_store.h"

namespace {

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class QuietStore : public app::SecretStore {
 public:
  std::vector<app::SecretRead> read_all(const std::vector<std::string>& entries) override {
    return std::vector<app::SecretRead>(entries.size(), {app::SecretRead::Status::found, "sk-bench"});
  }
  void write(const std::string&, const std::string&) override {}
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Defaults as the program writes them, and three members added by hand.
std::string user_file() {
  app::SettingsRecord record = app::default_settings();
  record["model"] = "llama3.1:8b";
  record["note"] = "work laptop";
  record["retries"] = 2;
  record["proxy"] = {{"host", "127.0.0.1"}, {"port", 3128}};
  return app::serialize_settings(record);
}

// Short members up to the size bound: the most a file that is read can hold.
std::string largest_file() {
  std::string text = "{";
  for (int i = 0;; ++i) {
    std::string member = (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    if (text.size() + member.size() + 1 > app::kMaxSettingsFileBytes) break;
    text += member;
  }
  return text + "}";
}

int main(int argc, char** argv) try {
  if (argc < 2) {
    std::fprintf(stderr, "usage: settings_bench WORK_DIR [RUNS]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::filesystem::create_directories(dir);
  const auto file = dir / "settings.json";

  QuietStore store;
  const std::pair<const char*, std::string> files[] = {{"user", user_file()}, {"largest", largest_file()}};
  for (const auto& [name, text] : files) {
    const std::size_t members = app::parse_settings_text(text).value_or(app::SettingsRecord()).size();
    std::vector<double> loads, saves;
    for (int run = 0; run < runs; ++run) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
      const double t0 = now_ms();
      app::SettingsRecord record = app::load_settings(file, store);
      const double t1 = now_ms();
      app::save_settings(record, file, store);
      const double t2 = now_ms();
      if (record.size() < members) {
        std::fprintf(stderr, "the %s file was not read whole (%zu members)\n", name, record.size());
        return 1;
      }
      loads.push_back(t1 - t0);
      saves.push_back(t2 - t1);
    }
    std::printf("%s_members=%zu\n%s_bytes=%zu\n", name, members, name, text.size());
    std::printf("%s_median_load_ms=%.3f\n%s_median_save_ms=%.3f\n", name, median(loads), name, median(saves));
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "settings_bench: %s\n", e.what());
  return 1;
}
