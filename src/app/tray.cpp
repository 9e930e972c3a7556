#include "app/tray.h"

#include <QPointer>
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "app/event_guard.h"
#include "app/paths.h"
#include "app/quillmint_app.h"
#include "app/ui_thread.h"
#include "ui/tray_icon.h"

namespace app {

namespace {

// Released once: by the icon's stop, by a failure to make the icon, or when
// the posted creation is dropped unrun (no application any more).
class StopSignal {
 public:
  ~StopSignal() { signal(); }
  void signal() {
    if (!done_.exchange(true)) promise_.set_value();
  }
  std::future<void> future() { return promise_.get_future(); }

 private:
  std::promise<void> promise_;
  std::atomic<bool> done_{false};
};

}  // namespace

void run_tray(QuillmintApp& app) {
  try {
    // The image is chosen here, from the files, not taken from the window.
    const auto& files = file_constants();
    QImage image = ui::choose_tray_image(files.ICON_ICO_PATH, files.ICON_PATH);

    std::future<void> stopped;
    {
      auto stop = std::make_shared<StopSignal>();
      stopped = stop->future();
      QPointer<QuillmintApp> target(&app);
      post_to_ui([target, image = std::move(image), stop] {
        try {
          if (!target) return;
          target->create_tray(image, [stop] { stop->signal(); });
        } catch (const std::exception& e) {
          report_handler_failure("creating the tray icon", e.what());
          stop->signal();
        }
      });
    }
    stopped.wait();
  } catch (const std::exception& e) {
    report_handler_failure("the tray", e.what());
  } catch (...) {
    report_handler_failure("the tray", "unknown failure");
  }
}

void start_tray_thread(QuillmintApp& app) {
  std::thread([&app] { run_tray(app); }).detach();
}

}  // namespace app
