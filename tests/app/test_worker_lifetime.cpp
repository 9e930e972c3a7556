// A verb worker still waiting for its answer when the application object is
// destroyed: it finishes with what it holds, and touches nothing freed (the
// sanitizer build of this test is what would catch a use after free).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/paths.h"
#include "app/quillmint_app.h"
#include "support/files.h"
#include "support/http_test_server.h"
#include "support/real_services.h"
// X11 last: its macros clash with Qt's headers.
#include "support/x_keyboard.h"

namespace fs = std::filesystem;

namespace {

// Runs the UI thread's events until `done` holds; the limit only guards a hang.
bool spin_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

TEST(WorkerLifetime, AWorkerOutlivesTheApplicationObjectSafely) {
  qm_test::HttpTestServer server;
  qm_test::ScriptedResponse held = qm_test::ScriptedResponse::json(
      R"({"choices":[{"message":{"role":"assistant","content":"late answer"}}]})");
  held.hold = true;
  server.set_default_response(held);

  const auto& files = app::file_constants();
  qm_test::write_file(files.SETTINGS_FILE,
                      "{\"provider\": \"universal\", \"base_url\": \"" + server.url() + "/v1\"}");
  qm_test::write_file(files.CONFIG_FILE,
                      "verbs:\n- name: Late\n  hotkey: ctrl+alt+shift+f9\n  system: s\n  user: '{{CLIP}}'\n");

  // As in the program, the clipboard lives on past the application object:
  // what it holds goes with it.
  app::Services services = qm_test::real_services();
  const std::shared_ptr<engine::Clipboard> clipboard = services.clipboard;
  auto window = std::make_unique<app::QuillmintApp>(std::move(services));
  ASSERT_EQ(window->active_verbs.size(), 1u);
  QGuiApplication::clipboard()->setText(QStringLiteral("some text"));

  qm_test::XClient keyboard;
  keyboard.tap({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F9});
  ASSERT_TRUE(spin_until([&] { return server.requests().size() == 1; }));

  // The worker now waits on the held request. Only it keeps the log alive.
  std::weak_ptr<engine::ActivityLog> log = window->history;
  window.reset();
  ASSERT_FALSE(log.expired()) << "the worker's context keeps what it uses";

  server.release();
  ASSERT_TRUE(spin_until([&] { return log.expired(); })) << "the worker finished and let go";
  // The toolkit asks on a connection of its own, which may reach the display
  // before the answer's request does.
  EXPECT_TRUE(spin_until([] {
    return QGuiApplication::clipboard()->text() == QStringLiteral("late answer");
  })) << QGuiApplication::clipboard()->text().toStdString();

  fs::remove(files.SETTINGS_FILE);
  fs::remove(files.CONFIG_FILE);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
