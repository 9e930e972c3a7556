// Owning the clipboard on a real X server, as the programs a user pastes into
// read it: xclip, xsel and our own reader, small texts and texts too large for
// one request; other owners taking over; and the text outliving us through a
// clipboard manager.
#include "platform/clipboard_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard_reader.h"
#include "platform/x11/x11_services.h"
#include "support/x_clipboard_owner.h"

namespace {

using namespace std::chrono_literals;
using qm_test::XclipOwner;

// What a program prints for the clipboard.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Past what one property holds, so it goes in pieces.
std::string large_text() {
  std::string text;
  while (text.size() < 20u << 20) text += "line " + std::to_string(text.size()) + " gr\xC3\xBC\xC3\x9F\n";
  return text;
}

// A requestor of our own, for what the programs above don't show: the
// formats' types, and a large transfer taken one piece at a time.
class Requestor {
 public:
  Requestor() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no X display");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    property_ = atom("TEST_PASTE");
  }
  ~Requestor() { xcb_disconnect(c_); }
  Requestor(const Requestor&) = delete;
  Requestor& operator=(const Requestor&) = delete;

  xcb_atom_t atom(const std::string& name) { return qm_test::intern(c_, name); }

  // Asks for the clipboard as `target`; false when refused.
  bool ask(const std::string& target) {
    xcb_convert_selection(c_, window_, atom("CLIPBOARD"), atom(target), property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    xcb_generic_event_t* e = next(XCB_SELECTION_NOTIFY);
    const bool served = e && reinterpret_cast<xcb_selection_notify_event_t*>(e)->property != XCB_NONE;
    std::free(e);
    return served;
  }
  // Waits for the owner's next piece of a transfer in pieces.
  bool next_piece() {
    xcb_generic_event_t* e = next(XCB_PROPERTY_NOTIFY);
    std::free(e);
    return e != nullptr;
  }
  // Takes (reads and deletes) what the owner put in our property.
  std::string take(xcb_atom_t* type = nullptr, uint8_t* format = nullptr) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 26), nullptr);
    std::string bytes;
    if (reply) {
      if (type) *type = reply->type;
      if (format) *format = reply->format;
      bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<size_t>(xcb_get_property_value_length(reply)));
      std::free(reply);
    }
    return bytes;
  }

 private:
  xcb_generic_event_t* next(uint8_t type) {
    while (xcb_generic_event_t* e = xcb_wait_for_event(c_)) {
      const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(e);
      if ((e->response_type & 0x7F) == type &&
          (type != XCB_PROPERTY_NOTIFY || change->state == XCB_PROPERTY_NEW_VALUE))
        return e;
      std::free(e);
    }
    return nullptr;
  }

  xcb_connection_t* c_;
  xcb_window_t window_;
  xcb_atom_t property_;
};

// The writer under test, and what a program that pastes right after a write
// must wait for: the display having taken the write's request (its own
// request may otherwise get there first). Once the clipboard is ours, every
// paste reaches us and gets the newest text.
class Writer {
 public:
  void write(const std::string& text) {
    const xcb_window_t before = qm_test::clipboard_owner();
    writer_->write_text(text);
    if (ours_ != XCB_NONE && before == ours_) return;
    ASSERT_TRUE(qm_test::eventually([&] { return qm_test::clipboard_owner() != before; }));
    ours_ = qm_test::clipboard_owner();
  }
  platform::ClipboardWriter* operator->() { return writer_.get(); }

 private:
  std::unique_ptr<platform::ClipboardWriter> writer_ = platform::x11::make_clipboard_writer();
  xcb_window_t ours_ = XCB_NONE;
};

TEST(ClipboardWriter, OtherProgramsReadTheText) {
  Writer writer;
  auto reader = platform::x11::make_clipboard_reader(5s);
  const std::string small = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end\n";
  // xsel stops at a NUL; the others read past it.
  const std::string with_nul = std::string("before ") + '\0' + " after";
  for (const std::string& text : {small, large_text(), with_nul}) {
    SCOPED_TRACE(text.size());
    writer.write(text);
    EXPECT_TRUE(run("xclip -o -selection clipboard -t UTF8_STRING") == text) << "xclip";
    if (text != with_nul) {
      EXPECT_TRUE(run("xsel --output --clipboard") == text) << "xsel";
    }
    EXPECT_TRUE(reader->read_text() == text) << "our reader";
  }
}

TEST(ClipboardWriter, EveryTextFormItOffers) {
  Writer writer;
  writer.write("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC");
  const std::string targets = run("xclip -o -selection clipboard -t TARGETS");
  for (const char* name : {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "UTF8_STRING",
                           "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"})
    EXPECT_NE(targets.find(std::string(name) + "\n"), std::string::npos) << name << " in\n" << targets;

  struct Case {
    const char* target;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF8_STRING", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
      {"text/plain;charset=utf-8", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
      {"TEXT", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
      {"STRING", "gr\xFC\xDF ?"},  // Latin-1, and what it lacks as "?"
      {"image/png", ""},           // refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(run(std::string("xclip -o -selection clipboard -t '") + c.target + "' 2>/dev/null"), c.bytes);
  }
  // The time it took the clipboard, by the server's clock.
  Requestor requestor;
  ASSERT_TRUE(requestor.ask("TIMESTAMP"));
  xcb_atom_t type = XCB_NONE;
  uint8_t format = 0;
  const std::string time = requestor.take(&type, &format);
  EXPECT_EQ(type, XCB_ATOM_INTEGER);
  EXPECT_EQ(format, 32);
  ASSERT_EQ(time.size(), 4u);
  EXPECT_NE(time, std::string(4, '\0'));
}

TEST(ClipboardWriter, AnotherOwnerTakesOverAndWeTakeItBack) {
  Writer writer;
  auto reader = platform::x11::make_clipboard_reader(5s);
  writer.write("ours");
  {
    XclipOwner other("theirs");
    EXPECT_EQ(reader->read_text(), "theirs");
  }
  // Gone with its owner: what we had is not served again.
  EXPECT_EQ(qm_test::clipboard_owner(), XCB_NONE);
  EXPECT_EQ(reader->read_text(), "");

  // Taking it back right after another owner took it: the news of that owner
  // may reach us after our new write, and must not undo it. (The other owner
  // never answers: a read that reaches it fails.)
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  const xcb_window_t other_window = xcb_generate_id(other);
  xcb_create_window(other, XCB_COPY_FROM_PARENT, other_window,
                    xcb_setup_roots_iterator(xcb_get_setup(other)).data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t clipboard = qm_test::intern(other, "CLIPBOARD");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const auto owner = [&] {
      xcb_get_selection_owner_reply_t* r =
          xcb_get_selection_owner_reply(other, xcb_get_selection_owner(other, clipboard), nullptr);
      const xcb_window_t window = r ? r->owner : XCB_NONE;
      std::free(r);
      return window;
    };
    xcb_set_selection_owner(other, other_window, clipboard, XCB_CURRENT_TIME);
    ASSERT_EQ(owner(), other_window);
    writer->write_text("ours again " + std::to_string(i));
    ASSERT_TRUE(qm_test::eventually([&] { return owner() != other_window; }));
    EXPECT_EQ(reader->read_text(), "ours again " + std::to_string(i));
  }
  xcb_disconnect(other);
}

TEST(ClipboardWriter, OfOverlappingWritesTheLastStays) {
  auto writer = platform::x11::make_clipboard_writer();
  auto reader = platform::x11::make_clipboard_reader(5s);
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] { writer->write_text("answer " + std::to_string(i)); });
  for (auto& t : writers) t.join();
  ASSERT_TRUE(qm_test::eventually([] { return qm_test::clipboard_owner() != XCB_NONE; }));
  const std::string one = reader->read_text();
  EXPECT_TRUE(one.starts_with("answer ") && one.size() == 8) << one;
  writer->write_text("the last");
  EXPECT_EQ(reader->read_text(), "the last");
}

// A paste of a large text under way when the next answer lands still gets
// the text it started on, whole; pastes after it get the new one.
TEST(ClipboardWriter, ATransferUnderWayKeepsItsText) {
  const std::string first = large_text();
  Writer writer;
  writer.write(first);

  Requestor paste;
  ASSERT_TRUE(paste.ask("UTF8_STRING"));
  xcb_atom_t type = XCB_NONE;
  paste.take(&type);  // the announcement; deleting it asks for the first piece
  ASSERT_EQ(type, paste.atom("INCR"));
  ASSERT_TRUE(paste.next_piece());
  std::string got = paste.take();
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), first.size());

  writer->write_text("the next answer");
  EXPECT_EQ(platform::x11::make_clipboard_reader(5s)->read_text(), "the next answer");
  for (std::string piece; paste.next_piece() && !(piece = paste.take()).empty();) got += piece;
  EXPECT_TRUE(got == first) << got.size() << " bytes of " << first.size();
}

TEST(ClipboardWriter, TheTextOutlivesTheWriterThroughAClipboardManager) {
  // A hand-over that waited in vain would run into the test's own time limit.
  constexpr auto kForever = std::chrono::hours(1);
  auto reader = platform::x11::make_clipboard_reader(5s);
  {
    // With none running, the text goes with us.
    auto writer = platform::x11::make_clipboard_writer();
    writer->hand_over(kForever);  // nothing written yet
    writer->write_text("lost at exit");
    writer->hand_over(kForever);
  }
  ASSERT_TRUE(qm_test::eventually([] { return qm_test::clipboard_owner() == XCB_NONE; }));
  EXPECT_EQ(reader->read_text(), "");

  qm_test::ClipboardManager manager(QM_CLIPBOARD_MANAGER);
  {
    auto writer = platform::x11::make_clipboard_writer();
    writer->write_text("kept \xE2\x9C\x93");
    writer->hand_over(kForever);
  }
  EXPECT_EQ(reader->read_text(), "kept \xE2\x9C\x93");
}

}  // namespace
