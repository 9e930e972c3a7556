#pragma once
// Clipboard owners for tests on a real X server.
//  - XclipOwner: xclip holding the clipboard with one target, the way a user's
//    program does it (it also does the chunked transfer for large content).
//  - TestOwner: a small X client of our own on a thread, for owners xclip
//    can't play: one that never answers, one that answers only when told to,
//    one with an odd set of formats.
//  - ClipboardManager: the session's clipboard manager (support/clipboard_manager.cpp)
//    running for the object's life.
// Plain XCB, so it can sit next to Qt headers without Xlib's macros.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm_test {

inline xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  if (!r) throw std::runtime_error("intern " + name);
  xcb_atom_t atom = r->atom;
  std::free(r);
  return atom;
}

inline xcb_window_t clipboard_owner() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t owner = XCB_NONE;
  if (!xcb_connection_has_error(c)) {
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, intern(c, "CLIPBOARD")), nullptr);
    if (r) owner = r->owner;
    std::free(r);
  }
  xcb_disconnect(c);
  return owner;
}

// Polls `done` for up to 10 s; false when it never held.
template <typename Fn>
bool eventually(Fn done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// xclip in the foreground owns the clipboard until this object ends it, so
// the clipboard is empty again afterwards (no clipboard manager under Xvfb).
class XclipOwner {
 public:
  XclipOwner(const std::string& bytes, const std::string& target = "") {
    const xcb_window_t before = clipboard_owner();
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      if (target.empty())
        execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-i", nullptr);
      else
        execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", target.c_str(), "-i", nullptr);
      _exit(127);
    }
    close(in[0]);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(in[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(in[1]);
    if (!eventually([&] { return clipboard_owner() != XCB_NONE && clipboard_owner() != before; }))
      throw std::runtime_error("xclip never took the clipboard");
  }
  XclipOwner(const XclipOwner&) = delete;
  XclipOwner& operator=(const XclipOwner&) = delete;
  ~XclipOwner() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    eventually([] { return clipboard_owner() == XCB_NONE; });
  }

 private:
  pid_t pid_ = -1;
};

// The test clipboard manager, a program of its own: `path` is its binary.
class ClipboardManager {
 public:
  explicit ClipboardManager(const std::string& path) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(path.c_str(), path.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    char line[16] = {};
    const ssize_t n = read(out[0], line, sizeof line - 1);
    close(out[0]);
    if (n <= 0 || std::string(line, static_cast<size_t>(n)) != "ready\n")
      throw std::runtime_error("the clipboard manager did not start");
  }
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;
  ~ClipboardManager() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    eventually([] { return clipboard_owner() == XCB_NONE; });
  }

 private:
  pid_t pid_ = -1;
};

class TestOwner {
 public:
  enum class Mode { Answer, Ignore, AnswerWhenReleased };

  // `formats`: target name -> bytes (sent with format 8). TARGETS is added.
  TestOwner(std::map<std::string, std::string> formats, Mode mode) : mode_(mode) {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("no X display");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = intern(conn_, "CLIPBOARD");
    targets_ = intern(conn_, "TARGETS");
    for (auto& [name, bytes] : formats) formats_[intern(conn_, name)] = bytes;
    xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    if (!eventually([&] { return clipboard_owner() == window_; }))
      throw std::runtime_error("the test owner never took the clipboard");
    if (pipe(wake_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
  }
  TestOwner(const TestOwner&) = delete;
  TestOwner& operator=(const TestOwner&) = delete;
  ~TestOwner() {
    stop_ = true;
    [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    xcb_disconnect(conn_);  // the selection dies with the window
    eventually([] { return clipboard_owner() == XCB_NONE; });
  }

  // Blocks until `count` requests have arrived; false after 10 s.
  bool wait_requests(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_ >= count; });
  }

  // How many requests have arrived so far.
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // With Mode::AnswerWhenReleased: answer the requests held so far and all
  // that follow.
  void release() {
    released_ = true;
    [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
  }

 private:
  void run() {
    std::vector<xcb_selection_request_event_t> held;
    while (!stop_) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        if ((e->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
          auto request = *reinterpret_cast<xcb_selection_request_event_t*>(e);
          {
            std::lock_guard lock(mutex_);
            ++requests_;
          }
          cv_.notify_all();
          if (mode_ == Mode::Answer || (mode_ == Mode::AnswerWhenReleased && released_)) {
            answer(request);
          } else if (mode_ == Mode::AnswerWhenReleased) {
            held.push_back(request);
          }
        }
        std::free(e);
      }
      if (released_) {
        for (const auto& request : held) answer(request);
        held.clear();
      }
      xcb_flush(conn_);
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        char buffer[16];
        [[maybe_unused]] ssize_t n = read(wake_[0], buffer, sizeof buffer);
      }
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    if (request.target == targets_) {
      std::vector<xcb_atom_t> atoms{targets_};
      for (auto& [atom, bytes] : formats_) atoms.push_back(atom);
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(atoms.size()), atoms.data());
    } else if (auto it = formats_.find(request.target); it != formats_.end()) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                          static_cast<uint32_t>(it->second.size()), it->second.data());
    } else {
      property = XCB_NONE;  // refused
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    xcb_send_event(conn_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(conn_);
  }

  const Mode mode_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE;
  std::map<xcb_atom_t, std::string> formats_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false}, released_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  int requests_ = 0;
};

}  // namespace qm_test
