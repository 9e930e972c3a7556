// Times the chat client's hand-written JSON paths against the JSON library's
// document for the same work: reading the answer's content out of a response
// body, and writing a request body around a clipboard's text. Prints medians.
//
//   json_bench [RUNS]
//
// Output, one key=value a line, per kind of text (prose, code) and size in
// bytes of the text carried: read_fast_ms_KIND_SIZE, read_full_ms_KIND_SIZE,
// write_fast_ms_KIND_SIZE, write_full_ms_KIND_SIZE.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/chat_json.h"

namespace {

using Json = nlohmann::ordered_json;

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median_ms(int runs, const std::function<void()>& work) {
  work();  // warm-up
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const double start = now_ms();
    work();
    times.push_back(now_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Text as models write it: prose (a line break every paragraph line, now and
// then a quote or a letter beyond ASCII), and code (short lines, quotes and
// backslashes throughout), which has the most to escape.
std::string text_of(const std::string& kind, std::size_t bytes) {
  const std::string unit =
      kind == "prose"
          ? "The fox, who had \"never\" been quick, jumped over the lazy dog at the caf\xC3\xA9 by the "
            "river, "
            "and the dog, who had been lazy all his life, watched it go and thought of nothing at all.\n"
          : "    if (name == \"x\\n\") {\n\tprintf(\"%s: %d\\n\", name, count);\n    }\n";
  std::string text;
  while (text.size() < bytes) text += unit;
  text.resize(bytes);
  // Cut at a character's start, so the text stays UTF-8.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

// A full answer as services send it.
std::string answer_body(const std::string& content) {
  const Json body = {{"id", "chatcmpl-bench"},
                     {"object", "chat.completion"},
                     {"created", 1766300000},
                     {"model", "bench-model"},
                     {"choices", Json::array({{{"index", 0},
                                               {"message", {{"role", "assistant"}, {"content", content}}},
                                               {"finish_reason", "stop"}}})},
                     {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3456}, {"total_tokens", 3468}}}};
  return body.dump();
}

}  // namespace

int main(int argc, char** argv) try {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  for (const std::string kind : {"prose", "code"}) {
    for (const std::size_t size : {std::size_t{1024}, std::size_t{102400}, std::size_t{1048576}}) {
      const std::string text = text_of(kind, size);
      const std::string body = answer_body(text);

      volatile std::size_t sink = 0;
      const double read_fast = median_ms(
          runs, [&] { sink = sink + engine::parse_chat_response(200, "HTTP/1.1 200 OK", body).size(); });
      const double read_full = median_ms(runs, [&] {
        const Json document = Json::parse(body);
        sink = sink + document.at("choices").at(0).at("message").at("content").get<std::string>().size();
      });
      const std::vector<engine::ChatMessage> messages = {{"system", "Be brief."}, {"user", text}};
      const double write_fast = median_ms(
          runs, [&] { sink = sink + engine::build_chat_request_body("bench", messages, 0.7).size(); });
      const double write_full = median_ms(runs, [&] {
        Json list = Json::array();
        for (const engine::ChatMessage& m : messages)
          list.push_back({{"role", m.role}, {"content", m.content}});
        const Json request = {{"model", "bench"}, {"messages", std::move(list)}, {"temperature", 0.7}};
        sink = sink + request.dump(-1, ' ', false, Json::error_handler_t::replace).size();
      });
      if (engine::parse_chat_response(200, "HTTP/1.1 200 OK", body) != text) {
        std::fprintf(stderr, "json_bench: the answer was not read back whole\n");
        return 1;
      }
      const char* k = kind.c_str();
      std::printf("read_fast_ms_%s_%zu=%.3f\nread_full_ms_%s_%zu=%.3f\n", k, size, read_fast, k, size,
                  read_full);
      std::printf("write_fast_ms_%s_%zu=%.3f\nwrite_full_ms_%s_%zu=%.3f\n", k, size, write_fast, k, size,
                  write_full);
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "json_bench: %s\n", e.what());
  return 1;
}
