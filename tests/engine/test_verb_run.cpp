#include "engine/verb_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.h"

namespace {

using engine::ActivityLog;
using engine::ClientSnapshotHolder;
using engine::ClipboardError;
using engine::ProviderSettings;
using engine::VerbRunContext;
using qm_test::HttpTestServer;
using qm_test::ScriptedResponse;
using testing::HasSubstr;
using testing::StartsWith;

// The Clipboard interface's own double: the system clipboard belongs to the app.
class MemoryClipboard : public engine::Clipboard {
 public:
  explicit MemoryClipboard(std::string text) : text_(std::move(text)) {}
  std::string get_text() override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set_text(std::string text) override {
    std::lock_guard lock(mutex_);
    text_ = text;
    ++writes_;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  int writes_ = 0;
};

// A clipboard whose read or write fails the way a real one can.
class FailingClipboard : public engine::Clipboard {
 public:
  enum class Fails { kRead, kReadWithOtherException, kReadWithNonStandardThrow, kWrite };
  explicit FailingClipboard(Fails fails) : fails_(fails) {}
  std::string get_text() override {
    switch (fails_) {
      case Fails::kRead: throw ClipboardError("The clipboard is owned by a hung window.");
      case Fails::kReadWithOtherException: throw std::logic_error("unexpected state");
      case Fails::kReadWithNonStandardThrow: throw 42;
      case Fails::kWrite: break;
    }
    return "some text";
  }
  void set_text(std::string) override { throw ClipboardError("The clipboard could not be opened."); }

 private:
  Fails fails_;
};

std::string answer_body(const std::string& content) {
  return R"({"choices":[{"message":{"role":"assistant","content":")" + content + R"("}}]})";
}

class VerbRunTest : public testing::Test {
 protected:
  void SetUp() override {
    engine::init_chat_transport();
    publish(server, "m1");
  }

  void publish(const HttpTestServer& target, const std::string& model) {
    ProviderSettings settings;
    settings.provider = "universal";
    settings.universal_key = "sk-verb-run-test-key";
    settings.base_url = target.url() + "/v1";
    settings.model = model;
    snapshots.publish(engine::make_client_snapshot(settings));
  }

  // The fixture owns what the context names; the context only borrows it.
  template <typename T>
  static std::shared_ptr<T> borrow(T& object) {
    return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
  }

  VerbRunContext context(engine::Clipboard& clipboard) {
    return {borrow(clipboard), borrow(snapshots), borrow(log), &errors};
  }

  HttpTestServer server;
  ClientSnapshotHolder snapshots;
  ActivityLog log;
  std::ostringstream errors;
};

TEST_F(VerbRunTest, BlankClipboardSendsNothingAndWritesNothing) {
  for (const std::string text : {"", "   ", " \n\r\n\t ", "\xE3\x80\x80\xC2\xA0\x1F"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    MemoryClipboard clipboard(text);
    engine::run_verb_logic(context(clipboard), "Fix", "sys", "{{CLIP}}");
    EXPECT_EQ(clipboard.writes(), 0);
    EXPECT_EQ(clipboard.get_text(), text);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(errors.str(), "");
}

TEST_F(VerbRunTest, TrimmedClipboardGoesIntoTheTemplateAndTheTrimmedAnswerBack) {
  server.set_default_response(ScriptedResponse::json(answer_body("\\n  The cat sat.  \\n")));
  MemoryClipboard clipboard("\n\n  teh cat sat \n\n");
  engine::run_verb_logic(context(clipboard), "Fix", "", "Fix: {{CLIP}} | {{CLIP}}");

  ASSERT_EQ(server.requests().size(), 1u);
  // The empty system prompt is still sent, as the first message.
  EXPECT_EQ(server.requests()[0].body,
            R"({"model":"m1","messages":[{"role":"system","content":""},)"
            R"({"role":"user","content":"Fix: teh cat sat | teh cat sat"}],"temperature":0.7})");
  EXPECT_EQ(clipboard.get_text(), "The cat sat.");
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].verb, "Fix");
  EXPECT_EQ(entries[0].preview, "The cat sat.");
}

TEST_F(VerbRunTest, WhiteSpaceAnswerLeavesClipboardAndLogAlone) {
  for (const std::string content : {"", "   \\n\\t", "\\u3000"}) {
    server.queue_response(ScriptedResponse::json(answer_body(content)));
    MemoryClipboard clipboard("copied text");
    engine::run_verb_logic(context(clipboard), "Fix", "sys", "{{CLIP}}");
    EXPECT_EQ(clipboard.writes(), 0);
    EXPECT_EQ(clipboard.get_text(), "copied text");
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(VerbRunTest, FailuresAfterTheReadBecomeErrorEntries) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    bool failing_write;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"service error",
       [&] {
         server.queue_response(
             ScriptedResponse::json(R"({"error":{"message":"Bad key."}})", 401, "Unauthorized"));
       },
       false, "ERROR: 401 Bad key."},
      {"no choice", [&] { server.queue_response(ScriptedResponse::json(R"({"choices":[]})")); }, false,
       "ERROR: The service's answer has no choices."},
      {"clipboard write", [&] { server.queue_response(ScriptedResponse::json(answer_body("fine"))); }, true,
       "ERROR: The clipboard could not be opened."},
      {"no snapshot", [&] { snapshots.publish(nullptr); }, false, "ERROR: No chat client is configured."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    MemoryClipboard memory("text");
    FailingClipboard failing(FailingClipboard::Fails::kWrite);
    engine::Clipboard& clipboard = c.failing_write ? static_cast<engine::Clipboard&>(failing) : memory;
    engine::run_verb_logic(context(clipboard), "Verb", "sys", "{{CLIP}}");
    const auto entries = log.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().verb, "Verb");
    EXPECT_EQ(entries.back().preview, c.expected);
    EXPECT_EQ(memory.get_text(), "text");
  }
  EXPECT_EQ(log.entries().size(), cases.size());
  EXPECT_EQ(errors.str(), "");
}

TEST_F(VerbRunTest, UnreadableClipboardGoesToTheErrorStreamOnly) {
  using Fails = FailingClipboard::Fails;
  for (const Fails fails : {Fails::kRead, Fails::kReadWithOtherException, Fails::kReadWithNonStandardThrow}) {
    FailingClipboard clipboard(fails);
    engine::run_verb_logic(context(clipboard), "Fix", "sys", "{{CLIP}}");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log.entries().empty());
  std::vector<std::string> lines;
  std::istringstream stream(errors.str());
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("The clipboard is owned by a hung window."));
  EXPECT_THAT(lines[1], HasSubstr("unexpected state"));
}

TEST_F(VerbRunTest, ARunKeepsTheSnapshotItTookWhenANewOneIsPublished) {
  ScriptedResponse held = ScriptedResponse::json(answer_body("from the old server"));
  held.hold = true;
  server.queue_response(held);
  HttpTestServer other;
  other.set_default_response(ScriptedResponse::json(answer_body("from the new server")));

  MemoryClipboard clipboard("text");
  const VerbRunContext ctx = context(clipboard);
  std::thread run([&] { engine::run_verb_logic(ctx, "Fix", "sys", "{{CLIP}}"); });
  ASSERT_TRUE(server.wait_for_requests(1));
  publish(other, "m2");
  server.release();
  run.join();

  EXPECT_EQ(clipboard.get_text(), "from the old server");
  EXPECT_THAT(server.requests()[0].body, StartsWith(R"({"model":"m1",)"));
  EXPECT_TRUE(other.requests().empty());

  // The next press uses the new pair.
  engine::run_verb_logic(ctx, "Fix", "sys", "{{CLIP}}");
  EXPECT_EQ(clipboard.get_text(), "from the new server");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_THAT(other.requests()[0].body, StartsWith(R"({"model":"m2",)"));
}

TEST_F(VerbRunTest, WorkersRunOnTheirOwnAndEachWritesItsEntry) {
  server.set_default_response(ScriptedResponse::json(answer_body("done")));
  MemoryClipboard clipboard("text");
  auto shared = std::make_shared<const VerbRunContext>(context(clipboard));
  engine::start_verb_worker(shared, "First", "sys", "{{CLIP}}");
  engine::start_verb_worker(std::move(shared), "Second", "sys", "{{CLIP}}");

  // Workers are detached; wait for their entries (the limit only guards a hang).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.entries().size() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> names{entries[0].verb, entries[1].verb};
  EXPECT_THAT(names, testing::UnorderedElementsAre("First", "Second"));
  EXPECT_EQ(clipboard.get_text(), "done");
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace

namespace {

TEST(ClientSnapshot, ProviderTableMatchesExactNamesOnly) {
  engine::init_chat_transport();
  HttpTestServer local_server;
  HttpTestServer universal_server;
  local_server.set_default_response(ScriptedResponse::json(answer_body("ok")));
  universal_server.set_default_response(ScriptedResponse::json(answer_body("ok")));

  ProviderSettings settings;
  settings.openai_key = "sk-openai-0000000000";
  settings.universal_key = "sk-universal-1111111111";
  settings.local_url = local_server.url() + "/v1/";
  settings.base_url = universal_server.url() + "/api";
  settings.model = "llama3";

  struct Case {
    std::string provider;
    HttpTestServer* server;  // null: the OpenAI row, which is never contacted here
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"local", &local_server, std::string("Bearer ") + engine::kLocalPlaceholderKey},
      {"universal", &universal_server, "Bearer sk-universal-1111111111"},
      {"openai", nullptr, ""},
      {"OpenAI", nullptr, ""},
      {"Local", nullptr, ""},
      {" universal", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("provider \"" + c.provider + "\"");
    settings.provider = c.provider;
    const auto snapshot = engine::make_client_snapshot(settings);
    ASSERT_TRUE(snapshot && snapshot->client);
    EXPECT_EQ(snapshot->model, "llama3");
    if (c.server == nullptr) {
      EXPECT_EQ(snapshot->client->endpoint(), "https://api.openai.com/v1/chat/completions");
      continue;
    }
    EXPECT_EQ(snapshot->client->complete(snapshot->model, {{"user", "x"}}, 0.7), "ok");
    const auto requests = c.server->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Authorization"), c.authorization);
  }
  EXPECT_EQ(std::string_view(engine::kLocalPlaceholderKey).size(), 17u);
  EXPECT_EQ(local_server.requests().at(0).target, "/v1/chat/completions");
  EXPECT_EQ(universal_server.requests().at(0).target, "/api/chat/completions");
}

TEST(ClientSnapshot, EmptyKeyAndEmptyUrlBuildWithoutContactingAnything) {
  ProviderSettings settings;
  settings.provider = "universal";
  const auto snapshot = engine::make_client_snapshot(settings);
  ASSERT_TRUE(snapshot && snapshot->client);
  // No silent fall back to OpenAI: the universal key goes nowhere else.
  EXPECT_EQ(snapshot->client->endpoint(), "/chat/completions");
  EXPECT_THROW(snapshot->client->complete("m", {{"user", "x"}}, 0.7), engine::ChatError);
}

// Whatever quotes the key back (the service, or a failure of our own), no
// form of it reaches the activity log or the error stream: not as stored,
// not as sent, not when short.
TEST_F(VerbRunTest, NoFailureTextShowsTheKey) {
  // A clipboard whose failures quote a text it was given.
  class QuotingClipboard : public engine::Clipboard {
   public:
    QuotingClipboard(std::string quote, bool fail_read) : quote_(std::move(quote)), fail_read_(fail_read) {}
    std::string get_text() override {
      if (fail_read_) throw ClipboardError("read refused: " + quote_);
      return "some text";
    }
    void set_text(std::string) override { throw ClipboardError("write refused: " + quote_); }

   private:
    std::string quote_;
    bool fail_read_;
  };

  struct Case {
    std::string stored;
    std::string stored_in_json;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {" sk-live-0123456789abcdef\n", R"( sk-live-0123456789abcdef\n)", "sk-live-0123456789abcdef"},
      {"Q9 ", "Q9 ", "Q9"},
  };
  server.set_default_response(ScriptedResponse::json(answer_body("fine")));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    ProviderSettings settings;
    settings.provider = "universal";
    settings.universal_key = c.stored;
    settings.base_url = server.url() + "/v1";
    snapshots.publish(engine::make_client_snapshot(settings));
    const std::size_t before = log.entries().size();
    errors.str("");

    server.queue_response(ScriptedResponse::json(
        R"({"error":{"message":"k=)" + c.stored_in_json + "; sent=" + c.sent + R"("}})", 401, "No"));
    MemoryClipboard clipboard("text");
    engine::run_verb_logic(context(clipboard), "Fix", "sys", "{{CLIP}}");
    QuotingClipboard failing_write(c.stored + c.sent, false);
    engine::run_verb_logic(context(failing_write), "Fix", "sys", "{{CLIP}}");
    QuotingClipboard failing_read(c.sent + c.stored, true);
    engine::run_verb_logic(context(failing_read), "Fix", "sys", "{{CLIP}}");

    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), before + 2);
    EXPECT_EQ(entries[before].preview, "ERROR: 401 k=***; sent=***");
    EXPECT_EQ(entries[before + 1].preview, "ERROR: write refused: ******");
    EXPECT_EQ(errors.str(), "Clipboard read failed for Fix: read refused: ******\n");
  }
}

TEST(ClientSnapshotHolder, APressBeforeTheKeysAreReadWaitsAndUsesThem) {
  engine::init_chat_transport();
  HttpTestServer server;
  server.set_default_response(ScriptedResponse::json(answer_body("keyed")));
  auto snapshots = std::make_shared<ClientSnapshotHolder>();
  auto log = std::make_shared<ActivityLog>();
  auto clipboard = std::make_shared<MemoryClipboard>("text");
  std::ostringstream errors;
  const VerbRunContext context{clipboard, snapshots, log, &errors};

  // The window is up and the hotkey bound, but the secret store has not
  // answered yet: the run must not go out with an empty key meanwhile.
  std::thread run([&] { engine::run_verb_logic(context, "Fix", "sys", "{{CLIP}}"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log->entries().empty());

  ProviderSettings settings;
  settings.provider = "universal";
  settings.universal_key = "sk-read-after-the-window";
  settings.base_url = server.url() + "/v1";
  settings.model = "m1";
  snapshots->publish(engine::make_client_snapshot(settings));
  run.join();

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-read-after-the-window");
  EXPECT_EQ(clipboard->get_text(), "keyed");
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].preview, "keyed");
}

TEST(ClientSnapshotHolder, AStartThatNeverPublishesEndsTheWaitWithAnEntry) {
  auto snapshots = std::make_shared<ClientSnapshotHolder>(std::chrono::milliseconds(50));
  auto log = std::make_shared<ActivityLog>();
  auto clipboard = std::make_shared<MemoryClipboard>("text");
  std::ostringstream errors;
  engine::run_verb_logic({clipboard, snapshots, log, &errors}, "Fix", "sys", "{{CLIP}}");
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].preview, "ERROR: No chat client is configured.");
  EXPECT_EQ(clipboard->get_text(), "text");
}

}  // namespace
