/*
 * Drives the chat client against local HTTP and TLS servers that answer from a script and record
 * what they receive, so that both the bytes sent and the text of a failure can be checked. A test
 * queues a response or sets a default one, builds a client whose base URL points at the server,
 * calls complete(), and reads either the answer or the text of the ChatError. Queued responses are
 * taken in order by the requests that really arrive, so a request refused before sending leaves
 * its response for the next one. Further tests call the key masking and the loopback check
 * directly, and follow the proxy variables and the reuse of connections.
 */
#include "engine/chat_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/api_key.h"
#include "engine/client_snapshot.h"
#include "engine/loopback_host.h"
#include "engine/text.h"
#include "support/http_test_server.h"
#include "support/test_system.h"
#include "support/tls_test_server.h"

namespace {

using engine::ChatClient;
using engine::ChatClientOptions;
using engine::ChatError;
using engine::ChatMessage;
using qm_test::HttpTestServer;
using qm_test::ScriptedResponse;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The key of the fixture's clients unless a test passes another; long enough that finding it in a
// description can't be chance.
constexpr const char* kKey = "sk-test-7f3a9c41e2b8d605";
// A full answer with members beyond the needed ones; what complete() returns from it is the
// content, "Hi there".
const std::string kOkBody =
    R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"Hi there"}}]})";

// Gives each test its own server, clients aimed at it, and helpers that turn a failed call into
// its description. GoogleTest builds a new fixture for each test, so no request count or queued
// response carries over.
class ChatClientTest : public testing::Test {
 protected:
  // Runs before each test of the fixture, so init_chat_transport() has to bear repeated calls in
  // one process.
  void SetUp() override { engine::init_chat_transport(); }

  // The "/v1" added here is why recorded targets read "/v1/chat/completions".
  ChatClient client(ChatClientOptions options = {}, std::string key = kKey) {
    return ChatClient(std::move(key), server.url() + "/v1", options);
  }

  static std::vector<ChatMessage> messages(std::string user = "hello") {
    return {{"system", "Be brief."}, {"user", std::move(user)}};
  }

  // The description of the failure, which must never carry the key.
  static std::string failure(const std::function<std::string()>& call) {
    // A call that succeeds is reported as a failure and gives an empty string, so the test goes on
    // and the caller's comparison fails too. Exceptions other than ChatError pass through.
    try {
      const std::string answer = call();
      ADD_FAILURE() << "expected a ChatError, got the answer " << answer;
    } catch (const ChatError& error) {
      // Checks only for the default key; a test that uses another one has to search for it itself.
      EXPECT_THAT(error.what(), Not(HasSubstr(kKey)));
      return error.what();
    }
    return {};
  }

  // Queues one response and sends one request through a new client, so nothing left in a client
  // from an earlier call can affect the result.
  std::string failure_for(ScriptedResponse response, ChatClientOptions options = {}) {
    server.queue_response(std::move(response));
    const ChatClient c = client(options);
    return failure([&] { return c.complete("m", messages(), 0.7); });
  }

  HttpTestServer server;
};

TEST_F(ChatClientTest, SendsExactlyTheExpectedRequest) {
  server.set_default_response(ScriptedResponse::json(kOkBody));
  const ChatClient c = client();
  const std::string answer =
      c.complete("gpt-4.1-mini", {{"system", ""}, {"user", "caf\xC3\xA9 \"q\"\n\ttab"}}, 0.7);
  EXPECT_EQ(answer, "Hi there");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  // Compared byte for byte, so member order, spacing and escapes all count: quotes, line feed and
  // tab are escaped, the é goes out as plain UTF-8, and the empty system message is still sent. In
  // these raw strings \n and \t are a backslash and a letter.
  const std::string body = R"({"model":"gpt-4.1-mini","messages":[{"role":"system","content":""},)"
                           R"({"role":"user","content":"café \"q\"\n\ttab"}],"temperature":0.7})";
  EXPECT_EQ(request.body, body);
  EXPECT_THAT(request.raw, StartsWith("POST /v1/chat/completions HTTP/1.1\r\n"));
  EXPECT_THAT(request.raw, testing::EndsWith("\r\n\r\n" + body));

  std::set<std::pair<std::string, std::string>> headers(request.headers.begin(), request.headers.end());
  // Ends the test if the header is missing, since the lines below dereference it.
  ASSERT_TRUE(request.header("User-Agent"));
  EXPECT_THAT(*request.header("User-Agent"), StartsWith("Quillmint/"));
  // The User-Agent is copied from the request because only its start is fixed. Content-Length
  // counts bytes, so the é adds two.
  const std::set<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"User-Agent", *request.header("User-Agent")},
      {"Authorization", std::string("Bearer ") + kKey},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Content-Length", std::to_string(body.size())},
  };
  // Nothing else: no "Expect: 100-continue", no "Accept: */*".
  EXPECT_EQ(headers, expected);
  // The set merges equal pairs; comparing the counts catches a header sent twice with the same
  // value.
  EXPECT_EQ(request.headers.size(), expected.size());
}

TEST_F(ChatClientTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  server.set_default_response(ScriptedResponse::json(kOkBody));
  // Two slashes are dropped as well as one, and a base URL without a path gets no "/v1" added to
  // it.
  for (const std::string suffix : {"/v1/", "/v1//", ""}) {
    const ChatClient c(kKey, server.url() + suffix);
    EXPECT_EQ(c.complete("m", messages(), 0.7), "Hi there");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[1].target, "/v1/chat/completions");
  EXPECT_EQ(requests[2].target, "/chat/completions");

  // Without a base URL the client falls back to OpenAI's public endpoint. Only the address is read
  // here; nothing is sent.
  EXPECT_EQ(ChatClient("", std::nullopt).endpoint(), "https://api.openai.com/v1/chat/completions");
}

TEST_F(ChatClientTest, LargeClipboardIsSentAtOnceAndInvalidBytesAreReplaced) {
  server.set_default_response(ScriptedResponse::json(kOkBody));
  // Two MiB: past the size at which libcurl would otherwise wait for
  // "100 Continue" (the server here never sends one).
  std::string text(2 * 1024 * 1024, 'a');
  // 0xFF can't occur in UTF-8, and 0xC3 opens a two-byte character whose second byte never comes.
  // Each of them becomes a U+FFFD of its own, the bytes EF BF BD.
  text += "\xFF\xC3";
  const ChatClient c = client();
  EXPECT_EQ(c.complete("m", messages(text), 0.7), "Hi there");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Expect"));
  // The quote and brace that follow show that the two replacements end the message, with nothing
  // lost or added after them.
  EXPECT_THAT(requests[0].body, HasSubstr(std::string(1000, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD\"}"));
}

TEST_F(ChatClientTest, ErrorStatusesNameTheStatusAndTheServiceMessage) {
  struct Case {
    ScriptedResponse response;
    std::string expected;
  };
  // The service's usual error object. The message is pasted in without escaping, so it must hold
  // no quote, backslash or line break.
  const auto openai_error = [](int status, std::string reason, std::string message) {
    return ScriptedResponse::json(
        R"({"error":{"message":")" + message + R"(","type":"invalid_request_error","code":null}})", status,
        std::move(reason));
  };
  // The body isn't JSON, so the description falls back to the reason phrase and the HTML stays out
  // of it.
  ScriptedResponse plain;
  plain.status = 500;
  plain.reason = "Internal Server Error";
  plain.body = "<html>oops</html>";
  // Given as raw bytes because the status line has no reason phrase; with no body either, only the
  // number is left to report.
  ScriptedResponse no_reason;
  no_reason.raw = "HTTP/1.1 503\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Points back at the same server, so following it would add a request to the count checked at
  // the end.
  ScriptedResponse redirect;
  redirect.status = 301;
  redirect.reason = "Moved Permanently";
  redirect.headers = {{"Location", server.url() + "/elsewhere"}};

  // The status number comes first, then the service's message, whether "error" is an object or a
  // plain string. Without a message the reason phrase takes its place, and an empty message counts
  // as none: {"message":""} with 400 gives "400 Bad Request".
  const std::vector<Case> cases = {
      {openai_error(401, "Unauthorized", "Incorrect API key provided."), "401 Incorrect API key provided."},
      {openai_error(404, "Not Found", "The model `nope` does not exist."),
       "404 The model `nope` does not exist."},
      {openai_error(429, "Too Many Requests", "Rate limit reached."), "429 Rate limit reached."},
      {openai_error(500, "Internal Server Error", "The server had an error."),
       "500 The server had an error."},
      {ScriptedResponse::json(R"({"error":"model 'llama9' not found"})", 404, "Not Found"),
       "404 model 'llama9' not found"},
      {ScriptedResponse::json(R"({"error":{"message":""}})", 400, "Bad Request"), "400 Bad Request"},
      {plain, "500 Internal Server Error"},
      {no_reason, "503"},
      {redirect, "301 Moved Permanently"},  // never followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(failure_for(c.response), c.expected);
  }
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(ChatClientTest, MalformedAnswersAreFailuresWithAPlainSentence) {
  const std::string not_json = "The service's answer is not valid JSON.";
  const std::string no_choices = "The service's answer has no choices.";
  const std::string no_content = "The service's first choice has no message content.";
  struct Case {
    std::string body;
    std::string expected;
  };
  // The rows go from the outside in: a body that doesn't parse, a document without a non-empty
  // array of choices, then a first choice whose content isn't a string. The last row has no
  // choices either, but its error message is reported instead, without a status number in front.
  const std::vector<Case> cases = {
      {"", not_json},
      {"Hello, I am not JSON", not_json},
      {R"({"choices":[{"message":{"content":"cut)", not_json},
      {"[]", no_choices},
      {"{}", no_choices},
      {R"({"choices":[]})", no_choices},
      {R"({"choices":{"0":{}}})", no_choices},
      {R"({"choices":null})", no_choices},
      {R"({"choices":[{}]})", no_content},
      {R"({"choices":[7]})", no_content},
      {R"({"choices":[{"message":"Hi"}]})", no_content},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", no_content},
      {R"({"choices":[{"message":{"content":null}}]})", no_content},
      {R"({"choices":[{"message":{"content":42}}]})", no_content},
      {R"({"choices":[{"message":{"content":["a"]}}]})", no_content},
      {R"({"error":{"message":"quota exceeded"}})", "quota exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(failure_for(ScriptedResponse::json(c.body)), c.expected);
  }
}

TEST_F(ChatClientTest, EmptyContentAndOnlyTheFirstChoiceCount) {
  // An empty string is a valid answer, unlike the null or missing content of the test above.
  server.queue_response(ScriptedResponse::json(R"({"choices":[{"message":{"content":""}}]})"));
  // Status 201 counts as success too, and the second choice is ignored.
  server.queue_response(ScriptedResponse::json(
      R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})", 201, "Created"));
  const ChatClient c = client();
  EXPECT_EQ(c.complete("m", messages(), 0.7), "");
  EXPECT_EQ(c.complete("m", messages(), 0.7), "first");
}

TEST_F(ChatClientTest, AnswersOverTheCapAreCutOff) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with Content-Length" : "until close");
    // JSON allows white space before a value, so this is a valid answer after 33 MiB of spaces:
    // only the size can make it fail.
    ScriptedResponse huge = ScriptedResponse::json(std::string(33 * 1024 * 1024, ' ') + kOkBody);
    // With a length the size is known up front; without one it shows only as the bytes arrive.
    // Both ways must end in the same description.
    huge.send_content_length = announced;
    EXPECT_EQ(failure_for(std::move(huge)), "The response is larger than 32 MiB");
  }
}

// The activity log shows 50 characters: the reason has to come first.
TEST_F(ChatClientTest, RefusedConnectionNamesTheServerAndTheReason) {
  // The port is kept for the expected text; once the server is closed, nothing listens there and
  // the connection is refused.
  const std::string port = std::to_string(server.port());
  server.close();
  const ChatClient c = client();
  EXPECT_EQ(failure([&] { return c.complete("m", messages(), 0.7); }),
            "Could not connect to 127.0.0.1:" + port + " (connection refused)");
}

TEST_F(ChatClientTest, UntrustedCertificateIsRefusedWithItsReason) {
  if (qm_test::running_under_wine())
    GTEST_SKIP() << "Wine's Schannel accepts an untrusted self-signed certificate, which Windows refuses, "
                    "and has no server side for the test's own listener";
  // Has to live until the call is over, so that the failure comes from the certificate and not
  // from a refused connection.
  const qm_test::TlsTestServer tls;
  const ChatClient c(kKey, tls.url() + "/v1");
  EXPECT_THAT(failure([&] { return c.complete("m", messages(), 0.7); }),
              HasSubstr(qm_test::kUntrustedCertificateReason));
}

TEST_F(ChatClientTest, ServerThatNeverAnswersTimesOut) {
  ScriptedResponse silent;
  silent.never_answer = true;
  // The limit is given in seconds without needless zeros: 300 ms reads "0.3 s" and 1000 ms reads
  // "1 s".
  for (const auto& [timeout_ms, expected] : std::vector<std::pair<long, std::string>>{
           {300, "No answer within 0.3 s"}, {1000, "No answer within 1 s"}}) {
    ChatClientOptions options;
    options.total_timeout_ms = timeout_ms;
    EXPECT_EQ(failure_for(silent, options), expected);
  }
  // Both requests arrived, so the time ran out while waiting for the answer and not while
  // connecting.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A client's requests reuse the handles of the ones before: whatever way a
// request ended, the next one starts clean.
TEST_F(ChatClientTest, EachRequestThroughOneClientStartsClean) {
  ChatClientOptions options;
  // Holds for each request of this client, so the 33 MiB answer must reach the size cap before
  // half a second is over.
  options.total_timeout_ms = 500;
  const ChatClient c = client(options);
  ScriptedResponse huge = ScriptedResponse::json(std::string(33 * 1024 * 1024, ' ') + kOkBody);
  ScriptedResponse silent;
  silent.never_answer = true;
  // One response for each way to end: over the cap, timed out, refused with a status, answered.
  // Anything left behind, such as part of a body, would show in the next result.
  server.queue_response(std::move(huge));
  server.queue_response(silent);
  server.queue_response(
      ScriptedResponse::json(R"({"error":{"message":"No such model."}})", 404, "Not Found"));
  server.queue_response(ScriptedResponse::json(kOkBody));
  EXPECT_EQ(failure([&] { return c.complete("m", messages(), 0.7); }), "The response is larger than 32 MiB");
  EXPECT_EQ(failure([&] { return c.complete("m", messages(), 0.7); }), "No answer within 0.5 s");
  EXPECT_EQ(failure([&] { return c.complete("m", messages(), 0.7); }), "404 No such model.");
  EXPECT_EQ(c.complete("m", messages("again"), 0.7), "Hi there");
  ASSERT_EQ(server.requests().size(), 4u);
  // The last request carries the last call's text, so no earlier body was sent again.
  EXPECT_THAT(server.requests().back().body, HasSubstr("again"));
}

// The key is replaced where it stands, so the rest of the service's sentence stays readable.
TEST_F(ChatClientTest, TheKeyNeverAppearsInADescription) {
  // A service that quotes the key back in its error.
  EXPECT_EQ(
      failure_for(ScriptedResponse::json(
          std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + R"(. Check it."}})",
          401, "Unauthorized")),
      "401 Incorrect API key provided: ***. Check it.");
}

// A key stored as pasted ("echo KEY | ..." stores a line feed) is sent
// trimmed; a service that quotes it back must not put either form on screen,
// and a short key is no less a key.
TEST_F(ChatClientTest, TheKeyIsMaskedAsStoredAndAsSentWhateverItsLength) {
  struct Case {
    std::string stored;
    std::string stored_in_json;  // as the service quotes it back
    std::string sent;
  };
  // The stored and sent forms differ only in the white space around them. A line feed in stored is
  // a backslash and an n in stored_in_json, since that text goes into a JSON body.
  const std::vector<Case> cases = {
      {"sk-proj-H3lR3alK3yZ9abcdefghijklmnopqrs\n", R"(sk-proj-H3lR3alK3yZ9abcdefghijklmnopqrs\n)",
       "sk-proj-H3lR3alK3yZ9abcdefghijklmnopqrs"},
      {"  \tsk-spaced-around-0123 \r\n", R"(  \tsk-spaced-around-0123 \r\n)", "sk-spaced-around-0123"},
      {"Zq7", "Zq7", "Zq7"},
      {" Q9\n", R"( Q9\n)", "Q9"},
      {"x", "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    server.queue_response(ScriptedResponse::json(R"({"error":{"message":"Incorrect API key provided: )" +
                                                     c.sent + ". You sent '" + c.stored_in_json + R"('."}})",
                                                 401, "Unauthorized"));
    const ChatClient sender = client({}, c.stored);
    const std::string description = failure([&] { return sender.complete("m", messages(), 0.7); });
    // The stored form is masked as a whole, white space included: otherwise blanks would remain
    // between the quotes and the asterisks.
    EXPECT_EQ(description, "401 Incorrect API key provided: ***. You sent '***'.");
    // This works even for the key "x" because the sentence around the masks has no x in it.
    EXPECT_THAT(description, Not(HasSubstr(c.sent)));
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer " + c.sent);
  }
}

// Servers echo what they got in the ways they read it: the header's bytes as
// they came, those bytes read as ISO-8859-1 and sent back as UTF-8 (what most
// HTTP servers do with header bytes), or inside a JSON message with every
// character escaped. A key with characters outside ASCII is never sent, so no
// echo can carry any form of it; an ASCII key has one form, which is masked
// however it comes back.
TEST_F(ChatClientTest, NoEchoOfTheAuthorizationHeaderShowsTheKey) {
  // In ISO-8859-1 a byte's value is its code point, so the é of a key, bytes C3 A9, comes out as
  // two characters in four bytes. The cast keeps bytes from 0x80 up from turning negative where
  // char is signed.
  const auto latin1_as_utf8 = [](const std::string& bytes) {
    std::string out;
    for (const char c : bytes) engine::append_utf8(out, static_cast<unsigned char>(c));
    return out;
  };
  const auto json_escaped = [](const std::string& utf8) {
    std::string out;
    for (std::size_t at = 0; at < utf8.size();) {
      const engine::Utf8Unit unit = engine::next_utf8_unit(utf8, at);
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit.code_point));
      out += buf;
      // Steps over all the bytes of the character, so that an é gives one escape and not two.
      at += unit.length;
    }
    return out;
  };
  // One way for a service to quote the header; reflect gets the whole value, "Bearer " included.
  struct Echo {
    std::string name;
    std::function<ScriptedResponse(const std::string& header)> reflect;
  };
  // The first two put the header into the reason phrase, the other two into the JSON error
  // message: the two places from which a description takes its text.
  const std::vector<Echo> echoes = {
      {"UTF-8 in the status line",
       [](const std::string& header) {
         ScriptedResponse r;
         r.status = 401;
         r.reason = "got " + header;
         return r;
       }},
      {"ISO-8859-1 re-encoded in the status line",
       [&](const std::string& header) {
         ScriptedResponse r;
         r.status = 500;
         r.reason = "got " + latin1_as_utf8(header);
         return r;
       }},
      {"ISO-8859-1 re-encoded in a JSON message",
       [&](const std::string& header) {
         return ScriptedResponse::json(R"({"error":{"message":"bad )" + latin1_as_utf8(header) + R"("}})",
                                       401, "Unauthorized");
       }},
      {"escaped in a JSON message",
       [&](const std::string& header) {
         return ScriptedResponse::json(R"({"error":{"message":"bad )" + json_escaped(header) + R"("}})", 401,
                                       "Unauthorized");
       }},
  };
  const std::string refused = "The API key has a character outside ASCII.";
  // The second member is the expected refusal, or empty for a key that is sent. An ASCII key reads
  // the same as UTF-8 and as ISO-8859-1, and parsing the JSON undoes the escapes, so one mask
  // serves all the echoes.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"sk-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", refused},  // sk-ключ
      {"sk-caf\xC3\xA9-0123", refused},
      {"\xC2\xA0sk-nbsp-padded", refused},  // a no-break space is no blank to trim
      {"sk-ascii/K+y=0123", ""},
  };
  for (const auto& [key, expected] : keys) {
    for (const Echo& echo : echoes) {
      SCOPED_TRACE(testing::PrintToString(key) + " " + echo.name);
      // Taken before the call: a refused key must leave this count as it is, an ASCII key must
      // raise it by one.
      const std::size_t sent_before = server.requests().size();
      const std::string header = "Bearer " + key;
      server.queue_response(echo.reflect(header));
      const ChatClient sender = client({}, key);
      // Stays empty if complete() returns normally; either branch below then fails, one for want
      // of the refusal, the other for want of the mask.
      std::string description;
      try {
        sender.complete("m", messages(), 0.7);
      } catch (const ChatError& error) {
        description = error.what();
      }
      for (const std::string& form :
           {key, latin1_as_utf8(key), json_escaped(key), engine::trim_white_space(key)}) {
        EXPECT_THAT(description, Not(HasSubstr(form)));
      }
      if (!expected.empty()) {
        EXPECT_EQ(description, expected);
        EXPECT_EQ(server.requests().size(), sent_before) << "nothing was sent";
        // The echo still waits for its request: another client takes it.
        EXPECT_THROW(client().complete("m", messages(), 0.7), ChatError);
        continue;
      }
      ASSERT_EQ(server.requests().size(), sent_before + 1);
      EXPECT_EQ(server.requests().back().header("Authorization"), header);
      // Shows that the echo did reach the description and was masked there, so the searches above
      // didn't pass merely because the header was absent.
      EXPECT_THAT(description, HasSubstr("***"));
    }
  }
}

TEST(MaskApiKey, NoFormOfTheKeyIsLeftWhateverItIsMadeOf) {
  struct Case {
    std::string text;
    std::string key;
    std::string expected;
  };
  // The key is also searched for without the white space around it: "abc\n" masks both halves of
  // "abcabc". For " a " the stored form has to go before the trimmed one, or blanks would stay
  // inside the quotes. In the last rows the mask itself would bring the key back: "aa*" with "a*"
  // gives "a***", which holds "a*" again, and cutting that out leaves "**".
  const std::vector<Case> cases = {
      {"key abc and abc", "abc", "key *** and ***"},
      {"abcabc", "abc\n", "******"},
      {"sent a, stored ' a '", " a ", "sent ***, stored '***'"},
      {"nothing here", "", "nothing here"},
      // Keys that could re-form around the mask are cut out instead.
      {"aa*", "a*", "**"},
      {"x ** y", "**", "x * y"},
      {"***", "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.key);
    const std::string masked = engine::mask_api_key(c.text, c.key);
    // Every string contains the empty one, so this search would fail for an empty key whatever the
    // result.
    if (!c.key.empty()) {
      EXPECT_THAT(masked, Not(HasSubstr(engine::trim_white_space(c.key))));
    }
    EXPECT_EQ(masked, c.expected);
  }
}

TEST_F(ChatClientTest, PastedKeyWithALineBreakIsTrimmedNotSplitIntoHeaders) {
  server.set_default_response(ScriptedResponse::json(kOkBody));
  EXPECT_EQ(client({}, std::string(kKey) + "\r\n").complete("m", messages(), 0.7), "Hi there");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), std::string("Bearer ") + kKey);

  // Trimming reaches only the ends, so this line break stays inside the key. Sent as it is, it
  // would end the Authorization header and begin another; the client refuses the key instead, and
  // the count stays at the one request sent before.
  const ChatClient injected = client({}, std::string(kKey) + "\r\nX-Injected: 1");
  EXPECT_THAT(failure([&] { return injected.complete("m", messages(), 0.7); }),
              HasSubstr("control character"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ChatClientTest, EmptyKeyIsSentAndRefusedByTheService) {
  server.queue_response(ScriptedResponse::json(R"({"error":{"message":"You didn't provide an API key."}})",
                                               401, "Unauthorized"));
  const ChatClient c = client({}, "");
  EXPECT_EQ(failure([&] { return c.complete("m", messages(), 0.7); }), "401 You didn't provide an API key.");
  ASSERT_EQ(server.requests().size(), 1u);
  // White space at the end isn't part of a header's value in HTTP, so with an empty key only the
  // scheme's name is left.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer");
}

TEST_F(ChatClientTest, SeveralThreadsSendThroughOneClient) {
  server.set_default_response(ScriptedResponse::json(kOkBody));
  // All the threads share this one const client, so complete() has to allow calls at the same
  // time.
  const ChatClient c = client();
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; the rest is captured by
    // reference and must live until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = "t";
        text += std::to_string(t);
        if (c.complete("m", messages(text), 0.7) == "Hi there") ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // nullopt records that the variable was not set, which differs from set but empty. The value
      // is copied because changing the environment can invalidate the pointer from getenv.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    // Goes backwards because a variable can be listed twice. If http_proxy is first unset and then
    // given a URL, the first entry saved the original value and the second "unset"; the original
    // has to be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first.c_str(), it->second);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    qm_test::set_environment(name, value);
  }
  // One entry for each assignment, not for each variable, in the order they were made.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A proxy from the environment carries requests to remote providers; a
// server on this machine is reached directly, whatever no_proxy says.
TEST_F(ChatClientTest, ProxyVariablesServeRemoteHostsAndNeverLoopback) {
  HttpTestServer proxy;
  proxy.set_default_response(ScriptedResponse::json(R"({"choices":[{"message":{"content":"via proxy"}}]})"));
  server.set_default_response(ScriptedResponse::json(kOkBody));
  const std::string port = std::to_string(server.port());
  // Opened only to obtain a port, then closed: "Could not connect" on that port means that the
  // client tried it directly and did not go to the proxy.
  HttpTestServer closed;
  const std::string closed_port = std::to_string(closed.port());
  closed.close();

  struct Case {
    std::string variable;  // holds the proxy's URL
    // nullopt leaves no_proxy unset; an empty string sets it but exempts no host.
    std::optional<std::string> no_proxy;
    std::string base_url;
    std::string expected;  // the answer, or the failure's start
    bool through_proxy;
  };
  // Names under .invalid never resolve, so "via proxy" can come only from the proxy, and exempting
  // that host turns the result into a failed lookup. The other rows name this machine in various
  // spellings and must bypass the proxy, also when no_proxy is unset or lists only another host.
  const std::vector<Case> cases = {
      {"http_proxy", std::nullopt, "http://remote.invalid/v1", "via proxy", true},
      {"all_proxy", std::nullopt, "http://remote.invalid:8080/v1", "via proxy", true},
      {"http_proxy", "", "http://remote.invalid/v1", "via proxy", true},
      // The user's own exceptions still hold for remote hosts.
      {"http_proxy", "remote.invalid", "http://remote.invalid/v1", "Could not resolve host", false},
      {"http_proxy", std::nullopt, "http://127.0.0.1:" + port + "/v1", "Hi there", false},
      {"http_proxy", std::nullopt, "http://localhost:" + port + "/v1", "Hi there", false},
      {"all_proxy", std::nullopt, "http://LocalHost:" + port + "/v1", "Hi there", false},
      {"http_proxy", "example.org", "http://127.0.0.1:" + port + "/v1", "Hi there", false},
      {"http_proxy", std::nullopt, "http://127.0.0.2:" + closed_port + "/v1", "Could not connect", false},
      {"http_proxy", std::nullopt, "http://[::1]:" + closed_port + "/v1", "Could not connect", false},
      // The unspecified address reaches this machine too, in any spelling.
      {"http_proxy", std::nullopt, "http://0.0.0.0:" + port + "/v1", "Hi there", false},
      {"http_proxy", std::nullopt, "http://0:" + port + "/v1", "Hi there", false},
      {"all_proxy", "example.org", "http://0x0:" + port + "/v1", "Hi there", false},
      {"http_proxy", std::nullopt, "http://127.1:" + port + "/v1", "Hi there", false},
      {"http_proxy", std::nullopt, "http://[::]:" + closed_port + "/v1", "Could not connect", false},
      {"http_proxy", std::nullopt, "http://[::ffff:0.0.0.0]:" + port + "/v1", "Hi there", false},
  };
  // Wine's sockets reach no server through the IPv4-mapped unspecified
  // address: that case still must not go through the proxy, but can't get
  // its answer there.
  const bool mapped_unspecified_connects = !qm_test::running_under_wine();
  // The requests expected so far at the server and at the proxy. Comparing both after a case shows
  // at once if it went the wrong way; failed lookups and refused connections raise neither.
  std::size_t direct = 0;
  std::size_t proxied = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + " " + c.base_url);
    // The order matters: http_proxy and all_proxy are unset first, so that nothing from outside
    // decides the case, and then the one under test is set again. The values last until the end of
    // this pass, which covers both building the client and sending.
    const ScopedEnvironment environment{{"http_proxy", std::nullopt},      {"all_proxy", std::nullopt},
                                        {"ALL_PROXY", std::nullopt},       {"NO_PROXY", std::nullopt},
                                        {c.variable.c_str(), proxy.url()}, {"no_proxy", c.no_proxy}};
    const ChatClient sender(kKey, c.base_url);
    std::string outcome;
    try {
      outcome = sender.complete("m", messages(), 0.7);
    } catch (const ChatError& error) {
      outcome = error.what();
    }
    if (!mapped_unspecified_connects && c.base_url.find("[::ffff:0.0.0.0]") != std::string::npos) {
      std::cout << "under Wine, not checked: the answer through " << c.base_url << std::endl;
      EXPECT_EQ(proxy.requests().size(), proxied);
      continue;
    }
    // Only the start is compared, because a failure goes on with details such as the host.
    EXPECT_THAT(outcome, StartsWith(c.expected));
    if (c.through_proxy) {
      ++proxied;
      // Has to hold before back() below, which needs at least one recorded request.
      ASSERT_EQ(proxy.requests().size(), proxied);
      // A proxy gets the whole URL as the request's target, where a server reached directly gets
      // only the path.
      EXPECT_EQ(proxy.requests().back().target, c.base_url + "/chat/completions");
    } else if (c.expected == "Hi there") {
      ++direct;
    }
    EXPECT_EQ(proxy.requests().size(), proxied);
    EXPECT_EQ(server.requests().size(), direct);
  }
}

TEST(LoopbackHost, OnlyThisMachineCounts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"app.localhost", true},
      {"127.0.0.1", true},
      {"127.255.10.2", true},
      {"[::1]", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[::0001]", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::1%25lo]", true},
      // Every spelling the system reads as 127.0.0.0/8 or as the unspecified
      // addresses, which a connection takes for this machine.
      {"0.0.0.0", true},
      {"0", true},
      {"0.0", true},
      {"00", true},
      {"0x0", true},
      {"000.000.000.000", true},
      {"0x00000000", true},
      {"0.0.0.0.", true},
      {"127.1", true},
      {"127.0.0", true},
      {"2130706433", true},
      {"0x7F000001", true},
      {"0177.0.0.1", true},
      {"[::]", true},
      {"::", true},
      {"[0::0]", true},
      {"[0:0:0:0:0:0:0:0]", true},
      {"[::%25eth0]", true},
      {"[::ffff:0.0.0.0]", true},
      {"[::ffff:0:0]", true},
      {"[::FFFF:7f00:1]", true},
      {"", false},
      {"remote.invalid", false},
      {"localhost.example.org", false},
      {"mylocalhost", false},
      {"128.0.0.1", false},
      {"10.127.0.1", false},
      {"127.0.0.1.nip.io", false},
      {"127.0.0.256", false},
      {"0.0.0.1", false},
      {"0x100000000", false},
      {"1.0.0.0", false},
      {"255.255.255.255", false},
      {"127.0.0.1 x", false},
      {"[::2]", false},
      {"[::1:1]", false},
      {"[1::1]", false},
      {"[::ffff:10.0.0.1]", false},
      {"[::ffff:0.0.0.1]", false},
      {"[::127.0.0.1]", false},
      {"[::1:0]", false},
      {"[:::1]", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(engine::is_loopback_host(host), loopback) << host;
  }
}

// Every press through one client snapshot reuses the connection of the one
// before; a snapshot built after a settings change opens its own.
TEST_F(ChatClientTest, ConnectionsAreKeptPerSnapshot) {
  // If the server closed after each answer, every request would need a new connection and the
  // counts below would say nothing about the client.
  server.set_keep_alive(true);
  server.set_default_response(ScriptedResponse::json(kOkBody));
  engine::ProviderSettings settings;
  settings[engine::Setting::provider] = "universal";
  settings[engine::Setting::universal_key] = kKey;
  settings[engine::Setting::base_url] = server.url() + "/v1";
  settings[engine::Setting::model] = "m";
  // Both are built from the same settings, so it is the snapshot that separates their connections
  // and not a different address or key.
  const auto first = engine::make_client_snapshot(settings);
  const auto second = engine::make_client_snapshot(settings);
  const auto press = [](const engine::ClientSnapshot& snapshot) {
    return snapshot.client->complete(snapshot.model, messages(), 0.7);
  };

  EXPECT_EQ(press(*first), "Hi there");
  EXPECT_EQ(press(*first), "Hi there");
  // Two requests over one connection. The second snapshot then opens its own, and switching
  // between the two adds none: five requests, two connections.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(press(*second), "Hi there");
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(press(*first), "Hi there");
  EXPECT_EQ(press(*second), "Hi there");
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.requests().size(), 5u);

  // Runs at once share the cache safely, and never need more connections
  // than there are runs.
  constexpr int kThreads = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) answered += press(*first) == "Hi there" ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * 5);
  // Two connections exist already, and each thread has at most one request under way, so the 40
  // requests need at most 8 more. This is only an upper bound, since how many are reused depends
  // on timing.
  EXPECT_LE(server.connections(), 2u + kThreads);
}

}  // namespace
