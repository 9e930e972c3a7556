// The tray icon's image, chosen from the packaged files.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "ui/tray_icon.h"

namespace fs = std::filesystem;

namespace {

enum class File { kMissing, kGood, kBroken };
enum class Expect { kIco, kPng, kSolid };

struct Case {
  const char* name;
  File ico;
  File png;
  Expect expect;
};

bool same(const QImage& a, const QImage& b) {
  return a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

QImage solid(int size, QColor colour) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(colour);
  return image;
}

void place(const fs::path& target, File kind, const QImage& good, const char* format) {
  if (kind == File::kGood) {
    ASSERT_TRUE(good.save(QString::fromStdString(target.string()), format));
  }
  if (kind == File::kBroken) qm_test::write_file(target, "not an image");
}

TEST(TrayImage, TheIcoWhenItExistsElseThePngElseTheSolidImage) {
  // Two images that tell apart, neither like the solid one.
  const QImage ico_image = solid(32, Qt::blue), png_image = solid(16, Qt::green);

  const std::vector<Case> cases = {
      {"both good", File::kGood, File::kGood, Expect::kIco},
      {"no ico", File::kMissing, File::kGood, Expect::kPng},
      {"broken ico: the png is not tried", File::kBroken, File::kGood, Expect::kSolid},
      {"no ico, broken png", File::kMissing, File::kBroken, Expect::kSolid},
      {"neither", File::kMissing, File::kMissing, Expect::kSolid},
  };
  const fs::path dir = fs::temp_directory_path() / "qm-tray-image";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    place(dir / "icon.ico", c.ico, ico_image, "ICO");
    place(dir / "icon.png", c.png, png_image, "PNG");
    const QImage got = ui::choose_tray_image(dir / "icon.ico", dir / "icon.png");
    switch (c.expect) {
      case Expect::kIco: EXPECT_TRUE(same(got, ico_image)); break;
      case Expect::kPng: EXPECT_TRUE(same(got, png_image)); break;
      case Expect::kSolid: EXPECT_TRUE(same(got, ui::fallback_tray_image())); break;
    }
  }

  // An existence test that fails (a name too long to look up) is a failure
  // too: the solid image, although the png is good. (Where the system's
  // lookup never fails for a name, as on Windows, such a name is missing.)
  place(dir / "icon.png", File::kGood, png_image, "PNG");
  const fs::path unaskable = fs::path(std::string(300, 'x')) / "icon.ico";
  std::error_code refused;
  static_cast<void>(fs::exists(unaskable, refused));
  const QImage expected = refused ? ui::fallback_tray_image() : png_image;
  EXPECT_TRUE(same(ui::choose_tray_image(unaskable, dir / "icon.png"), expected));
  fs::remove_all(dir);
}

TEST(TrayImage, TheSolidImageIs64SquareOfOneColour) {
  const QImage image = ui::fallback_tray_image();
  EXPECT_EQ(image.size(), QSize(64, 64));
  EXPECT_FALSE(image.hasAlphaChannel());
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) ASSERT_EQ(image.pixel(x, y), qRgb(255, 69, 0)) << x << "," << y;
  }
}

// The busy image is the icon with a badge in its lower right corner, at any
// size the icon comes in: the rest of the icon is left as it was.
TEST(TrayIcon, TheBusyImageIsTheIconWithABadgeInItsCorner) {
  for (int side : {16, 64, 256}) {
    SCOPED_TRACE(side);
    const QImage plain = solid(side, QColor(0x3d, 0xdc, 0x97));
    const QImage busy = ui::busy_tray_image(plain);
    ASSERT_EQ(busy.size(), plain.size());
    EXPECT_EQ(busy.pixelColor(side / 5, side / 5), plain.pixelColor(side / 5, side / 5));
    // Between the dots, inside the badge: the badge's own colour.
    const QColor badge = busy.pixelColor(side * 7 / 10, side * 17 / 20);
    EXPECT_LT(std::abs(badge.red() - 0xe6) + std::abs(badge.green() - 0x7e) + std::abs(badge.blue() - 0x22),
              24);
  }
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
