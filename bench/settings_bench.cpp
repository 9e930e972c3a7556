// Loads and saves a settings file of many extra members, the way a start and
// a settings change do; prints the times. The secret store here answers at
// once, so the figures are the file's alone.
//
//   settings_bench WORK_DIR [MEMBERS [RUNS]]
//
// Output, one key=value a line: members, bytes, then per run load_ms and
// save_ms, and their medians.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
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

int main(int argc, char** argv) try {
  if (argc < 2) {
    std::fprintf(stderr, "usage: settings_bench WORK_DIR [MEMBERS [RUNS]]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int members = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  std::filesystem::create_directories(dir);
  const auto file = dir / "settings.json";

  // Mixed values as a hand-edited file would hold them.
  std::string text = "{\"model\": \"bench\"";
  for (int i = 0; i < members; ++i) {
    text += ", \"extra_member_" + std::to_string(i) + "\": ";
    switch (i % 4) {
      case 0: text += "\"some text value\""; break;
      case 1: text += std::to_string(i); break;
      case 2: text += "[1, 2.5, true]"; break;
      default: text += "123456789012345678901234567890"; break;
    }
  }
  text += "}";
  std::ofstream(file, std::ios::binary) << text;
  std::printf("members=%d\nbytes=%zu\n", members, text.size());

  QuietStore store;
  std::vector<double> loads, saves;
  for (int run = 0; run < runs; ++run) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const double t0 = now_ms();
    app::SettingsRecord record = app::load_settings(file, store);
    const double t1 = now_ms();
    app::save_settings(record, file, store);
    const double t2 = now_ms();
    if (record.size() != static_cast<std::size_t>(members) + 7) {
      std::fprintf(stderr, "the file was not read whole (%zu members)\n", record.size());
      return 1;
    }
    loads.push_back(t1 - t0);
    saves.push_back(t2 - t1);
    std::printf("load_ms=%.1f\nsave_ms=%.1f\n", loads.back(), saves.back());
  }
  std::printf("median_load_ms=%.1f\nmedian_save_ms=%.1f\n", median(loads), median(saves));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "settings_bench: %s\n", e.what());
  return 1;
}
