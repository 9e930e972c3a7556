// Atomic replacement on real NTFS semantics (as Wine gives them): the bytes
// exactly, refusals that keep the former file whole and leave no temporary,
// and a target another process reads while we save.
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "win32_support.h"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test gets a fixture of its own and with it a new folder, so the counts and lists from
// names() speak of that one test's files.
class Win32ReplaceFile : public testing::Test {
 protected:
  // Every name in the folder, so a left-over temporary shows.
  std::vector<std::wstring> names() const {
    std::vector<std::wstring> out;
    for (const auto& e : fs::directory_iterator(temp.path())) out.push_back(e.path().filename().wstring());
    return out;
  }
  // Throws from replace_file: its message; nothing when it succeeded.
  static std::optional<std::string> replace(const fs::path& target, std::string_view bytes) {
    // Filesystem errors derive from std::runtime_error too, so they come back as text and fail on
    // the message checks. An exception of another type leaves this helper.
    try {
      platform::replace_file(target, bytes);
      return std::nullopt;
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  }

  qm_test::TempFolder temp;
};

// A reader as an editor or an indexer opens a file: sharing reads only, so
// nobody may rename over it while the handle lives.
class Reader {
 public:
  explicit Reader(const fs::path& p)
      : h_(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~Reader() { close(); }
  bool open() const { return h_ != INVALID_HANDLE_VALUE; }
  // Leaves the invalid value behind, so the destructor after an early close() does not close the
  // handle a second time.
  void close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

TEST_F(Win32ReplaceFile, WritesExactlyTheBytesOverANewOrAnExistingFile) {
  // Built byte by byte, because the first value is NUL, where a string made from a plain literal
  // would end.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  // The line-end case would change if the bytes went through a text-mode stream. The last case is
  // 4,194,304 letters and then "end", 4,194,307 bytes, so a write cut short at the tail shows.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"line ends stay as given", "a\r\nb\nc\rd"},
      {"every byte value", binary},
      {"UTF-8", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"4 MiB", std::string(4u << 20, 'x') + "end"},
  };
  const fs::path targets[] = {temp.path() / L"settings.json",
                              temp.path() / L"r\u00e9glages \u65e5\u672c.json"};
  // On each target the first case creates the file and the four after it replace what is there.
  for (const fs::path& target : targets) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " into " + qm_test::utf8(target.filename().wstring()));
      ASSERT_EQ(replace(target, c.bytes), std::nullopt);
      EXPECT_EQ(qm_test::read_file(target), c.bytes);
    }
  }
  // Ten saves went to two targets, so two names are all that may be in the folder.
  EXPECT_EQ(names().size(), 2u) << "a temporary was left behind";
}

TEST_F(Win32ReplaceFile, ARefusalKeepsTheFormerFileWholeAndLeavesNoTemporary) {
  const fs::path file = temp.path() / L"verbs.yaml";
  const struct {
    const char* what;
    fs::path target;
    std::function<void()> arrange;
    const char* reason;
  } cases[] = {
      {"read-only", file, [&] { SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY); }, ""},
      {"a folder", temp.path() / L"folder", [&] { fs::create_directory(temp.path() / L"folder"); },
       "it is a folder"},
      {"no such folder", temp.path() / L"missing" / L"verbs.yaml", [] {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written before arrange(), which in the first case makes this same file read-only.
    qm_test::write_file(file, "old: whole\n");
    c.arrange();
    // Taken after arrange(), so the folder the second case creates counts as present before the
    // save. It stays for the third case as well.
    const auto before = names();
    const std::optional<std::string> failure = replace(c.target, "new");
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("Cannot write " + qm_test::utf8(c.target.wstring()) + ": "), std::string::npos)
        << *failure;
    EXPECT_NE(failure->find(c.reason), std::string::npos) << *failure;
    // Undoes the read-only case, so that the next round can write the file again.
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(qm_test::read_file(file), "old: whole\n");
    EXPECT_EQ(names(), before);
  }
}

TEST_F(Win32ReplaceFile, AReaderThatLetsGoSoonDoesNotFailTheSave) {
  const fs::path target = temp.path() / L"settings.json";
  qm_test::write_file(target, "old");
  for (auto hold : {20ms, 200ms}) {
    SCOPED_TRACE(hold.count());
    Reader reader(target);
    ASSERT_TRUE(reader.open());
    // The save below starts while the reader may still hold the file, so it can succeed only by
    // outlasting the hold.
    std::thread lets_go([&] {
      std::this_thread::sleep_for(hold);
      reader.close();
    });
    // The text carries the hold time, "new 20" and then "new 200", so the second round cannot pass
    // on what the first one left.
    const std::optional<std::string> failure = replace(target, "new " + std::to_string(hold.count()));
    // Joined before any check and before the reader leaves scope: the thread uses the reader by
    // reference, and a std::thread destroyed while joinable ends the program.
    lets_go.join();
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(qm_test::read_file(target), "new " + std::to_string(hold.count()));
  }
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(Win32ReplaceFile, AReaderThatNeverLetsGoFailsTheSaveClearlyWithTheFileWhole) {
  const fs::path target = temp.path() / L"settings.json";
  qm_test::write_file(target, "old: whole");
  Reader reader(target);
  ASSERT_TRUE(reader.open());
  // The handle stays open on this same thread during the whole call, so the call returns only once
  // replace_file gives up by itself.
  const std::optional<std::string> failure = replace(target, "new");
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("another program holds the file open"), std::string::npos) << *failure;
  reader.close();
  EXPECT_EQ(qm_test::read_file(target), "old: whole");
  EXPECT_EQ(names().size(), 1u) << "a temporary was left behind";
}

}  // namespace
