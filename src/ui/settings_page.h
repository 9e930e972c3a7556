#pragma once
// The settings page: start at login, the provider, and the provider fields
// area below them, which the caller fills (and refills when the provider
// changes) with render_provider_fields. The page is drawn from the values it
// is given and applies nothing by itself: only a user's click or a button
// calls back.

#include <QString>
#include <array>
#include <functional>
#include <string>

#include "engine/settings_keys.h"

class QCheckBox;
class QFrame;
class QLineEdit;
class QPushButton;
class QWidget;

namespace ui {

struct SettingsPageData {
  QString login_text;       // the start-at-login check box's text
  bool auto_start = false;  // the box is shown ticked
  std::string provider;     // the segment shown selected; any other text selects none
};

struct SettingsPageCallbacks {
  std::function<void(int)> on_auto_start;               // 1 when ticked, 0 when cleared
  std::function<void(const std::string&)> on_provider;  // the chosen segment's text
};

struct SettingsPage {
  QWidget* page = nullptr;  // the one child of the page area that holds the rest
  QCheckBox* auto_start = nullptr;
  std::array<QPushButton*, engine::kProviders.size()> segments{};  // in the order of engine::kProviders
  QFrame* provider_settings_frame = nullptr;
};

// Draws the page into `page_area` (whose layout packs from the top down). The
// provider fields area is left empty.
SettingsPage build_settings_page(QWidget* page_area, const SettingsPageData& data,
                                 SettingsPageCallbacks callbacks);

struct ProviderFieldsCallbacks {
  // "Apply Key", "Apply URL", "Save Model Name": the setting and the entry's
  // text as typed.
  std::function<void(engine::Setting key, const std::string& value)> on_apply;
  // "Apply Universal Settings": both entries' texts.
  std::function<void(const std::string& base_url, const std::string& key)> on_apply_universal;
};

// Empties `area` and packs the fields of the provider `settings` name (none
// for a name engine::kProviders lacks), each filled with its setting, then
// the model fields.
void render_provider_fields(QFrame* area, const engine::ProviderSettings& settings,
                            ProviderFieldsCallbacks callbacks);

// An entry for a secret: one "*" per character, and its text never leaves
// the widget, neither to the clipboard (copy, cut and drag are off) nor to
// assistive technology.
QLineEdit* make_secret_entry(QWidget* parent);

}  // namespace ui
