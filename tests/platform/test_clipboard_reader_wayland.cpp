// Reading the clipboard through data-control on a headless kwin, while a
// native window of another client has the keyboard focus: from wl-copy as a
// user's program holds it, and from owners of our own for the ones that
// misbehave.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "platform/wayland/wayland_services.h"
#include "support/wayland_clipboard_owner.h"
#include "support/wayland_input.h"

namespace {

using namespace std::chrono_literals;
using qm_test::WaylandClipboardOwner;
using Formats = WaylandClipboardOwner::Formats;

std::string large_text() {
  std::string text;
  while (text.size() < 3u << 20) text += "line " + std::to_string(text.size()) + " \xC3\xA9\xE2\x82\xAC\n";
  return text;
}

// Output of a command, for wl-paste.
std::string output_of(const std::string& command) {
  std::string out;
  // A command that can't be started gives the same empty string as one that prints nothing. The
  // exit status is dropped too, so callers can judge by the output alone.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// wl-copy holding the clipboard in the foreground, as a user's program does.
class WlCopy {
 public:
  explicit WlCopy(const std::string& bytes, const std::string& type = "") {
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("no pipe for wl-copy");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      close(in[0]);
      // The child has to drop its copy of the write end, or its own stdin would never reach end of
      // file.
      close(in[1]);
      if (type.empty())
        execlp("wl-copy", "wl-copy", "--foreground", static_cast<char*>(nullptr));
      else
        execlp("wl-copy", "wl-copy", "--foreground", "--type", type.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process.
      _exit(127);
    }
    close(in[0]);
    size_t done = 0;
    while (done < bytes.size()) {
      // A pipe may take fewer bytes than offered, so a large text goes in over several rounds,
      // each starting at done.
      const ssize_t n = write(in[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // End of file tells wl-copy that its input is complete.
    close(in[1]);
    // It owns the clipboard once another client reads its text there (or
    // finds its one format). wl-paste waits for a clipboard while there is
    // none.
    const std::string probe =
        type.empty() || type.rfind("text/", 0) == 0
            ? "timeout 10 wl-paste --no-newline" + (type.empty() ? "" : " --type '" + type + "'")
            : "timeout 10 wl-paste --list-types";
    // For image/png the probe lists the types and must print "image/png\n". For text it must print
    // the very bytes.
    const std::string expected = probe.find("list-types") != std::string::npos ? type + "\n" : bytes;
    for (int i = 0; i < 100; ++i) {
      if (output_of(probe + " 2>/dev/null") == expected) return;
      usleep(10000);
    }
    throw std::runtime_error("wl-copy did not take the clipboard");
  }
  // Waiting after the signal reaps the process, so it has exited before the next case starts its
  // own owner.
  ~WlCopy() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class WaylandClipboardReader : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without the focus held elsewhere.
  void SetUp() override { ASSERT_TRUE(focus.wait_for_focus()); }
  qm_test::FocusWindow focus{"Some other program"};
};

TEST_F(WaylandClipboardReader, TextFromWlCopy) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string type;  // wl-copy's --type; empty for its text formats
    std::string expected;
  };
  // The split literals keep "b" and "e" from being read as further hex digits of the escape before
  // them. The image has its length of 16 spelled out because it contains NUL bytes.
  const std::vector<Case> cases = {
      {"ascii", "hello world", "", "hello world"},
      {"non-ASCII UTF-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n", "",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n"},
      {"large text", large_text(), "", large_text()},
      {"only text/plain;charset=utf-8",
       "\xC3\xBC"
       "ber",
       "text/plain;charset=utf-8",
       "\xC3\xBC"
       "ber"},
      {"only an image", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png", ""},
  };
  // One reader serves all the cases, so it also has to follow the clipboard from owner to owner.
  auto reader = platform::wayland::make_data_control_clipboard_reader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WlCopy owner(c.bytes, c.type);
    EXPECT_EQ(reader->read_text(), c.expected);
  }
  EXPECT_TRUE(focus.has_focus()) << "the reads needed the focus";
}

TEST_F(WaylandClipboardReader, FormatsAndBytesOtherOwnersSend) {
  struct Case {
    const char* label;
    WaylandClipboardOwner::Formats formats;
    std::string expected;
  };
  // The first case lists its best format last, so taking the first one offered would fail. Latin-1
  // E9 must come back as the UTF-8 pair C3 A9, and the stray FF as EF BF BD.
  const std::vector<Case> cases = {
      {"the best text format is asked for",
       {{"text/plain", "plain"}, {"STRING", "latin"}, {"text/plain;charset=utf-8", "utf-8"}},
       "utf-8"},
      {"a charset in capitals", {{"text/plain;charset=UTF-8", "caps"}}, "caps"},
      {"only STRING, which is Latin-1", {{"STRING", "caf\xE9"}}, "caf\xC3\xA9"},
      {"invalid UTF-8 becomes U+FFFD",
       {{"UTF8_STRING",
         "a\xFF"
         "b"}},
       "a\xEF\xBF\xBD"
       "b"},
      {"text in a charset we do not read", {{"text/plain;charset=utf-16", "\xFF\xFEh\0"}}, ""},
      {"an empty text", {{"text/plain;charset=utf-8", ""}}, ""},
      {"only files",
       {{"text/uri-list", "file:///tmp/a.txt\r\n"}, {"x-special/gnome-copied-files", "copy"}},
       ""},
  };
  auto reader = platform::wayland::make_data_control_clipboard_reader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WaylandClipboardOwner owner(c.formats);
    EXPECT_EQ(reader->read_text(), c.expected);
  }
}

TEST_F(WaylandClipboardReader, NoOwnerIsTheEmptyText) {
  auto reader = platform::wayland::make_data_control_clipboard_reader();
  { WaylandClipboardOwner gone(Formats{{"text/plain;charset=utf-8", "was here"}}); }
  // The owner above was destroyed at its closing brace, so its text must not come back from the
  // reader.
  EXPECT_EQ(reader->read_text(), "");
}

TEST_F(WaylandClipboardReader, AnOwnerThatNeverAnswersIsAnErrorAndTheNextReadWorks) {
  auto reader = platform::wayland::make_data_control_clipboard_reader(300ms);
  {
    WaylandClipboardOwner silent(Formats{{"text/plain;charset=utf-8", "never sent"}},
                                 WaylandClipboardOwner::Mode::Silent);
    try {
      reader->read_text();
      ADD_FAILURE() << "a read from an owner that never answers returned";
    } catch (const platform::ClipboardReadError& e) {
      EXPECT_STREQ(e.what(),
                   "The program that holds the clipboard did not hand over its text within 300 ms.");
    }
    // Shows that the request did reach the owner, so the timeout came from the missing answer.
    EXPECT_TRUE(silent.wait_requests(1));
  }
  WaylandClipboardOwner next(Formats{{"text/plain;charset=utf-8", "next"}});
  // The same reader that timed out is used again, so nothing of the abandoned read may linger in
  // it.
  EXPECT_EQ(reader->read_text(), "next");
}

TEST_F(WaylandClipboardReader, SeveralThreadsReadAtOnce) {
  const std::string text = large_text();
  WaylandClipboardOwner owner(Formats{{"text/plain;charset=utf-8", text}});
  auto reader = platform::wayland::make_data_control_clipboard_reader();
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 6; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return reader->read_text(); }));
  // get() also rethrows what a read threw, so an error in one thread fails the test.
  for (auto& read : reads) EXPECT_EQ(read.get(), text);
}

TEST(WaylandClipboardReaderStart, FailsWithASentenceWithoutADisplay) {
  // Copied into a string, since setenv may invalidate the pointer getenv returned.
  const std::string saved = getenv("WAYLAND_DISPLAY");
  setenv("WAYLAND_DISPLAY", "no-such-display", 1);
  try {
    // The error has to come from making the reader, before any read.
    platform::wayland::make_data_control_clipboard_reader();
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot reach the Wayland display \"no-such-display\" to read the clipboard.");
  }
  // The environment belongs to the whole process, so later tests need the real display name back.
  setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
}

}  // namespace
