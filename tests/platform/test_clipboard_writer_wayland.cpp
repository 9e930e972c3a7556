// Holding the clipboard through data-control on a headless kwin while a
// native window of another client has the focus, read back by wl-paste as a
// user's program would paste it.
#include <poll.h>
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

std::string paste(const std::string& type = "") {
  std::string out;
  const std::string command =
      "timeout 10 wl-paste --no-newline" + (type.empty() ? "" : " --type '" + type + "'") + " 2>/dev/null";
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class WaylandClipboardWriter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(focus.wait_for_focus()); }
  qm_test::FocusWindow focus{"Some other program"};
};

TEST_F(WaylandClipboardWriter, EveryPasteGetsTheTextUntilAnotherProgramTakesTheClipboard) {
  auto owner = platform::wayland::make_data_control_clipboard_writer();
  owner->write_text("answer \xE2\x9C\x93");
  for (const char* type : {"", "text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(paste(type), "answer \xE2\x9C\x93");
  }
  EXPECT_EQ(platform::wayland::make_data_control_clipboard_reader()->read_text(), "answer \xE2\x9C\x93");

  owner->write_text("second answer");
  EXPECT_EQ(paste(), "second answer");

  {
    qm_test::WaylandClipboardOwner other(qm_test::WaylandClipboardOwner::Formats{{"text/plain", "theirs"}});
    EXPECT_EQ(paste("text/plain"), "theirs");
  }
  owner->write_text("ours again");
  EXPECT_EQ(paste(), "ours again");
  EXPECT_TRUE(focus.has_focus());
}

TEST_F(WaylandClipboardWriter, LargeTextsGoToSeveralPastesAtOnce) {
  std::string text;
  while (text.size() < 3u << 20) text += "line " + std::to_string(text.size()) + " \xC3\xA9\n";
  auto owner = platform::wayland::make_data_control_clipboard_writer();
  owner->write_text(text);
  std::vector<std::future<std::string>> pastes;
  for (int i = 0; i < 4; ++i) pastes.push_back(std::async(std::launch::async, [] { return paste(); }));
  for (auto& p : pastes) EXPECT_EQ(p.get(), text);
}

// A program that asks for the text and stops reading it holds up nobody.
TEST_F(WaylandClipboardWriter, APasteThatStallsHoldsUpNoOther) {
  const std::string text(4u << 20, 'x');
  auto owner = platform::wayland::make_data_control_clipboard_writer();
  owner->write_text(text);

  // wl-paste writing into a pipe nobody reads: once the pipe holds data, its
  // transfer has begun, and it stalls with most of the text still to come.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t stalled = fork();
  if (stalled == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execlp("wl-paste", "wl-paste", "--no-newline", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  pollfd started{out[0], POLLIN, 0};
  ASSERT_EQ(poll(&started, 1, 10000), 1);

  EXPECT_EQ(paste(), text);
  kill(stalled, SIGKILL);
  waitpid(stalled, nullptr, 0);
  close(out[0]);
}

}  // namespace
