// Loads a verbs file of many verbs and binds every hotkey on the real X11
// service, the way a start or a "Reload YAML" does; prints the times.
//
//   bind_bench WORK_DIR [VERBS [RUNS]]
//
// Output, one key=value a line: verbs, refused (hotkeys that another program
// holds, skipped while the list is made), cold_ms (first bind), then per run
// read_ms, bind_ms, total_ms, and their medians.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hotkey_binding.h"
#include "engine/verbs_file.h"
#include "platform/hotkey_service.h"
#include "platform/x11/x11_services.h"

namespace {

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Every modifier combination with at least one modifier, times the keys any
// US keyboard has: far more than needed, so that combinations the window
// manager already holds can be skipped.
std::vector<std::string> candidate_hotkeys() {
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  for (int f = 1; f <= 12; ++f) keys.push_back("f" + std::to_string(f));
  for (const char* k :
       {"minus",     "equal",  "bracketleft", "bracketright", "semicolon", "apostrophe", "comma",
        "period",    "slash",  "backslash",   "grave",        "space",     "tab",        "escape",
        "backspace", "delete", "insert",      "home",         "end",       "page_up",    "page_down",
        "up",        "down",   "left",        "right",        "enter"})
    keys.emplace_back(k);
  const char* names[] = {"ctrl", "shift", "alt", "super"};
  std::vector<std::string> out;
  for (unsigned mods = 1; mods < 16; ++mods) {
    std::string prefix;
    for (unsigned b = 0; b < 4; ++b)
      if (mods & (1u << b)) prefix += std::string(names[b]) + "+";
    for (const std::string& k : keys) out.push_back(prefix + k);
  }
  return out;
}

std::string verbs_yaml(const std::vector<std::string>& hotkeys) {
  std::ostringstream out;
  out << "verbs:\n";
  for (size_t i = 0; i < hotkeys.size(); ++i) {
    out << "- name: \"Verb " << i + 1 << "\"\n"
        << "  hotkey: \"" << hotkeys[i] << "\"\n"
        << "  system: \"You rewrite text. Verb " << i + 1 << " keeps the meaning.\"\n"
        << "  user: \"Rewrite this:\\n\\n{{CLIP}}\"\n";
  }
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void noop_worker(const engine::VerbPrompts&) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bind_bench WORK_DIR [VERBS [RUNS]]\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const size_t wanted = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
  const engine::VerbFilePaths paths{dir / "verbs.yaml", dir / "no-default.yaml"};

  try {
    // Xlib made safe for the service's thread, as the program does at start.
    platform::x11::open_display();
    auto service = platform::x11::make_hotkey_service();
    const std::vector<std::string> all = candidate_hotkeys();
    if (all.size() < wanted) throw std::runtime_error("not enough hotkey combinations");

    // Make the list: bind, and on a refusal drop that hotkey for the next
    // candidate. The bound-line count says where binding stopped.
    std::vector<std::string> chosen(all.begin(), all.begin() + static_cast<long>(wanted));
    size_t next = wanted;
    int refused = 0;
    double cold_ms = -1;
    for (;;) {
      write_file(paths.config_file, verbs_yaml(chosen));
      const double t0 = now_ms();
      auto verbs = engine::read_verbs_file(paths);
      if (!verbs || verbs->size() != chosen.size())
        throw std::runtime_error("the verbs file did not read back");
      std::ostringstream console;
      try {
        engine::rebind_all(*verbs, *service, noop_worker, &console);
        // Only a first attempt binds from nothing; a retry first releases.
        if (refused == 0) cold_ms = now_ms() - t0;
        break;
      } catch (const platform::HotkeyError& e) {
        const std::string lines = console.str();
        const size_t bound = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
        if (bound >= chosen.size() || next >= all.size()) throw;
        chosen.erase(chosen.begin() + static_cast<long>(bound));
        chosen.push_back(all[next++]);
        ++refused;
      }
    }

    std::vector<double> read_ms, bind_ms, total_ms;
    for (int r = 0; r < runs; ++r) {
      const double t0 = now_ms();
      auto verbs = engine::read_verbs_file(paths);
      const double t1 = now_ms();
      std::ostringstream console;
      engine::rebind_all(*verbs, *service, noop_worker, &console);
      const double t2 = now_ms();
      read_ms.push_back(t1 - t0);
      bind_ms.push_back(t2 - t1);
      total_ms.push_back(t2 - t0);
    }
    std::printf("verbs=%zu\nrefused=%d\n", chosen.size(), refused);
    if (cold_ms >= 0) std::printf("cold_ms=%.3f\n", cold_ms);
    for (int r = 0; r < runs; ++r)
      std::printf("run%d_read_ms=%.3f\nrun%d_bind_ms=%.3f\nrun%d_total_ms=%.3f\n", r, read_ms[r], r,
                  bind_ms[r], r, total_ms[r]);
    std::printf("read_ms_median=%.3f\nbind_ms_median=%.3f\ntotal_ms_median=%.3f\n", median(read_ms),
                median(bind_ms), median(total_ms));
    service->remove_all();
  } catch (const std::exception& e) {
    std::cerr << "bind_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
