#pragma once
// One place that keeps a failing event handler from ending the program: the
// failure's description goes to the error stream and the event loop carries on.

#include <QApplication>
#include <functional>
#include <string_view>
#include <utility>

namespace app {

// Writes "Quillmint: <context>: <what>" to the error stream.
void report_handler_failure(std::string_view context, std::string_view what);

// Runs `fn`, reporting anything it throws instead of letting it escape.
void run_guarded(std::string_view context, const std::function<void()>& fn);

// A slot that runs `fn` under run_guarded; use it for every connection.
template <typename Fn>
auto guarded(const char* context, Fn fn) {
  return [context, fn = std::move(fn)](auto&&...) { run_guarded(context, fn); };
}

// Catches what escapes any event delivery (Qt itself catches nothing).
class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace app
