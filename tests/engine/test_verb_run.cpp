#include "engine/verb_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/verbs_file.h"
#include "support/http_test_server.h"

namespace {

using engine::ActivityLog;
using engine::ClientSnapshotHolder;
using engine::ClipboardError;
using engine::ProviderSettings;
using engine::Setting;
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
    settings[Setting::provider] = "universal";
    settings[Setting::universal_key] = "sk-verb-run-test-key";
    settings[Setting::base_url] = target.url() + "/v1";
    settings[Setting::model] = model;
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
    engine::run_verb_logic(context(clipboard), {"Fix", "sys", "{{CLIP}}"});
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
  engine::run_verb_logic(context(clipboard), {"Fix", "", "Fix: {{CLIP}} | {{CLIP}}"});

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
    engine::run_verb_logic(context(clipboard), {"Fix", "sys", "{{CLIP}}"});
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
    engine::run_verb_logic(context(clipboard), {"Verb", "sys", "{{CLIP}}"});
    const auto entries = log.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().verb, "Verb");
    EXPECT_EQ(entries.back().preview, c.expected);
    EXPECT_EQ(memory.get_text(), "text");
  }
  EXPECT_EQ(log.entries().size(), cases.size());
  EXPECT_EQ(errors.str(), "");
}

// What the tray hears: a run that sends its request is waiting, and its end
// always follows with how it went; the reason is the entry's, key masked.
TEST_F(VerbRunTest, TheObserverHearsOfEveryRunThatWaitsAndHowItEnded) {
  class Recorder : public engine::RunObserver {
   public:
    void run_waiting(const std::string& name) override { add("waiting " + name); }
    void run_ended(const std::string& name, const engine::RunOutcome& outcome, bool waited) override {
      static const char* kinds[] = {"answered", "empty", "failed"};
      add(std::string(waited ? "" : "(refused) ") + kinds[static_cast<int>(outcome.kind)] + " " + name +
          (outcome.reason.empty() ? "" : ": " + outcome.reason));
    }
    std::vector<std::string> heard() {
      std::lock_guard lock(mutex_);
      return heard_;
    }

   private:
    void add(std::string line) {
      std::lock_guard lock(mutex_);
      heard_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> heard_;
  };
  auto recorder = std::make_shared<Recorder>();
  MemoryClipboard blank(" \n ");
  MemoryClipboard clipboard("text");
  auto with_observer = [&](engine::Clipboard& c) {
    VerbRunContext ctx = context(c);
    ctx.observer = recorder;
    return ctx;
  };
  engine::run_verb_logic(with_observer(blank), {"Blank", "sys", "{{CLIP}}"});
  server.queue_response(ScriptedResponse::json(answer_body("done")));
  engine::run_verb_logic(with_observer(clipboard), {"Fix", "sys", "{{CLIP}}"});
  server.queue_response(ScriptedResponse::json(answer_body("  ")));
  engine::run_verb_logic(with_observer(clipboard), {"Fix", "sys", "{{CLIP}}"});
  server.queue_response(
      ScriptedResponse::json(R"({"error":{"message":"k=sk-verb-run-test-key"}})", 401, "No"));
  engine::run_verb_logic(with_observer(clipboard), {"Fix", "sys", "{{CLIP}}"});
  // A press that finds no place never waits, and says so all the same.
  VerbRunContext full = with_observer(clipboard);
  full.places = std::make_shared<engine::RunPlaces>(0);
  engine::start_verb_worker(std::make_shared<const VerbRunContext>(full), {"Late", "sys", "{{CLIP}}"});

  EXPECT_EQ(recorder->heard(),
            (std::vector<std::string>{"waiting Fix", "answered Fix", "waiting Fix", "empty Fix",
                                      "waiting Fix", "failed Fix: 401 k=***",
                                      "(refused) failed Late: " + engine::too_many_runs_text(0)}));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[0].failure);
  for (const auto& failed : {entries[1], entries[2]}) {
    EXPECT_TRUE(failed.failure);
    EXPECT_THAT(failed.text, StartsWith("ERROR: "));
  }
  EXPECT_EQ(entries[1].text, "ERROR: 401 k=***");
}

TEST_F(VerbRunTest, UnreadableClipboardGoesToTheErrorStreamOnly) {
  using Fails = FailingClipboard::Fails;
  for (const Fails fails : {Fails::kRead, Fails::kReadWithOtherException, Fails::kReadWithNonStandardThrow}) {
    FailingClipboard clipboard(fails);
    engine::run_verb_logic(context(clipboard), {"Fix", "sys", "{{CLIP}}"});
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
  std::thread run([&] { engine::run_verb_logic(ctx, {"Fix", "sys", "{{CLIP}}"}); });
  ASSERT_TRUE(server.wait_for_requests(1));
  publish(other, "m2");
  server.release();
  run.join();

  EXPECT_EQ(clipboard.get_text(), "from the old server");
  EXPECT_THAT(server.requests()[0].body, StartsWith(R"({"model":"m1",)"));
  EXPECT_TRUE(other.requests().empty());

  // The next press uses the new pair.
  engine::run_verb_logic(ctx, {"Fix", "sys", "{{CLIP}}"});
  EXPECT_EQ(clipboard.get_text(), "from the new server");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_THAT(other.requests()[0].body, StartsWith(R"({"model":"m2",)"));
}

TEST_F(VerbRunTest, WorkersRunOnTheirOwnAndEachWritesItsEntry) {
  server.set_default_response(ScriptedResponse::json(answer_body("done")));
  MemoryClipboard clipboard("text");
  auto shared = std::make_shared<const VerbRunContext>(context(clipboard));
  engine::start_verb_worker(shared, {"First", "sys", "{{CLIP}}"});
  engine::start_verb_worker(std::move(shared), {"Second", "sys", "{{CLIP}}"});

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

// A server that accepts and never answers: presses beyond the bound start
// nothing and say so in the log, the ones under way hold their places until
// the server answers, and the next press after that works.
TEST_F(VerbRunTest, PressesBeyondTheBoundGetAnEntryAndNothingElse) {
  ScriptedResponse stalled = ScriptedResponse::json(answer_body("late"));
  stalled.hold = true;
  server.set_default_response(stalled);
  MemoryClipboard clipboard("text");
  auto shared = std::make_shared<const VerbRunContext>(context(clipboard));
  const auto wait_for = [](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };

  for (int i = 0; i < 1000; ++i) engine::start_verb_worker(shared, {"Press", "sys", "{{CLIP}}"});
  ASSERT_TRUE(server.wait_for_requests(engine::kMaxRunsAtOnce));
  EXPECT_EQ(shared->places->taken(), engine::kMaxRunsAtOnce);
  // Every press past the bound was answered at once, in the log.
  const auto refused = log.entries();
  ASSERT_EQ(refused.size(), ActivityLog::kCapacity);
  for (const auto& entry : refused) {
    EXPECT_EQ(entry.verb, "Press");
    EXPECT_EQ(entry.preview, "ERROR: Not sent: 16 runs still wait for an answer.");
  }

  server.set_default_response(ScriptedResponse::json(answer_body("answered")));
  server.release();
  ASSERT_TRUE(wait_for([&] { return shared->places->taken() == 0; }));
  EXPECT_EQ(clipboard.writes(), static_cast<int>(engine::kMaxRunsAtOnce));
  engine::start_verb_worker(shared, {"Next", "sys", "{{CLIP}}"});
  ASSERT_TRUE(wait_for([&] { return log.entries().back().verb == "Next"; }));
  EXPECT_EQ(log.entries().back().preview, "answered");
  EXPECT_EQ(server.requests().size(), engine::kMaxRunsAtOnce + 1);
}

// The prompts of one verb of a verbs file, as binding takes them.
engine::VerbPrompts prompts_of(const engine::Verb& verb) {
  engine::VerbPrompts prompts{engine::field_text(verb, "name").value_or(""),
                              engine::field_text(verb, "system").value_or(""),
                              engine::field_text(verb, "user").value_or("")};
  engine::read_own_choices(verb, prompts);
  return prompts;
}

// Two verbs of one file through one snapshot: the one with a model and a
// temperature of its own sends them, the other the settings' model and 0.7.
TEST_F(VerbRunTest, EachVerbSendsItsOwnModelAndTemperature) {
  server.set_default_response(ScriptedResponse::json(answer_body("done")));
  const engine::VerbList verbs = engine::parse_verbs_document(
      "verbs:\n"
      "- {name: Own, hotkey: alt+1, system: s, user: '{{CLIP}}', model: own-model, temperature: 0.2}\n"
      "- {name: Plain, hotkey: alt+2, system: s, user: '{{CLIP}}'}\n"
      "- {name: Quoted, hotkey: alt+3, system: s, user: '{{CLIP}}', model: other-model, temperature: '1'}\n");
  for (const engine::Verb& verb : verbs) {
    MemoryClipboard clipboard("text");
    engine::run_verb_logic(context(clipboard), prompts_of(verb));
  }

  std::vector<std::string> bodies;
  for (const auto& request : server.requests()) bodies.push_back(request.body);
  const std::string messages =
      R"("messages":[{"role":"system","content":"s"},{"role":"user","content":"text"}])";
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"model":"own-model",)" + messages + R"(,"temperature":0.2})",
                        R"({"model":"m1",)" + messages + R"(,"temperature":0.7})",
                        R"({"model":"other-model",)" + messages + R"(,"temperature":1.0})",
                    }));
  EXPECT_EQ(log.entries().size(), 3u);
}

// What a verb's own keys give, whatever a hand edit put there. A value of
// the wrong type is refused: the run says so in its entry and sends nothing.
TEST_F(VerbRunTest, AModelOrTemperatureOfTheWrongTypeIsToldNotSent) {
  const struct {
    const char* keys;  // flow mapping members after the four
    std::optional<std::string> model;
    std::optional<double> temperature;
    const char* refusal;
  } cases[] = {
      {"model: llama3.1:8b", "llama3.1:8b", std::nullopt, ""},
      {"model: 4", "4", std::nullopt, ""},  // a number is the text as written
      {"model: ''", std::nullopt, std::nullopt, ""},
      {"model: '  '", std::nullopt, std::nullopt, ""},
      {"model: ~", std::nullopt, std::nullopt, ""},
      {"model: [a, b]", std::nullopt, std::nullopt, engine::kModelNotText},
      {"model: {a: b}", std::nullopt, std::nullopt, engine::kModelNotText},
      {"temperature: 0", std::nullopt, 0.0, ""},
      {"temperature: ' 0.25 '", std::nullopt, 0.25, ""},
      {"temperature: +.5", std::nullopt, 0.5, ""},
      {"temperature: 1e-1", std::nullopt, 0.1, ""},
      {"temperature: ~", std::nullopt, std::nullopt, ""},
      {"temperature: ''", std::nullopt, std::nullopt, ""},
      {"temperature: hot", std::nullopt, std::nullopt, engine::kTemperatureNotNumber},
      {"temperature: yes", std::nullopt, std::nullopt, engine::kTemperatureNotNumber},
      {"temperature: '0.2x'", std::nullopt, std::nullopt, engine::kTemperatureNotNumber},
      {"temperature: '+-1'", std::nullopt, std::nullopt, engine::kTemperatureNotNumber},
      {"temperature: .inf", std::nullopt, std::nullopt, engine::kTemperatureNotNumber},
      {"temperature: .nan", std::nullopt, std::nullopt, engine::kTemperatureNotNumber},
      {"temperature: 1e999", std::nullopt, std::nullopt, engine::kTemperatureNotNumber},
      {"temperature: [0.2]", std::nullopt, std::nullopt, engine::kTemperatureNotNumber},
      {"model: [a], temperature: hot", std::nullopt, std::nullopt, engine::kModelNotText},
  };
  server.set_default_response(ScriptedResponse::json(answer_body("done")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const engine::VerbList verbs = engine::parse_verbs_document(
        std::string("verbs: [{name: V, hotkey: alt+1, system: s, user: u, ") + c.keys + "}]");
    ASSERT_EQ(verbs.size(), 1u);
    const engine::VerbPrompts prompts = prompts_of(verbs[0]);
    EXPECT_EQ(prompts.model, c.model);
    EXPECT_EQ(prompts.temperature, c.temperature);
    EXPECT_EQ(prompts.refusal, c.refusal);

    const size_t sent = server.requests().size();
    MemoryClipboard clipboard("text");
    engine::run_verb_logic(context(clipboard), prompts);
    EXPECT_EQ(server.requests().size(), sent + (*c.refusal ? 0 : 1));
    EXPECT_EQ(log.entries().back().preview, *c.refusal ? std::string("ERROR: ") + c.refusal : "done");
    EXPECT_EQ(clipboard.get_text(), *c.refusal ? "text" : "done");
  }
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
  settings[Setting::openai_key] = "sk-openai-0000000000";
  settings[Setting::universal_key] = "sk-universal-1111111111";
  settings[Setting::local_url] = local_server.url() + "/v1/";
  settings[Setting::base_url] = universal_server.url() + "/api";
  settings[Setting::model] = "llama3";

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
    settings[Setting::provider] = c.provider;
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
  settings[Setting::provider] = "universal";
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
    settings[Setting::provider] = "universal";
    settings[Setting::universal_key] = c.stored;
    settings[Setting::base_url] = server.url() + "/v1";
    snapshots.publish(engine::make_client_snapshot(settings));
    const std::size_t before = log.entries().size();
    errors.str("");

    server.queue_response(ScriptedResponse::json(
        R"({"error":{"message":"k=)" + c.stored_in_json + "; sent=" + c.sent + R"("}})", 401, "No"));
    MemoryClipboard clipboard("text");
    engine::run_verb_logic(context(clipboard), {"Fix", "sys", "{{CLIP}}"});
    QuotingClipboard failing_write(c.stored + c.sent, false);
    engine::run_verb_logic(context(failing_write), {"Fix", "sys", "{{CLIP}}"});
    QuotingClipboard failing_read(c.sent + c.stored, true);
    engine::run_verb_logic(context(failing_read), {"Fix", "sys", "{{CLIP}}"});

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
  std::thread run([&] { engine::run_verb_logic(context, {"Fix", "sys", "{{CLIP}}"}); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (snapshots->waiting() == 0 && log->entries().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(snapshots->waiting(), 1u) << "the run waits for the keys";
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log->entries().empty());

  ProviderSettings settings;
  settings[Setting::provider] = "universal";
  settings[Setting::universal_key] = "sk-read-after-the-window";
  settings[Setting::base_url] = server.url() + "/v1";
  settings[Setting::model] = "m1";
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
  engine::run_verb_logic({clipboard, snapshots, log, &errors}, {"Fix", "sys", "{{CLIP}}"});
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].preview, "ERROR: No chat client is configured.");
  EXPECT_EQ(clipboard->get_text(), "text");
}

}  // namespace
