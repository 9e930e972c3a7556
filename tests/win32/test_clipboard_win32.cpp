// The clipboard through the system's own calls: what the writer places is what
// the reader and any other program get, line ends as Windows programs expect.
#include <gtest/gtest.h>

#include "platform/clipboard_reader.h"
#include "platform/clipboard_writer.h"
#include "platform/win32/win32_services.h"
#include "win32_support.h"

#include <string>
#include <thread>
#include <vector>

namespace {

// The clipboard's text as the system holds it.
std::wstring system_text() {
  std::wstring text;
  if (!OpenClipboard(nullptr)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* wide = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = wide;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

TEST(Win32Clipboard, WhatIsWrittenIsRead) {
  auto writer = platform::win32::make_clipboard_writer();
  auto reader = platform::win32::make_clipboard_reader();
  struct Case {
    const char* label;
    std::string written, read;
  };
  const Case cases[] = {
      {"text", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"line ends", "one\ntwo\r\nthree\n", "one\r\ntwo\r\nthree\r\n"},
      {"large", std::string(3 << 20, 'x'), std::string(3 << 20, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writer->write_text(c.written);
    EXPECT_TRUE(reader->read_text() == c.read);
  }
  EXPECT_EQ(system_text(), std::wstring(3 << 20, L'x'));
}

TEST(Win32Clipboard, OfWritesFromSeveralThreadsOneStaysWholeAndTheNextWins) {
  auto writer = platform::win32::make_clipboard_writer();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { writer->write_text("answer " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  const std::string one = platform::win32::make_clipboard_reader()->read_text();
  EXPECT_TRUE(one.rfind("answer ", 0) == 0 && one.size() == 8) << one;
  writer->write_text("the last");
  writer->hand_over(std::chrono::seconds(5));  // nothing to do: the system keeps it
  EXPECT_EQ(system_text(), L"the last");
}

}  // namespace
