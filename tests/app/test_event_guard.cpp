// A failing event handler is reported on the error stream and the event loop
// goes on delivering what comes after it.
#include <gtest/gtest.h>

#include <QEvent>
#include <QTimer>
#include <sstream>
#include <stdexcept>

#include "app/event_guard.h"

namespace {

// Sends one failing event and two failing timer slots through a running event loop, then reads
// what was written to std::cerr. The handler's exception travels out of event(), so the
// GuardedApplication built in main has to deal with it, while the slots are wrapped by
// app::guarded. CaptureErr stays in place for the whole test, so the text can be read after exec()
// returns.
class Throwing : public QObject {
 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("handler broke");
    return QObject::event(e);
  }
};

struct CaptureErr {
  CaptureErr() : old(std::cerr.rdbuf(buffer.rdbuf())) {}
  ~CaptureErr() { std::cerr.rdbuf(old); }
  std::string text() const { return buffer.str(); }
  // Must stay declared before old, whose initialiser already uses this buffer.
  std::stringstream buffer;
  std::streambuf* old;
};

TEST(EventGuard, FailingHandlersAreReportedAndTheLoopCarriesOn) {
  CaptureErr err;
  Throwing target;
  bool later_ran = false;

  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  QTimer::singleShot(0, qApp, app::guarded("test slot", [] { throw std::logic_error("slot broke"); }));
  QTimer::singleShot(0, qApp, app::guarded("test slot", [] { throw 42; }));
  // The 10 ms delay puts this after the zero-delay timers, and its quit() is what ends exec().
  QTimer::singleShot(10, qApp, [&] {
    later_ran = true;
    QCoreApplication::quit();
  });
  QCoreApplication::exec();

  EXPECT_TRUE(later_ran);
  EXPECT_NE(err.text().find("handler broke"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("test slot: slot broke"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("test slot: unknown failure"), std::string::npos) << err.text();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  app::GuardedApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
