// The Wayland test helpers as a command, for tests that drive a whole
// program from outside:
//   wayland-input tap ctrl+alt+5       press the keys in order, release them
//   wayland-input hold ctrl+alt+5 MS   the same, holding them MS milliseconds
//   wayland-input window [TITLE]       map a window, print "focused" once it
//                                      has the focus, keep it until stdin ends;
//                                      each line read is answered with
//                                      "focused" or "unfocused", as it is now
#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/wayland_input.h"

namespace {

// Key names as hotkey texts write them.
int key_code(const std::string& name) {
  static const std::pair<const char*, int> named[] = {
      {"ctrl", KEY_LEFTCTRL},   {"alt", KEY_LEFTALT},
      {"shift", KEY_LEFTSHIFT}, {"super", KEY_LEFTMETA},
      {"space", KEY_SPACE},     {"enter", KEY_ENTER},
      {"tab", KEY_TAB},         {"escape", KEY_ESC},
      {"f1", KEY_F1},           {"f2", KEY_F2},
      {"f3", KEY_F3},           {"f4", KEY_F4},
      {"f5", KEY_F5},           {"f6", KEY_F6},
      {"f7", KEY_F7},           {"f8", KEY_F8},
      {"f9", KEY_F9},           {"f10", KEY_F10},
      {"f11", KEY_F11},         {"f12", KEY_F12},
      {"page_up", KEY_PAGEUP},  {"page_down", KEY_PAGEDOWN},
  };
  for (const auto& [n, code] : named)
    if (name == n) return code;
  if (name.size() == 1) {
    static const char letters[] =
        "qwertyuiop"
        "asdfghjkl"
        "zxcvbnm";
    static const int letter_codes[] = {KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I, KEY_O,
                                       KEY_P, KEY_A, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K,
                                       KEY_L, KEY_Z, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M};
    if (const char* at = std::strchr(letters, name[0]); at && name[0]) return letter_codes[at - letters];
    if (name[0] >= '1' && name[0] <= '9') return KEY_1 + (name[0] - '1');
    if (name[0] == '0') return KEY_0;
  }
  return -1;
}

std::vector<int> parse(const std::string& keys) {
  std::vector<int> codes;
  size_t start = 0;
  for (;;) {
    const size_t plus = keys.find('+', start);
    const std::string name = keys.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    const int code = key_code(name);
    if (code < 0) throw std::runtime_error("unknown key name \"" + name + "\"");
    codes.push_back(code);
    if (plus == std::string::npos) return codes;
    start = plus + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string verb = argc > 1 ? argv[1] : "";
    if ((verb == "tap" && argc == 3) || (verb == "hold" && argc == 4)) {
      const std::vector<int> codes = parse(argv[2]);
      qm_test::FakeKeyboard keyboard;
      for (int c : codes) keyboard.press(static_cast<uint32_t>(c));
      if (verb == "hold") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
      for (auto it = codes.rbegin(); it != codes.rend(); ++it) keyboard.release(static_cast<uint32_t>(*it));
      return 0;
    }
    if (verb == "window" && argc <= 3) {
      qm_test::FocusWindow window(argc == 3 ? argv[2] : "Focus holder");
      if (!window.wait_for_focus()) throw std::runtime_error("the window never got the focus");
      std::cout << "focused" << std::endl;
      std::string line;
      while (std::getline(std::cin, line))
        std::cout << (window.has_focus() ? "focused" : "unfocused") << std::endl;
      return 0;
    }
    std::cerr << "usage: wayland-input tap KEYS | hold KEYS MS | window [TITLE]\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "wayland-input: " << e.what() << "\n";
    return 1;
  }
}
