// "Save Mockup" on a real X server with a window manager: the real
// application object, its real window, real files in a throwaway working
// directory. Registered twice: on a 24-bit screen, and on a 16-bit one where
// every snapshot must fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <filesystem>
#include <memory>

#include "app/quillmint_app.h"
#include "platform/window_capture.h"
#include "platform/x11/x11_services.h"
#include "support/files.h"
#include "support/real_services.h"
#include "windows/window_snapshot.h"
// X11 last: its macros clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

namespace fs = std::filesystem;

namespace {

// Runs the application's own capture_screenshot() and judges it by three results: the files on
// disk, the last history entry and whether a marker label survives on the page. The fixture builds
// a fresh window inside an empty working directory for each of its tests, and the tests start only
// once that window is framed. The X helpers open their own connection each time, so they report
// the server's state and not Qt's idea of it. The screen's depth decides which tests run and which
// skip. The pixel conversion is tested separately, without a window.
struct Rect {
  int width = 0, height = 0;
  bool viewable = false;
};

// The window manager's frame around our window, found from the window's own
// id: the ancestor that is a child of the root.
Rect frame_of(WId id) {
  Display* d = XOpenDisplay(nullptr);
  Window w = static_cast<Window>(id);
  for (;;) {
    // With root > frame > window, the first pass finds the frame as parent and climbs to it; the
    // second finds the root and stops. A window that was not reparented stops at once and is
    // measured itself. Xlib allocates the child list on each pass, so it is freed each time.
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(d, w, &root, &parent, &kids, &n);
    if (kids) XFree(kids);
    if (parent == root) break;
    w = parent;
  }
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  XCloseDisplay(d);
  // X reports the size without the border, so the border is added for both sides: 640 wide with a
  // border of 1 gives 642.
  return {a.width + 2 * a.border_width, a.height + 2 * a.border_width, a.map_state == IsViewable};
}

// Whether our own window is mapped, as the X server has it.
bool mapped(WId id) {
  Display* d = XOpenDisplay(nullptr);
  XWindowAttributes a{};
  XGetWindowAttributes(d, static_cast<Window>(id), &a);
  XCloseDisplay(d);
  // IsUnviewable, a mapped window under an unmapped ancestor, still counts as mapped here.
  return a.map_state != IsUnmapped;
}

constexpr int kPatience = 30000;  // ms, for a busy machine

int screen_depth() {
  Display* d = XOpenDisplay(nullptr);
  const int depth = DefaultDepth(d, DefaultScreen(d));
  XCloseDisplay(d);
  return depth;
}

class Snapshot : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/qm-snapshot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work = pattern;
    previous = fs::current_path();
    // Must come before the window is built, so that relative paths used from then on resolve
    // inside the throwaway directory.
    fs::current_path(work);
    window = std::make_unique<app::QuillmintApp>(qm_test::real_services());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kPatience));
    // Exposure alone is not enough: until the window manager reparents the window, frame_of
    // measures the bare window.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const Rect frame = frame_of(window->winId());
          return frame.viewable && frame.height > 650;
        },
        kPatience))
        << "the window manager frames the window, title bar and all";
  }
  void TearDown() override {
    // The window goes while its directory still exists, and the process leaves that directory
    // before it is deleted.
    window.reset();
    fs::current_path(previous);
    fs::remove_all(work);
  }

  // A widget on the page, to tell whether the page was drawn again.
  QLabel* mark_page() {
    // The page owns the label as its parent, so clearing the page's children deletes it.
    auto* mark = new QLabel(QStringLiteral("mark"), window->page_area);
    mark->setObjectName(QStringLiteral("mark"));
    mark->show();
    return mark;
  }
  bool page_still_marked() const {
    // Looks the label up by name because a pointer kept from mark_page() would dangle after a
    // redraw.
    return window->page_area->findChild<QLabel*>(QStringLiteral("mark"), Qt::FindDirectChildrenOnly) !=
           nullptr;
  }
  // Needs at least one entry, since back() on an empty container is undefined.
  std::string last_entry() const { return window->history->entries().back().preview; }

  fs::path work, previous;
  std::unique_ptr<app::QuillmintApp> window;
};

TEST_F(Snapshot, FolderCasesDecideWhatIsWrittenAndWhetherThePageIsDrawn) {
  if (screen_depth() != 24) GTEST_SKIP() << "the 24-bit cases";
  // The last row shows the order: without landing/assets, the second file is not written even
  // though its folder exists.
  const struct {
    bool landing, assets;
    bool first_written, second_written;
  } cases[] = {
      {true, true, true, true},
      {true, false, true, false},
      {false, false, false, false},
      {false, true, false, false},
  };
  const Rect frame = frame_of(window->winId());
  ASSERT_GT(frame.height, 650) << "the frame has a title bar";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "landing/assets " << c.landing << ", assets " << c.assets);
    // Clears the previous round's output, so the existence checks below speak for this round only.
    fs::remove_all("landing");
    fs::remove_all("assets");
    if (c.landing) fs::create_directories("landing/assets");
    if (c.assets) fs::create_directories("assets");
    // A failed round leaves its label behind, so later rounds may hold several of the same name.
    mark_page();

    const bool ok = window->capture_screenshot();
    // A partial write counts as failure: in the second row the first file stays on disk, yet the
    // call returns false.
    const bool success = c.first_written && c.second_written;
    EXPECT_EQ(ok, success);
    EXPECT_EQ(fs::exists("landing/assets/gui_mockup.png"), c.first_written);
    EXPECT_EQ(fs::exists("assets/gui_mockup.png"), c.second_written);
    EXPECT_FALSE(fs::exists("landing") && !c.landing) << "no folder is created";
    EXPECT_EQ(page_still_marked(), !success) << "the page is drawn again only after success";
    if (success) {
      EXPECT_EQ(last_entry(), "Screenshot saved to mockup files");
      EXPECT_EQ(qm_test::read_file("landing/assets/gui_mockup.png"),
                qm_test::read_file("assets/gui_mockup.png"));
      QImage image(QStringLiteral("assets/gui_mockup.png"));
      EXPECT_EQ(image.width(), frame.width);
      EXPECT_EQ(image.height(), frame.height);
      EXPECT_FALSE(image.hasAlphaChannel());
      EXPECT_FALSE(image.isGrayscale());
    } else {
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(last_entry().rfind("Screenshot failed: ", 0), 0u) << last_entry();
    }
    QCoreApplication::processEvents();
  }
}

TEST_F(Snapshot, TheImageShowsTheWindowAndAnExistingFileIsReplaced) {
  if (screen_depth() != 24) GTEST_SKIP() << "the 24-bit cases";
  fs::create_directories("landing/assets");
  fs::create_directories("assets");
  // These bytes are not a PNG, so the image below would load as null if the file were left alone.
  qm_test::write_file("assets/gui_mockup.png", "old");
  // A page in a colour nothing else has, to find it in the picture.
  auto* page = mark_page();
  page->setStyleSheet(QStringLiteral("background-color: #00ff00;"));
  page->setFixedSize(200, 100);
  // Waiting also runs the event loop, which applies the style and size. The probe is the centre of
  // the 200 by 100 label, read from the screen itself.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QPoint at = page->mapToGlobal(QPoint(100, 50));
        return page->screen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixel(0, 0) == qRgb(0, 255, 0);
      },
      kPatience))
      << "the page shows on the screen";
  ASSERT_TRUE(window->capture_screenshot());
  QImage image(QStringLiteral("assets/gui_mockup.png"));
  ASSERT_FALSE(image.isNull()) << "the old file was replaced by a PNG";
  int green = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) green += image.pixel(x, y) == qRgb(0, 255, 0);
  // The label covers 20000 pixels and 12000 must be green, which leaves room for its text.
  EXPECT_GT(green, 150 * 80) << "the page shown at the press is in the picture";
}

TEST_F(Snapshot, NoWindowOfThatTitleIsItsOwnEntry) {
  window->hide();
  // hide() only sends a request, so wait until the server has unmapped the window. Both folders
  // exist, which leaves the missing window as the reason to fail.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !mapped(window->winId()); }, kPatience));
  fs::create_directories("landing/assets");
  fs::create_directories("assets");
  EXPECT_FALSE(window->capture_screenshot());
  EXPECT_EQ(last_entry(), "Window not found for screenshot");
  EXPECT_FALSE(fs::exists("assets/gui_mockup.png"));
}

TEST_F(Snapshot, OnA16BitScreenItFailsAndWritesNothing) {
  if (screen_depth() == 24) GTEST_SKIP() << "the 16-bit case";
  fs::create_directories("landing/assets");
  fs::create_directories("assets");
  EXPECT_FALSE(window->capture_screenshot());
  EXPECT_NE(last_entry().find("32 bits per pixel"), std::string::npos) << last_entry();
  EXPECT_FALSE(fs::exists("landing/assets/gui_mockup.png"));
  EXPECT_FALSE(fs::exists("assets/gui_mockup.png"));
}

TEST_F(Snapshot, AThousandCapturesLeaveNoXResourceBehind) {
  if (screen_depth() != 24) GTEST_SKIP() << "the 24-bit cases";
  auto capture = platform::x11::make_window_capture();
  Display* d = XOpenDisplay(nullptr);
  // Sums over every client of the server, so another program starting or stopping during the loop
  // would change the result too.
  auto resources = [&] {
    int clients = 0;
    XResClient* list = nullptr;
    XResQueryClients(d, &clients, &list);
    long total = 0;
    for (int i = 0; i < clients; ++i) {
      int kinds = 0;
      XResType* types = nullptr;
      XResQueryClientResources(d, list[i].resource_base, &kinds, &types);
      for (int k = 0; k < kinds; ++k) total += types[k].count;
      XFree(types);
    }
    XFree(list);
    return std::pair<int, long>(clients, total);
  };
  // The capture object and this connection already exist, so they count equally before and after;
  // one leaked resource per capture would add 1000.
  const auto before = resources();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(capture->capture("Quillmint").has_value()) << i;
  EXPECT_EQ(resources(), before);
  XCloseDisplay(d);
}

TEST(SnapshotPixels, BgrxRowsBecomeRgbAndTooFewBytesFail) {
  platform::CapturedPixels pixels;
  pixels.width = 2;
  pixels.height = 1;
  // Two pixels of four bytes, blue first: 1, 2, 3 becomes 3, 2, 1 and the fourth byte, 99, is
  // dropped.
  pixels.bits = {1, 2, 3, 99, 4, 5, 6, 0};
  const windows::RgbImage image = windows::bgrx_to_rgb(pixels);
  EXPECT_EQ(image.rgb, (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4}));

  pixels.bits.resize(4);  // what a 16-bit display gives for two pixels
  EXPECT_THROW(windows::bgrx_to_rgb(pixels), std::runtime_error);
  // Zero width needs no bytes, so the four left over are enough and the throw must come from the
  // size itself.
  pixels.width = 0;
  EXPECT_THROW(windows::bgrx_to_rgb(pixels), std::runtime_error);
}

}  // namespace

int main(int argc, char** argv) {
  // Widgets need a live QApplication, so it is created before any test and outlives them all.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
