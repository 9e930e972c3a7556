#pragma once
// One run of a verb: clipboard -> chat request -> clipboard + activity entry.

#include <memory>
#include <ostream>
#include <string>

#include "engine/activity_log.h"
#include "engine/client_snapshot.h"
#include "engine/clipboard.h"

namespace engine {

// What every worker shares. Kept alive by the workers themselves, so a run
// still in flight never outlives what it uses.
struct VerbRunContext {
  Clipboard* clipboard = nullptr;
  const ClientSnapshotHolder* snapshots = nullptr;
  ActivityLog* log = nullptr;
  std::ostream* errors = nullptr;  // clipboard read failures
};

void run_verb_logic(const VerbRunContext& context, const std::string& name,
                    const std::string& system, const std::string& user_template);

// Starts a detached worker thread for one press; returns at once.
void start_verb_worker(std::shared_ptr<const VerbRunContext> context, std::string name,
                       std::string system, std::string user_template);

}  // namespace engine
