// Reading the clipboard's text on a real X server, from the owners a user's
// programs are: xclip with its formats, and owners of our own for the ones
// that misbehave.
#include "platform/clipboard_reader.h"
#include "platform/x11/x11_services.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/x_clipboard_owner.h"

namespace {

using qm_test::TestOwner;
using qm_test::XclipOwner;
using namespace std::chrono_literals;

std::string large_text() {
  // Past one request's worth, so xclip hands it over in chunks.
  std::string text;
  while (text.size() < 3u << 20) text += "line " + std::to_string(text.size()) + " \xC3\xA9\xE2\x82\xAC\n";
  return text;
}

TEST(ClipboardReader, TextFromARealOwner) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string target;  // xclip's target; empty for its default text set
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ascii", "hello world", "", "hello world"},
      {"non-ASCII UTF-8", "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80\n", "",
       "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80\n"},
      {"large text in chunks", large_text(), "", large_text()},
      {"only text/plain;charset=utf-8",
       "\xC3\xBC"
       "ber",
       "text/plain;charset=utf-8",
       "\xC3\xBC"
       "ber"},
      {"only STRING, which is Latin-1", "caf\xE9", "STRING", "caf\xC3\xA9"},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xFF"
       "b\xC0\xAF"
       "c",
       "UTF8_STRING",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"
       "c"},
      {"only files", "file:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n", "text/uri-list", ""},
      {"only an image", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png", ""},
  };
  auto reader = platform::x11::make_clipboard_reader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    XclipOwner owner(c.bytes, c.target);
    EXPECT_EQ(reader->read_text(), c.expected);
  }
}

TEST(ClipboardReader, NoOwnerIsTheEmptyText) {
  ASSERT_EQ(qm_test::clipboard_owner(), XCB_NONE);
  EXPECT_EQ(platform::x11::make_clipboard_reader()->read_text(), "");
}

TEST(ClipboardReader, AnOwnerThatNeverAnswersIsAnErrorAndTheNextReadWorks) {
  auto reader = platform::x11::make_clipboard_reader(300ms);
  {
    TestOwner silent({{"UTF8_STRING", "never sent"}}, TestOwner::Mode::Ignore);
    try {
      reader->read_text();
      ADD_FAILURE() << "a read from an owner that never answers returned";
    } catch (const platform::ClipboardReadError& e) {
      EXPECT_STREQ(e.what(),
                   "The program that holds the clipboard did not hand over its text within 300 ms.");
    }
  }
  // The abandoned request must not leave anything behind for the next read,
  // not even once that owner finally answers.
  TestOwner late({{"UTF8_STRING", "late"}}, TestOwner::Mode::AnswerWhenReleased);
  std::future<std::string> pending = std::async(std::launch::async, [&] {
    try {
      return reader->read_text();
    } catch (const platform::ClipboardReadError&) {
      return std::string("timed out");
    }
  });
  ASSERT_TRUE(late.wait_requests(1));
  EXPECT_EQ(pending.get(), "timed out");
  late.release();
  EXPECT_EQ(reader->read_text(), "late");
}

TEST(ClipboardReader, UTF8_STRINGIsAskedForFirstAndTheOthersInTurn) {
  {
    // Nearly every owner has it: one request is all a read takes.
    TestOwner owner({{"UTF8_STRING", "first choice"}, {"STRING", "no"}}, TestOwner::Mode::Answer);
    EXPECT_EQ(platform::x11::make_clipboard_reader()->read_text(), "first choice");
    EXPECT_EQ(owner.requests(), 1);
  }
  TestOwner owner({{"text/plain;charset=utf-8", "second choice"}, {"text/uri-list", "file:///x"}},
                  TestOwner::Mode::Answer);
  EXPECT_EQ(platform::x11::make_clipboard_reader()->read_text(), "second choice");
}

TEST(ClipboardReader, SeveralThreadsReadAtOnce) {
  XclipOwner owner("shared \xE2\x9C\x93");
  auto reader = platform::x11::make_clipboard_reader();
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 8; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return reader->read_text(); }));
  for (auto& read : reads) EXPECT_EQ(read.get(), "shared \xE2\x9C\x93");
}

}  // namespace
