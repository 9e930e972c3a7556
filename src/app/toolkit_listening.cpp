/*
 * Tells the display's listening service whether the application is active, once at the start and
 * then at each change of state.
 */
#include "app/toolkit_listening.h"

#include <QObject>
#include <memory>
#include <utility>

namespace app {

namespace {

// The toolkit's native connection where the platform's services can speak to
// it: its X connection when it draws through xcb.
void* toolkit_connection(QGuiApplication& application) {
#if QT_CONFIG(xcb)
  // Null when the application runs on another platform plugin, even in a build with xcb.
  if (auto* x11 = application.nativeInterface<QNativeInterface::QX11Application>()) return x11->connection();
#endif
  (void)application;
  return nullptr;
}

class Follower : public QObject {
 public:
  // The application is the parent and deletes this object, and with it the service it owns.
  Follower(QGuiApplication& application, std::unique_ptr<platform::ToolkitListening> listening)
      : QObject(&application), listening_(std::move(listening)) {
    connect(&application, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { listening_->set_active(state == Qt::ApplicationActive); });
    // The signal reports changes only, so the present state is passed on by hand.
    listening_->set_active(application.applicationState() == Qt::ApplicationActive);
  }

 private:
  std::unique_ptr<platform::ToolkitListening> listening_;
};

}  // namespace

void quieten_toolkit_while_inactive(QGuiApplication& application, platform::DisplayServices& display) {
  if (auto listening = display.make_toolkit_listening(toolkit_connection(application)))
    new Follower(application, std::move(listening));
}

}  // namespace app
