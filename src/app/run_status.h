#pragma once
// What the tray icon tells of the verb runs, for a user who never looks at
// the window: busy while any run waits for its answer, and after the last
// one how it ended, until the next run starts.

#include <string>
#include <vector>

#include "engine/verb_run.h"

namespace app {

class RunStatus {
 public:
  void waiting(const std::string& name);
  // `clock`: when it ended, as the tooltip shows it ("14:02").
  void ended(const std::string& name, const engine::RunOutcome& outcome, bool waited,
             const std::string& clock);

  bool busy() const { return !waiting_.empty(); }
  // The tooltip's line below the title: "Summarize — waiting for the
  // answer", else "Summarize done 14:02" or "Summarize failed: …"; empty
  // before the first run.
  std::string line() const;

  // How much of a failure's reason the line shows; the notification and the
  // activity entry have it all.
  static constexpr std::size_t kReasonLength = 120;

 private:
  std::vector<std::string> waiting_;  // names of the runs that wait, oldest first
  std::string last_;
};

}  // namespace app
