// Process set-up on X11: opening the display and the termination hook, with
// real signals and a real X server.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/display_services.h"
#include "platform/x11/x11_services.h"

namespace {

class DisplayVariable {
 public:
  DisplayVariable() : saved_(getenv("DISPLAY") ? getenv("DISPLAY") : "") {}
  ~DisplayVariable() { setenv("DISPLAY", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Why the display can't be opened, and whether the session names it at all.
std::pair<std::string, bool> display_problem() {
  try {
    platform::x11::open_display();
    return {"", true};
  } catch (const platform::DisplayUnavailable& e) {
    return {e.what(), e.named};
  }
}

TEST(DisplayProblem, NamesWhatIsMissingAndHowToTryHeadless) {
  EXPECT_EQ(display_problem(), std::make_pair(std::string(), true));

  DisplayVariable restore;
  for (bool unset : {true, false}) {
    if (unset)
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", "", 1);
    EXPECT_EQ(display_problem(),
              std::make_pair(std::string("No display: Quillmint needs an X11 display (DISPLAY is "
                                         "not set). To try it headless: Xvfb :99 & "
                                         "DISPLAY=:99 quillmint"),
                             false));
  }
  setenv("DISPLAY", ":4711", 1);
  EXPECT_EQ(
      display_problem(),
      std::make_pair(std::string("No display: Quillmint could not open the X11 display \":4711\" (is the X "
                                 "server running, and may this user connect to it?). To try it headless: "
                                 "Xvfb :99 & DISPLAY=:99 quillmint"),
                     true));
}

TEST(TerminationRequest, ASignalCallsTheCallbackOnceFromAnotherThread) {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  std::thread::id caller;
  platform::on_termination_request([&] {
    std::lock_guard lock(m);
    ++calls;
    caller = std::this_thread::get_id();
    cv.notify_all();
  });
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls == 1; }));
  EXPECT_NE(caller, std::this_thread::get_id());
  // After the first request, a second signal gets its default action back.
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
