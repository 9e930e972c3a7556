// What the tray's tooltip says of the runs, event by event.
#include "app/run_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Kind = engine::RunOutcome::Kind;

// One RunStatus goes through all the steps, so an expected line depends on the events before it.
// Adding or moving a step means working out the later lines again.
TEST(RunStatus, BusyWhileAnyRunWaitsThenTheLastOutcomeUntilTheNextRun) {
  // 204 characters long; the failure line shows the first 120 and an ellipsis.
  const std::string long_reason = "401 " + std::string(200, 'x');
  struct Step {
    std::function<void(app::RunStatus&)> event;
    bool busy;
    std::string line;
  };
  const auto wait = [](const char* name) { return [name](app::RunStatus& s) { s.waiting(name); }; };
  // With waited false the run never reached waiting(), so its end must not lower the count.
  const auto end = [](const char* name, Kind kind, std::string reason = {}, bool waited = true) {
    return [=](app::RunStatus& s) { s.ended(name, {kind, reason}, waited, "14:02"); };
  };
  // The count is of runs, while a name is listed once: Summarize, Fix, Summarize gives two names
  // and 3 answers. When the first Summarize ends, the one left began after Fix, so the names turn
  // to "Fix, Summarize". Past three names an ellipsis stands for the rest, and line breaks in a
  // name show as spaces.
  const std::vector<Step> steps = {
      {[](app::RunStatus&) {}, false, ""},
      {wait("Summarize"), true, "Summarize \u2014 waiting for the answer"},
      {end("Summarize", Kind::answered), false, "Summarize done 14:02"},
      {wait("Summarize"), true, "Summarize \u2014 waiting for the answer"},
      {wait("Fix"), true, "Summarize, Fix \u2014 waiting for 2 answers"},
      {wait("Summarize"), true, "Summarize, Fix \u2014 waiting for 3 answers"},
      {wait("A\nB"), true, "Summarize, Fix, A B \u2014 waiting for 4 answers"},
      {wait("Fourth"), true, "Summarize, Fix, A B, \u2026 \u2014 waiting for 5 answers"},
      // A press refused before it waited changes what waits in no way.
      {end("Late", Kind::failed, "Not sent.", false), true,
       "Summarize, Fix, A B, \u2026 \u2014 waiting for 5 answers"},
      {end("Summarize", Kind::failed, "500\nServer down"), true,
       "Fix, Summarize, A B, \u2026 \u2014 waiting for 4 answers"},
      {end("A\nB", Kind::answered), true, "Fix, Summarize, Fourth \u2014 waiting for 3 answers"},
      {end("Fourth", Kind::answered), true, "Fix, Summarize \u2014 waiting for 2 answers"},
      {end("Summarize", Kind::empty_answer), true, "Fix \u2014 waiting for the answer"},
      {end("Fix", Kind::failed, long_reason), false, "Fix failed: " + long_reason.substr(0, 120) + "\u2026"},
      {end("Late", Kind::failed, "Not sent: 16 runs still wait for an answer.", false), false,
       "Late failed: Not sent: 16 runs still wait for an answer."},
      {wait("Next"), true, "Next \u2014 waiting for the answer"},
      {end("Next", Kind::empty_answer), false, "Next done 14:02, the answer was empty"},
  };
  app::RunStatus status;
  // A failure prints the step's place in the table, counted from 0.
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].event(status);
    EXPECT_EQ(status.busy(), steps[i].busy) << "step " << i;
    EXPECT_EQ(status.line(), steps[i].line) << "step " << i;
  }
}

}  // namespace
