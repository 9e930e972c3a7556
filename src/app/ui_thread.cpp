/*
 * Hands callables to the thread that owns the application object, through its event queue. One
 * function returns at once; the other blocks until the callable has run and carries its exception
 * back to the caller.
 */
#include "app/ui_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <exception>
#include <stdexcept>

namespace app {

void post_to_ui(std::function<void()> fn) {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application || !fn) return;
  QMetaObject::invokeMethod(application, std::move(fn), Qt::QueuedConnection);
}

void run_on_ui(const std::function<void()>& fn) {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) throw std::runtime_error("The application is not running.");
  if (QThread::currentThread() == application->thread()) {
    fn();
    return;
  }
  std::exception_ptr failure;
  const bool ran = QMetaObject::invokeMethod(
      application,
      [&] {
        try {
          fn();
        } catch (...) {
          // Kept for the waiting thread, as an exception must not escape into the event loop. The
          // captured references stay valid because the caller is blocked.
          failure = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (!ran) throw std::runtime_error("The application is not running.");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace app
