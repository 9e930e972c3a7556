#pragma once
// The dark appearance with a blue accent, and the few colours of our own.

#include <QString>

class QApplication;
class QPushButton;

namespace ui {

inline constexpr const char* kAccentOrange = "#e67e22";
inline constexpr const char* kAccentOrangeHover = "#d35400";
inline constexpr const char* kSlate = "#2c3e50";
inline constexpr const char* kSlateHover = "#34495e";
inline constexpr const char* kDangerRed = "#c0392b";
inline constexpr const char* kActivityRow = "#2b2b2b";
// The tray icon's badge while a run waits for its answer.
inline constexpr const char* kBusyBadge = kAccentOrange;

// The widget style under the theme, the same on every system.
inline constexpr const char* kStyleName = "Fusion";

// Fusion with a dark palette whatever the system's own setting is.
void apply_theme(QApplication& app);

// Face and hover colours on a button; an empty hover keeps the theme's.
void set_button_colours(QPushButton* button, const QString& face, const QString& hover);

}  // namespace ui
