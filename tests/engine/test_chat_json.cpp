// The hand-written JSON paths against the JSON library: what they read and
// write must be what the library reads and writes for the same bytes.
#include "engine/chat_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using engine::ChatError;

// The reader picks the first choice's message content out of any document
// shape, as a full parse would, without building the document.
TEST(ParseChatResponse, ReadsTheFirstChoiceContentOutOfAnyShape) {
  const std::string no_choices = "The service's answer has no choices.";
  const std::string no_content = "The service's first choice has no message content.";
  struct Case {
    long status;
    std::string body;
    std::string expected;
  };
  std::string many_objects = "[";
  for (int i = 0; i < 100000; ++i) many_objects += i ? ",{}" : "{}";
  many_objects += "]";
  const std::vector<Case> cases = {
      {200,
       R"({"id":"x","usage":{"content":"no"},"content":"top","choices":[{"index":0,)"
       R"("logprobs":{"content":[{"token":"no"}]},"message":{"role":"assistant",)"
       R"("tool_calls":[{"function":{"content":"no"}}],"content":"yes","extra":{"content":"no"}},)"
       R"("content":"no"},{"message":{"content":"second"}}]})",
       "yes"},
      {200, R"({"choices":[{"message":{"content":"l1\n\"q\" \\ \/ \u00e9 \ud83d\ude00 \u0000!"}}]})",
       std::string("l1\n\"q\" \\ / \xC3\xA9 \xF0\x9F\x98\x80 ") + '\0' + "!"},
      {200, R"({"choices":[{"message":{"content":""}}]})", ""},
      {200, R"({"choices":[{"message":{}}]})", no_content},
      {200, R"({"choices":[{"message":{"content":null}}]})", no_content},
      {200, R"({"choices":[{"message":{"content":{"text":"a"}}}]})", no_content},
      {200, R"({"choices":[{"message":{}},{"message":{"content":"b"}}]})", no_content},
      {200, R"({"choices":[[{"message":{"content":"a"}}]]})", no_content},
      {200, R"({"choices":[{"content":"a","messages":{"content":"a"}}]})", no_content},
      {200, R"({"data":{"choices":[{"message":{"content":"a"}}]}})", no_choices},
      {200, many_objects, no_choices},
      // A member given twice counts with its last value, as in a parsed document.
      {200, R"({"choices":[{"message":{"content":"a"}}],"choices":[]})", no_choices},
      {200, R"({"choices":[],"choices":[{"message":{"content":"b"}}]})", "b"},
      {200, R"({"choices":[{"message":{"content":"a","content":null}}]})", no_content},
      {200, R"({"choices":[{"message":{"content":"a"},"message":{"content":"b"}}]})", "b"},
      {200, R"({"choices":[{"message":{"content":"a"},"message":7}]})", no_content},
      // Error objects, on an error status and on a 200 without choices.
      {200, R"({"error":{"message":"e"},"choices":[{"message":{"content":"ok"}}]})", "ok"},
      {200, R"({"choices":[],"error":{"message":" quota \n"}})", "quota"},
      {429, R"({"error":{"code":"x","param":{"message":"inner"},"message":"Quota."}})", "429 Quota."},
      {400, R"({"error":{"message":"a","message":"b"}})", "400 b"},
      {400, R"({"error":{"message":"a"},"error":{"type":"t"}})", "400 Bad Request"},
      {400, R"({"error":"plain words"})", "400 plain words"},
      {400, R"({"data":{"error":{"message":"deep"}}})", "400 Bad Request"},
      {400, R"([{"error":{"message":"in a list"}}])", "400 Bad Request"},
      {400, R"({"error":{"message":"cut short"})", "400 Bad Request"},
      {400, R"({"error":{"message":"then junk"}} x)", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    const std::string status_line =
        "HTTP/1.1 " + std::to_string(c.status) + (c.status == 200 ? " OK" : " Bad Request");
    std::string outcome;
    try {
      outcome = engine::parse_chat_response(c.status, status_line, c.body);
    } catch (const ChatError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

// Long string literals take a faster road than the rest of the document; what
// comes out must be what a full parse of the same bytes finds, for valid and
// broken literals alike, wherever in the document they sit.
TEST(ParseChatResponse, LongStringsAreReadAsAFullParseReadsThem) {
  // Pieces a literal is made of: plain text, every escape, surrogate pairs,
  // multi-byte characters, and the faults the library refuses.
  const std::vector<std::string> good = {
      "plain words ", R"(\")",           R"(\\)",           R"(\/)",    R"(\b\f\n\r\t)", R"(\u00e9)",
      R"(\u0000)",    R"(\uD83D\uDE00)", R"(\ud83d\ude00)", "\xC3\xA9", "\xE2\x82\xAC",  "\xF0\x9F\x98\x80",
      "\x7F",         R"(\u20AC)"};
  const std::vector<std::string> bad = {
      "\x01", "\n",       R"(\x)",        R"(\u12G4)",        R"(\uD83D)", R"(\uDE00)",  R"(\uD83D\u0041)",
      "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80",      R"(\uD83Dx)", "\xFF"};
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {R"({"choices":[{"message":{"content":")", R"("}}]})"},
      {R"({"id":")", R"(","choices":[{"message":{"content":"after"}}]})"},
      {R"({"choices":[{"message":{")", R"(":"key","content":"kept"}}]})"},
      {R"({"choices":[{"message":{"content":")", R"(","content":"second"}}]})"},
  };
  std::srand(7);
  const auto pick = [](const std::vector<std::string>& from) { return from[std::rand() % from.size()]; };
  for (int round = 0; round < 600; ++round) {
    std::string literal;
    while (literal.size() < 4096 + static_cast<std::size_t>(std::rand() % 64)) {
      literal += std::rand() % 3 ? std::string(std::rand() % 200, 'a' + round % 26) : pick(good);
    }
    if (round % 3 == 0) literal.insert(std::rand() % literal.size(), pick(bad));
    const auto& shape = shapes[round % shapes.size()];
    std::string body = shape.first + literal + shape.second;
    if (round % 4 == 0) {
      // A second long literal, later in the document.
      body.insert(body.size() - 1, R"(,"usage":{"note":")" + literal + "\"}");
    }
    if (round % 7 == 0) body.resize(std::rand() % body.size());  // cut short
    SCOPED_TRACE(testing::Message() << "round " << round);

    const auto document = nlohmann::ordered_json::parse(body, nullptr, false);
    std::optional<std::string> expected;
    if (!document.is_discarded()) {
      const auto content =
          document.value("/choices/0/message/content"_json_pointer, nlohmann::ordered_json());
      if (content.is_string()) expected = content.get<std::string>();
    }
    try {
      const std::string answer = engine::parse_chat_response(200, "HTTP/1.1 200 OK", body);
      ASSERT_TRUE(expected.has_value()) << "an answer out of a body a full parse finds none in";
      ASSERT_EQ(answer, *expected);
    } catch (const ChatError& error) {
      ASSERT_FALSE(expected.has_value()) << error.what();
      if (document.is_discarded()) {
        ASSERT_STREQ(error.what(), "The service's answer is not valid JSON.");
      }
    }
  }

  // A long error message, as an error status reads it.
  const std::string words(5000, 'w');
  try {
    engine::parse_chat_response(400, "HTTP/1.1 400 Bad Request",
                                R"({"error":{"message":" )" + words + R"(\n"}})");
    ADD_FAILURE() << "no error";
  } catch (const ChatError& error) {
    EXPECT_EQ(error.what(), "400 " + words);
  }
}

TEST(ParseChatResponse, StatusLineFallbacks) {
  struct Case {
    long status;
    std::string status_line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {404, "HTTP/1.1 404 Not Found", "404 Not Found"},
      {404, "HTTP/2 404 ", "404"},
      {502, "", "HTTP 502"},
      {502, "garbage", "HTTP 502"},
      {199, "HTTP/1.1 199 Odd", "199 Odd"},
  };
  for (const Case& c : cases) {
    try {
      engine::parse_chat_response(c.status, c.status_line, "not json");
      ADD_FAILURE() << c.status_line;
    } catch (const ChatError& error) {
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
}

// The body is written without building a document; it must still be the
// bytes the JSON library writes for that document, for any text a clipboard
// may hold.
TEST(ChatRequestBody, IsTheBytesTheJsonLibraryWrites) {
  std::string every_byte;
  for (int b = 1; b < 0x80; ++b) every_byte += static_cast<char>(b);
  const std::vector<std::string> texts = {
      "",
      std::string("\0", 1),
      every_byte,
      "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
      std::string(3000, 'a') + "\"\\/\x7F",
      // Not UTF-8: cut short, overlong, a surrogate, beyond U+10FFFF, stray
      // continuation bytes, a lead byte at the very end.
      "a\xE3\x80"
      "b",
      "\xC0\xAF \xE0\x80\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \x80\xBF",
      "ok \xF0\x9F\x98",
      "\xFF",
  };
  for (const std::string& model : {std::string("gpt-4.1-mini"), std::string("m\"\n\xC3\xA9")}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(testing::PrintToString(model + " | " + text));
      nlohmann::ordered_json messages = nlohmann::ordered_json::array();
      messages.push_back({{"role", "system"}, {"content", text}});
      messages.push_back({{"role", "user"}, {"content", "x" + text + "y"}});
      const nlohmann::ordered_json document = {
          {"model", model}, {"messages", messages}, {"temperature", 0.7}};
      EXPECT_EQ(engine::build_chat_request_body(model, {{"system", text}, {"user", "x" + text + "y"}}, 0.7),
                document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
}

}  // namespace
