#pragma once
// One run of a verb: clipboard -> chat request -> clipboard + activity entry.

#include <memory>
#include <ostream>
#include <string>

#include "engine/activity_log.h"
#include "engine/client_snapshot.h"
#include "engine/clipboard.h"

namespace engine {

// What every worker uses. Each worker holds the context, and the context
// holds what it names, so a run still in flight when the application object
// goes away never touches freed memory.
struct VerbRunContext {
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<const ClientSnapshotHolder> snapshots;
  std::shared_ptr<ActivityLog> log;
  std::ostream* errors = nullptr;  // clipboard read failures; a stream that lives as long as the process
};

void run_verb_logic(const VerbRunContext& context, const std::string& name, const std::string& system,
                    const std::string& user_template);

// Starts a detached worker thread for one press; returns at once.
void start_verb_worker(std::shared_ptr<const VerbRunContext> context, std::string name, std::string system,
                       std::string user_template);

}  // namespace engine
