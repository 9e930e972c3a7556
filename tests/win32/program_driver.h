#pragma once
// Drives the real quillmint.exe from outside, as a user and the system
// would: starts it with its output on pipes, finds its window, reads the
// window's pixels, types and clicks through SendInput, and reads the
// clipboard. Every wait also watches the program: a message box it opened
// or its early end fails the test at once, with the box's text or the exit
// status, instead of running into the time-out.

#include "win32_support.h"

#include <wincred.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm_test {

using Milliseconds = std::chrono::milliseconds;

// A failure of the program under test or of a wait: ends the test with what happened.
class DriveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline std::string last_error(const char* call) {
  return std::string(call) + " failed, error " + std::to_string(GetLastError());
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Collects what a child writes to one pipe.
class PipeReader {
 public:
  explicit PipeReader(Handle read_end) : read_(std::move(read_end)) {
    thread_ = std::thread([this] {
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(read_.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, got);
      }
    });
  }
  ~PipeReader() {
    // The child has ended (or been ended) by now: its end of the pipe is closed.
    if (thread_.joinable()) thread_.join();
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // All of it, once the writer has closed the pipe (the program has ended).
  std::string whole_text() {
    if (thread_.joinable()) thread_.join();
    return text();
  }

 private:
  Handle read_;
  mutable std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

// Top-level windows of one process, visible or not.
inline std::vector<HWND> windows_of(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s->pid) s->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

inline std::wstring class_of(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  return name;
}

inline std::wstring title_of(HWND window) {
  wchar_t title[512] = {};
  GetWindowTextW(window, title, 512);
  return title;
}

// The title and texts of a dialog box: its caption and static texts.
inline std::string dialog_text(HWND dialog) {
  std::string text = utf8(title_of(dialog));
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        const std::wstring words = title_of(child);
        if (!words.empty()) *reinterpret_cast<std::string*>(data) += " | " + utf8(words);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

// A running quillmint.exe (or any program): started with its standard output
// and error on pipes, a data folder and a working folder of the test's own.
class Program {
 public:
  struct Options {
    std::filesystem::path exe;
    std::filesystem::path working_folder;
    // The program's APPDATA; nothing keeps the caller's.
    std::optional<std::filesystem::path> appdata;
    std::vector<std::wstring> arguments;
    std::vector<std::pair<std::wstring, std::wstring>> environment;
  };

  explicit Program(const Options& options) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0))
      throw DriveError(last_error("CreatePipe"));
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    Handle out_w(out_write), err_w(err_write);
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));

    std::vector<std::pair<std::wstring, std::wstring>> overrides = options.environment;
    if (options.appdata) overrides.emplace_back(L"APPDATA", options.appdata->wstring());
    const std::wstring block = environment_block(overrides);

    std::wstring command = L"\"" + options.exe.wstring() + L"\"";
    for (const std::wstring& a : options.arguments) command += L" " + a;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in.get();
    startup.hStdOutput = out_w.get();
    startup.hStdError = err_w.get();
    PROCESS_INFORMATION info{};
    const std::wstring folder = options.working_folder.wstring();
    if (!CreateProcessW(options.exe.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(block.c_str()),
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
      CloseHandle(out_read);
      CloseHandle(err_read);
      throw DriveError(last_error("CreateProcess") + " for " + options.exe.string());
    }
    process_ = Handle(info.hProcess);
    CloseHandle(info.hThread);
    pid_ = info.dwProcessId;
    // Our copies of the write ends go, so the readers see the end of the
    // output when the program ends.
    out_w.reset();
    err_w.reset();
    stdout_ = std::make_unique<PipeReader>(Handle(out_read));
    stderr_ = std::make_unique<PipeReader>(Handle(err_read));
  }

  ~Program() {
    if (running()) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), 10000);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  DWORD pid() const { return pid_; }
  HANDLE process() const { return process_.get(); }
  bool running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
  std::string output() const { return stdout_->text(); }
  // What it wrote to its standard error so far.
  std::string errors() const { return stderr_->text(); }
  // All it wrote there: waits for the end of the pipe, so only once it has ended.
  std::string all_errors() { return stderr_->whole_text(); }

  // Throws when the program has ended or shows a message box: either way
  // nothing the test waits for can come any more.
  void check() const {
    for (HWND window : windows_of(pid_)) {
      if (IsWindowVisible(window) && class_of(window) == L"#32770")
        throw DriveError("the program stopped in a message box: " + dialog_text(window));
    }
    if (!running()) {
      DWORD status = 0;
      GetExitCodeProcess(process_.get(), &status);
      throw DriveError("the program ended with status " + std::to_string(status) +
                       "; its errors: " + errors());
    }
  }

  // Polls `done` until it holds, checking on the program between polls.
  template <typename Condition>
  void wait_until(Condition done, const std::string& what, Milliseconds limit = Milliseconds(30000)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return;
      check();
      if (std::chrono::steady_clock::now() > deadline)
        throw DriveError("waited in vain for " + what + "; its output: " + output() +
                         "; its errors: " + errors());
      Sleep(10);
    }
  }

  // The exit status once the program has ended by itself; a message box on
  // the way fails at once.
  DWORD wait_for_exit(Milliseconds limit = Milliseconds(30000)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      for (HWND window : windows_of(pid_)) {
        if (IsWindowVisible(window) && class_of(window) == L"#32770")
          throw DriveError("the program stopped in a message box: " + dialog_text(window));
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw DriveError("the program did not end; its output: " + output() + "; its errors: " + errors());
      Sleep(10);
    }
    DWORD status = 0;
    GetExitCodeProcess(process_.get(), &status);
    return status;
  }

  // The visible top-level window titled `title`, once there is one.
  HWND wait_for_window(const std::wstring& title = L"Quillmint") const {
    HWND found = nullptr;
    wait_until(
        [&] {
          for (HWND window : windows_of(pid_)) {
            if (IsWindowVisible(window) && title_of(window) == title) {
              found = window;
              return true;
            }
          }
          return false;
        },
        "the window " + utf8(title));
    return found;
  }

  // A round trip through the program's UI thread: everything posted there
  // before it has been handled.
  void sync(HWND window) const {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 10000, &ignored);
  }

 private:
  static std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& overrides) {
    std::vector<std::wstring> entries;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
      const std::wstring entry = p;
      bool replaced = false;
      for (const auto& [name, value] : overrides) {
        replaced |= _wcsnicmp(entry.c_str(), (name + L"=").c_str(), name.size() + 1) == 0;
      }
      if (!replaced) entries.push_back(entry);
    }
    FreeEnvironmentStringsW(strings);
    for (const auto& [name, value] : overrides) entries.push_back(name + L"=" + value);
    std::wstring block;
    for (const std::wstring& e : entries) block += e + L'\0';
    block += L'\0';
    return block;
  }

  Handle process_;
  DWORD pid_ = 0;
  std::unique_ptr<PipeReader> stdout_, stderr_;
};

// ---- pixels ----------------------------------------------------------------

inline constexpr std::uint32_t rgb(const char* hex) {
  std::uint32_t value = 0;
  for (const char* p = hex + 1; *p; ++p) {
    const char c = *p;
    value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// What the window shows, frame and title bar included, as 0xRRGGBB values.
struct Picture {
  int width = 0, height = 0;
  RECT rect{};  // the window's, in screen coordinates
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  std::size_t count(std::uint32_t colour, int x0 = 0, int x1 = -1) const {
    if (x1 < 0) x1 = width;
    std::size_t n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = x0; x < x1; ++x) n += at(x, y) == colour;
    return n;
  }
  POINT screen(int x, int y) const { return {rect.left + x, rect.top + y}; }
};

inline Picture picture_of(HWND window) {
  Picture p;
  if (!GetWindowRect(window, &p.rect)) throw DriveError(last_error("GetWindowRect"));
  p.width = p.rect.right - p.rect.left;
  p.height = p.rect.bottom - p.rect.top;
  HDC window_dc = GetWindowDC(window);
  HDC memory = CreateCompatibleDC(window_dc);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = p.width;
  info.bmiHeader.biHeight = -p.height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(window_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = SelectObject(memory, bitmap);
  const bool copied = BitBlt(memory, 0, 0, p.width, p.height, window_dc, 0, 0, SRCCOPY);
  if (copied) {
    const auto* words = static_cast<const std::uint32_t*>(bits);
    p.pixels.assign(words, words + static_cast<size_t>(p.width) * p.height);
    for (std::uint32_t& v : p.pixels) v &= 0xFFFFFF;
  }
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(window, window_dc);
  if (!copied) throw DriveError(last_error("BitBlt"));
  return p;
}

// Writes the picture as a BMP file, for a person to look at when a test
// could not find what it looked for.
inline void save_bmp(const Picture& p, const std::filesystem::path& file) {
  BITMAPFILEHEADER header{};
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = p.width;
  info.biHeight = -p.height;
  info.biPlanes = 1;
  info.biBitCount = 32;
  const DWORD bytes = static_cast<DWORD>(p.pixels.size() * 4);
  header.bfType = 0x4D42;
  header.bfOffBits = sizeof header + sizeof info;
  header.bfSize = header.bfOffBits + bytes;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out.append(reinterpret_cast<const char*>(&info), sizeof info);
  out.append(reinterpret_cast<const char*>(p.pixels.data()), bytes);
  write_file(file, out);
}

// A run of pixels of some colours along a row or a column.
struct Run {
  int from = 0, to = 0;  // to is past the end
  int middle() const { return (from + to) / 2; }
  int length() const { return to - from; }
};

inline bool any_of(std::uint32_t v, const std::vector<std::uint32_t>& colours) {
  for (std::uint32_t c : colours)
    if (v == c) return true;
  return false;
}

inline std::vector<Run> runs_in_row(const Picture& p, int y, const std::vector<std::uint32_t>& colours,
                                    int min, int x0 = 0) {
  std::vector<Run> out;
  for (int x = x0; x < p.width;) {
    if (!any_of(p.at(x, y), colours)) {
      ++x;
      continue;
    }
    Run r{x, x};
    while (x < p.width && any_of(p.at(x, y), colours)) ++x;
    r.to = x;
    if (r.length() >= min) out.push_back(r);
  }
  return out;
}

inline std::vector<Run> runs_in_column(const Picture& p, int x, const std::vector<std::uint32_t>& colours,
                                       int min, int y0 = 0) {
  std::vector<Run> out;
  for (int y = y0; y < p.height;) {
    if (!any_of(p.at(x, y), colours)) {
      ++y;
      continue;
    }
    Run r{y, y};
    while (y < p.height && any_of(p.at(x, y), colours)) ++y;
    r.to = y;
    if (r.length() >= min) out.push_back(r);
  }
  return out;
}

// ---- input -----------------------------------------------------------------

inline void send(std::vector<INPUT> inputs) {
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) throw DriveError(last_error("SendInput"));
}

inline INPUT key_input(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

// Presses the keys in order and lets them go in reverse: {VK_CONTROL, VK_MENU, '1'}.
inline void press_keys(const std::vector<WORD>& keys) {
  std::vector<INPUT> inputs;
  for (WORD k : keys) inputs.push_back(key_input(k, false));
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) inputs.push_back(key_input(*it, true));
  send(inputs);
}

// Types text as the characters themselves, whatever the keyboard layout.
inline void type_text(const std::wstring& text) {
  std::vector<INPUT> inputs;
  for (wchar_t c : text) {
    for (bool up : {false, true}) {
      INPUT in{};
      in.type = INPUT_KEYBOARD;
      in.ki.wScan = c;
      in.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
      inputs.push_back(in);
    }
  }
  send(inputs);
}

inline INPUT mouse_input(DWORD flags, POINT at) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx =
      static_cast<LONG>((at.x * 65536 + GetSystemMetrics(SM_CXSCREEN) - 1) / GetSystemMetrics(SM_CXSCREEN));
  in.mi.dy =
      static_cast<LONG>((at.y * 65536 + GetSystemMetrics(SM_CYSCREEN) - 1) / GetSystemMetrics(SM_CYSCREEN));
  in.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE;
  return in;
}

// Moves the pointer and waits until the system has it there. Under Wine a
// button sent together with its move can land where the pointer came from
// (a press on the field just typed into reads as a double click on it).
inline void move_mouse(POINT at) {
  send({mouse_input(MOUSEEVENTF_MOVE, at)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (POINT now{}; GetCursorPos(&now) && (now.x != at.x || now.y != at.y);) {
    if (std::chrono::steady_clock::now() > deadline) throw DriveError("the pointer did not move");
    Sleep(2);
  }
}

// Presses and lets go of a button where the pointer is.
inline void press_mouse(bool right = false) {
  POINT at{};
  GetCursorPos(&at);
  send({mouse_input(right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN, at),
        mouse_input(right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP, at)});
}

inline void click(POINT at, bool right = false) {
  move_mouse(at);
  press_mouse(right);
}

// ---- clipboard, credentials, registry ------------------------------------------

inline bool open_clipboard() {
  for (int i = 0; i < 500; ++i) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(10);
  }
  return false;
}

inline void set_clipboard_text(const std::wstring& text) {
  if (!open_clipboard()) throw DriveError(last_error("OpenClipboard"));
  EmptyClipboard();
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(GlobalLock(memory), text.c_str(), bytes);
  GlobalUnlock(memory);
  const bool set = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  CloseClipboard();
  if (!set) throw DriveError(last_error("SetClipboardData"));
}

inline std::optional<std::wstring> clipboard_text() {
  if (!open_clipboard()) return std::nullopt;
  std::optional<std::wstring> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = chars;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

// The blob of a generic credential, as the Credential Manager holds it.
inline std::optional<std::string> credential(const wchar_t* target) {
  PCREDENTIALW found = nullptr;
  if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &found)) return std::nullopt;
  std::string blob(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
  CredFree(found);
  return blob;
}

inline std::optional<std::wstring> registry_text(HKEY root, const wchar_t* path, const wchar_t* name) {
  wchar_t data[2048];
  DWORD size = sizeof data, type = 0;
  if (RegGetValueW(root, path, name, RRF_RT_REG_SZ, &type, data, &size) != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(data);
}

}  // namespace qm_test
