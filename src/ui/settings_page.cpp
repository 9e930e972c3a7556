#include "ui/settings_page.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "ui/accessible_roles.h"
#include "ui/theme.h"

namespace ui {

namespace {

QString qstr(const std::string& text) { return QString::fromStdString(text); }

// Packs widgets from the top down, each with its own space above and below,
// anchored at the left edge unless it fills the width.
class Packer {
 public:
  explicit Packer(QVBoxLayout* layout) : layout_(layout) {}
  template <typename W>
  W* add(W* widget, int above, int below, bool fill = false) {
    if (above) layout_->addSpacing(above);
    if (fill) {
      layout_->addWidget(widget);
    } else {
      layout_->addWidget(widget, 0, Qt::AlignLeft);
    }
    if (below) layout_->addSpacing(below);
    return widget;
  }

 private:
  QVBoxLayout* layout_;
};

QVBoxLayout* column(QWidget* widget) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setAlignment(Qt::AlignTop);
  return layout;
}

QLabel* label(QWidget* parent, const QString& text) {
  auto* made = new QLabel(text, parent);
  made->setAccessibleName(text);
  return made;
}

QPushButton* button(QWidget* parent, const QString& text) {
  auto* made = new QPushButton(text, parent);
  made->setAccessibleName(text);
  return made;
}

QLineEdit* entry(QWidget* parent, const QString& name, const std::string& text, int width) {
  auto* made = new QLineEdit(qstr(text), parent);
  made->setAccessibleName(name);
  made->setFixedWidth(width);
  made->setCursorPosition(0);
  return made;
}

QLineEdit* secret_entry(QWidget* parent, const QString& name, const std::string& text, int width) {
  QLineEdit* made = make_secret_entry(parent);
  made->setAccessibleName(name);
  made->setText(qstr(text));
  made->setFixedWidth(width);
  return made;
}

std::string text_of(const QLineEdit* entry) { return entry->text().toStdString(); }

// What the page shows of each provider of engine::kProviders, in its order:
// the captions of its URL and key entries (for the settings it has) and its
// button's text. A provider with both applies them together.
struct ProviderTexts {
  const char* url_caption;
  const char* key_caption;
  const char* button;
};
inline constexpr std::array<ProviderTexts, engine::kProviders.size()> kProviderTexts{{
    {nullptr, "OpenAI API Key", "Apply Key"},
    {"Local Base URL (e.g. Ollama)", nullptr, "Apply URL"},
    {"Custom Base URL", "Custom API Key", "Apply Universal Settings"},
}};

constexpr bool texts_follow_providers() {
  for (std::size_t i = 0; i < engine::kProviders.size(); ++i) {
    const engine::ProviderRow& row = engine::kProviders[i];
    const ProviderTexts& texts = kProviderTexts[i];
    if (row.url_key.has_value() != (texts.url_caption != nullptr)) return false;
    if (row.key_key.has_value() != (texts.key_caption != nullptr)) return false;
  }
  return true;
}
static_assert(texts_follow_providers(), "kProviderTexts must caption exactly the fields of each provider");

class SecretEntryStyle : public QProxyStyle {
 public:
  // The theme's style, by the theme's name for it: the name the application's
  // style gives is not that one everywhere (on Windows the proxy took a native
  // style, which drew the entry white).
  SecretEntryStyle() : QProxyStyle(QStyleFactory::create(QString::fromLatin1(kStyleName))) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    if (hint == SH_LineEdit_PasswordMaskDelay) return 0;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

}  // namespace

QLineEdit* make_secret_entry(QWidget* parent) {
  auto* made = new QLineEdit(parent);
  // Password mode is what keeps the text in: copy, cut and drag do nothing,
  // and the accessible interface reports neither the text nor its value.
  made->setEchoMode(QLineEdit::Password);
  made->setDragEnabled(false);
  // One "*" per character (not the style's bullet), and never the last typed
  // character in clear. A style sheet's lineedit-password-character is not
  // taken up once a theme's sheet is in place, so the entry asks a style of
  // its own.
  auto* style = new SecretEntryStyle;
  style->setParent(made);
  made->setStyle(style);
  return made;
}

SettingsPage build_settings_page(QWidget* page_area, const SettingsPageData& data,
                                 SettingsPageCallbacks callbacks) {
  SettingsPage made;
  // One child of the page area holds the whole page, so clearing the page
  // area also takes the page's spacing with it.
  auto* page = new QWidget(page_area);
  page->setAccessibleName(QStringLiteral("Settings page"));
  page_area->layout()->addWidget(page);
  made.page = page;
  Packer pack(column(page));

  auto* heading = new QLabel(page);
  mark_heading(heading);  // before its text tells of it
  heading->setText(QStringLiteral("Quillmint Settings"));
  heading->setAccessibleName(heading->text());
  QFont heading_font = heading->font();
  heading_font.setPixelSize(20);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  pack.add(heading, 0, 20);

  auto* auto_start = new QCheckBox(data.login_text, page);
  auto_start->setAccessibleName(data.login_text);
  auto_start->setChecked(data.auto_start);
  // clicked, not toggled: drawing the stored state applies nothing.
  QObject::connect(auto_start, &QCheckBox::clicked, auto_start, [cb = callbacks.on_auto_start](bool ticked) {
    if (cb) cb(ticked ? 1 : 0);
  });
  pack.add(auto_start, 10, 10);
  made.auto_start = auto_start;

  pack.add(label(page, QStringLiteral("AI Provider")), 20, 0);

  // The segmented control: three exclusive checkable buttons side by side.
  auto* segmented = new QWidget(page);
  segmented->setObjectName(QStringLiteral("provider_segments"));
  segmented->setAccessibleName(QStringLiteral("AI Provider"));
  segmented->setStyleSheet(QStringLiteral(
      "#provider_segments QPushButton { background-color: #4a4d50; border-radius: 0; min-width: 96px; }"
      "#provider_segments QPushButton:hover { background-color: #5b5e61; }"
      "#provider_segments QPushButton:checked { background-color: #2f7cd6; }"
      "#provider_segments QPushButton:checked:hover { background-color: #2566b3; }"));
  auto* row = new QHBoxLayout(segmented);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  auto* group = new QButtonGroup(segmented);
  group->setExclusive(true);
  for (size_t i = 0; i < engine::kProviders.size(); ++i) {
    const char* name = engine::kProviders[i].name;
    const QString text = QString::fromLatin1(name);
    // One of three exclusive choices, as a screen reader should say it;
    // marked before its text tells of it.
    auto* segment = new QPushButton(segmented);
    mark_radio_button(segment);
    segment->setText(text);
    segment->setAccessibleName(text);
    segment->setCheckable(true);
    // An unknown provider leaves every segment clear; an exclusive group
    // allows that until the first click.
    segment->setChecked(data.provider == name);
    group->addButton(segment);
    row->addWidget(segment);
    made.segments[i] = segment;
    QObject::connect(segment, &QPushButton::clicked, segment,
                     [cb = callbacks.on_provider, value = std::string(name)] {
                       if (cb) cb(value);
                     });
  }
  pack.add(segmented, 5, 5);

  auto* fields = new QFrame(page);
  fields->setAccessibleName(QStringLiteral("Provider settings"));
  fields->setFrameShape(QFrame::NoFrame);
  fields->setAttribute(Qt::WA_TranslucentBackground);
  fields->setAutoFillBackground(false);
  column(fields);
  pack.add(fields, 10, 10, /*fill=*/true);
  made.provider_settings_frame = fields;
  return made;
}

void render_provider_fields(QFrame* area, const engine::ProviderSettings& settings,
                            ProviderFieldsCallbacks callbacks) {
  // Empty the area: its widgets and the spacing between them. Widgets go
  // later, as the click that asked for the redraw may still be running.
  for (QWidget* child : area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->hide();
    child->setParent(nullptr);
    child->deleteLater();
  }
  delete area->layout();
  Packer pack(column(area));

  auto apply = [cb = callbacks.on_apply](engine::Setting key, QLineEdit* source) {
    return [cb, key, source] {
      if (cb) cb(key, text_of(source));
    };
  };

  if (const engine::ProviderRow* row = engine::find_provider(settings[engine::Setting::provider])) {
    const ProviderTexts& texts = kProviderTexts[static_cast<std::size_t>(row - engine::kProviders.data())];
    const bool both = row->url_key && row->key_key;
    QLineEdit* url = nullptr;
    QLineEdit* key = nullptr;
    if (row->url_key) {
      const QString caption = QString::fromUtf8(texts.url_caption);
      pack.add(label(area, caption), 0, 0);
      url = pack.add(entry(area, caption, settings[*row->url_key], 400), 5, 5);
    }
    if (row->key_key) {
      const QString caption = QString::fromUtf8(texts.key_caption);
      pack.add(label(area, caption), url ? 10 : 0, 0);
      key = pack.add(secret_entry(area, caption, settings[*row->key_key], 400), 5, 5);
    }
    auto* go = pack.add(button(area, QString::fromUtf8(texts.button)), both ? 10 : 5, both ? 10 : 5);
    if (both) {
      QObject::connect(go, &QPushButton::clicked, go, [cb = callbacks.on_apply_universal, url, key] {
        if (cb) cb(text_of(url), text_of(key));
      });
    } else if (url) {
      QObject::connect(go, &QPushButton::clicked, go, apply(*row->url_key, url));
    } else {
      QObject::connect(go, &QPushButton::clicked, go, apply(*row->key_key, key));
    }
  }

  pack.add(label(area, QStringLiteral("Model Name")), 20, 0);
  auto* model =
      pack.add(entry(area, QStringLiteral("Model Name"), settings[engine::Setting::model], 300), 5, 5);
  auto* go = pack.add(button(area, QStringLiteral("Save Model Name")), 5, 5);
  QObject::connect(go, &QPushButton::clicked, go, apply(engine::Setting::model, model));
}

}  // namespace ui
