// The clipboard as verb workers use it, beside the real toolkit on a real X
// server: reads never need the GUI thread, a read that fails ends the run with
// its reason, and what a run places is what other programs and the toolkit
// itself read.
#include "app/system_clipboard.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <atomic>
#include <cstdio>
#include <future>
#include <sstream>

#include "engine/activity_log.h"
#include "engine/client_snapshot.h"
#include "engine/verb_run.h"
#include "platform/x11/x11_services.h"
#include "support/x_clipboard_owner.h"

namespace {

using namespace std::chrono_literals;
using qm_test::TestOwner;
using qm_test::XclipOwner;

app::SystemClipboard make_clipboard() {
  return app::SystemClipboard(platform::x11::make_clipboard_reader(), platform::x11::make_clipboard_writer());
}

// Runs the GUI thread's event loop until `future` is ready (10 s at most).
template <typename T>
bool process_events_until_ready(std::future<T>& future) {
  return qm_test::eventually([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return future.wait_for(0ms) == std::future_status::ready;
  });
}

TEST(SystemClipboard, AWorkerReadsWhileTheGuiThreadRunsOtherWork) {
  // The owner answers only once the GUI thread has run a call posted to it,
  // so the read can only finish if the GUI thread is free while it waits.
  TestOwner owner({{"UTF8_STRING", "held text"}}, TestOwner::Mode::AnswerWhenReleased);
  app::SystemClipboard clipboard = make_clipboard();
  std::future<std::string> read = std::async(std::launch::async, [&] { return clipboard.get_text(); });
  // The GUI thread does not run its loop here: the request reaches the owner
  // without it.
  if (!owner.wait_requests(1)) {
    // Let a read that waits on the GUI thread finish before failing.
    owner.release();
    process_events_until_ready(read);
    FAIL() << "the read never reached the owner without the GUI thread";
  }
  std::atomic<bool> gui_call_ran{false};
  QMetaObject::invokeMethod(
      qApp,
      [&] {
        gui_call_ran = true;
        owner.release();
      },
      Qt::QueuedConnection);
  ASSERT_TRUE(process_events_until_ready(read));
  EXPECT_TRUE(gui_call_ran);
  EXPECT_EQ(read.get(), "held text");
}

TEST(SystemClipboard, WhatTheWorkerReads) {
  app::SystemClipboard clipboard = make_clipboard();
  struct Case {
    const char* label;
    std::string bytes, target, expected;
  };
  const Case cases[] = {
      {"text", "gr\xC3\xBC\xC3\x9F dich", "", "gr\xC3\xBC\xC3\x9F dich"},
      {"only files", "file:///home/u/report.pdf\r\n", "text/uri-list", ""},
      {"only an image", std::string("\x89PNG\r\n\x1a\n", 8), "image/png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    XclipOwner owner(c.bytes, c.target);
    std::future<std::string> read = std::async(std::launch::async, [&] { return clipboard.get_text(); });
    ASSERT_TRUE(process_events_until_ready(read));
    EXPECT_EQ(read.get(), c.expected);
  }
  ASSERT_EQ(qm_test::clipboard_owner(), XCB_NONE);
  EXPECT_EQ(clipboard.get_text(), "") << "no owner";
}

TEST(SystemClipboard, AnOwnerThatNeverAnswersEndsTheRunWithItsReasonAndNoEntry) {
  TestOwner silent({{"UTF8_STRING", "never sent"}}, TestOwner::Mode::Ignore);
  auto clipboard = std::make_shared<app::SystemClipboard>(platform::x11::make_clipboard_reader(200ms),
                                                          platform::x11::make_clipboard_writer());
  const std::string reason = "The program that holds the clipboard did not hand over its text within 200 ms.";
  try {
    clipboard->get_text();
    ADD_FAILURE() << "the read returned";
  } catch (const engine::ClipboardError& e) {
    EXPECT_EQ(e.what(), reason);
  }

  auto snapshots = std::make_shared<engine::ClientSnapshotHolder>();
  auto log = std::make_shared<engine::ActivityLog>();
  std::ostringstream errors;
  engine::VerbRunContext context{clipboard, snapshots, log, &errors};
  engine::run_verb_logic(context, {"Shout", "system", "{{CLIP}}"});
  EXPECT_NE(errors.str().find(reason), std::string::npos) << errors.str();
  EXPECT_TRUE(log->entries().empty());
}

// What a run places on the clipboard is what other programs read from it, and
// what the toolkit's own text says, for any text a service can send.
TEST(SystemClipboard, OtherProgramsReadTheAnswerAsWritten) {
  app::SystemClipboard clipboard = make_clipboard();
  std::string large;
  for (int i = 0; large.size() < 3 * 1024 * 1024; ++i)
    large += "line " + std::to_string(i) + " gr\xC3\xBC\xC3\x9F\n";
  struct Case {
    const char* label;
    std::string written, read;
  };
  const Case cases[] = {
      {"text", std::string("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 ") + '\0' + " end",
       std::string("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 ") + '\0' + " end"},
      {"bytes that are not UTF-8",
       "a\xFF"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"a few megabytes", large, large},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::future<void> write = std::async(std::launch::async, [&] { clipboard.set_text(c.written); });
    ASSERT_TRUE(process_events_until_ready(write));
    write.get();
    // The toolkit asks on a connection of its own, which may reach the
    // display before the answer's request does.
    EXPECT_TRUE(qm_test::eventually([&] {
      return QGuiApplication::clipboard()->text().toStdString() == c.read;
    })) << QGuiApplication::clipboard()->text().toStdString();
    // Read as another program reads it: the bytes the selection serves.
    std::future<std::string> read = std::async(std::launch::async, [] {
      std::string bytes;
      FILE* xclip = popen("xclip -o -selection clipboard -t UTF8_STRING", "r");
      if (!xclip) return bytes;
      char buffer[65536];
      for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, xclip)) > 0;) bytes.append(buffer, n);
      pclose(xclip);
      return bytes;
    });
    ASSERT_TRUE(process_events_until_ready(read));
    const std::string got = read.get();
    EXPECT_EQ(got.size(), c.read.size());
    EXPECT_TRUE(got == c.read);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  // As in the program, the toolkit's clipboard object belongs to the GUI
  // thread (made lazily, it would belong to whichever thread asked first).
  QGuiApplication::clipboard();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
