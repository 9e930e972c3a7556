#pragma once
// The verbs page: a picture of the verb list and the activity log at the
// moment it is drawn. It keeps no data of its own; its buttons call back with
// the row they belong to, and the caller decides what that row stands for.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/activity_log.h"

class QWidget;

namespace ui {

struct VerbRow {
  VerbRow(std::string name_ = {}, std::string hotkey_ = {}, bool bound_ = true, std::string reason_ = {})
      : name(std::move(name_)), hotkey(std::move(hotkey_)), bound(bound_), reason(std::move(reason_)) {}
  std::string name;    // as the row shows it, and as "Del" names it
  std::string hotkey;  // as the record holds it; the page shows it in upper case
  bool bound = true;
  std::string reason;  // why the hotkey does nothing, when not bound
};

struct VerbsPageData {
  std::vector<VerbRow> verbs;                   // list order
  std::vector<engine::ActivityEntry> activity;  // oldest first, as the log hands it out
};

struct VerbsPageActions {
  std::function<void()> on_new;
  std::function<void(std::size_t row)> on_edit;
  std::function<void(std::size_t row)> on_delete;
};

// Packs the page into `page_area` (which must be empty and have a vertical
// layout) and returns the page's one top widget.
QWidget* build_verbs_page(QWidget* page_area, const VerbsPageData& data, const VerbsPageActions& actions);

// "[HH:MM:SS] verb: preview..." in local time, the way an activity row reads.
std::string activity_line(const engine::ActivityEntry& entry);

}  // namespace ui
