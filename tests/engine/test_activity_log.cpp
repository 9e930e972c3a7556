/*
 * Exercises the bounded activity log through its public calls: entries go in with log_activity or
 * log_failure and come back as a snapshot from entries(). The tests feed numbered or specially
 * sized texts, so that a dropped entry, a cut or a wrong order shows in the entries themselves.
 * The last test appends from several threads while another one reads, and checks the bound during
 * the run and the order after it.
 */
#include "engine/activity_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine::ActivityLog;

TEST(ActivityLog, KeepsTheLastTwentyOldestFirst) {
  ActivityLog log;
  // One append more than the log holds: only "1" is dropped, so the front is "2" and the back
  // "21".
  for (int i = 1; i <= 21; ++i) log.log_activity("v", std::to_string(i));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), ActivityLog::kCapacity);
  EXPECT_EQ(entries.front().preview, "2");
  EXPECT_EQ(entries.back().preview, "21");
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // Two appends can fall on the same clock reading, so equal times are allowed.
    EXPECT_LE(entries[i - 1].time, entries[i].time);
  }
}

TEST(ActivityLog, PreviewIsTheFirstFiftyCodePointsUntouched) {
  const std::string cyrillic = "\xD0\xB6";  // U+0436, two bytes
  std::string fifty;
  // Fifty code points in 100 bytes: a cut by bytes would keep only 25 of them.
  for (int i = 0; i < 50; ++i) fifty += cyrillic;
  struct Case {
    std::string output;
    std::string preview;
  };
  // Fifty characters stay whole, 51 lose the last one. The "ERROR: " prefix counts too: 7 + 43 =
  // 50.
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(50, 'a'), std::string(50, 'a')},
      {std::string(51, 'a'), std::string(50, 'a')},
      {fifty, fifty},
      {fifty + cyrillic, fifty},
      {"ERROR: " + std::string(60, 'x'), "ERROR: " + std::string(43, 'x')},
      {"  two\nlines  ", "  two\nlines  "},  // no trimming, line break kept
  };
  ActivityLog log;
  for (const Case& c : cases) log.log_activity("System", c.output);
  const auto entries = log.entries();
  // There are fewer cases than the log's capacity, so entry i still belongs to case i; more rows
  // than that would fail here.
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(entries[i].verb, "System");
    EXPECT_EQ(entries[i].preview, cases[i].preview) << "case " << i;
  }
}

// Beside the preview, the text itself, up to a bound a server can't exceed;
// a failure is marked as one and reads "ERROR: " and its description.
TEST(ActivityLog, KeepsTheTextUpToItsBoundAndMarksFailures) {
  const std::string cyrillic = "\xD0\xB6";
  std::string at_bound;
  for (std::size_t i = 0; i < ActivityLog::kTextLength; ++i) at_bound += cyrillic;
  ActivityLog log;
  log.log_activity("v", at_bound);
  log.log_activity("v", at_bound + "x");
  log.log_failure("v", "401 Incorrect API key provided, which is longer than fifty characters");
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, at_bound);
  // One code point over the bound: the "x" is dropped and an ellipsis, U+2026, marks the cut.
  EXPECT_EQ(entries[1].text, at_bound + "\xE2\x80\xA6");
  EXPECT_FALSE(entries[1].failure);
  EXPECT_TRUE(entries[2].failure);
  EXPECT_EQ(entries[2].text, "ERROR: 401 Incorrect API key provided, which is longer than fifty characters");
  // substr counts bytes, which equals code points here only because the text is ASCII.
  EXPECT_EQ(entries[2].preview, entries[2].text.substr(0, 50));
}

TEST(ActivityLog, ReturnsACopy) {
  ActivityLog log;
  log.log_activity("a", "one");
  auto copy = log.entries();
  copy.clear();
  log.log_activity("b", "two");
  // The later append must not reach the copy, nor the clear the log.
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(log.entries().size(), 2u);
}

TEST(ActivityLog, ConcurrentAppendsStayBoundedAndInTimeOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  ActivityLog log;
  std::vector<std::thread> threads;
  std::atomic<bool> reader_done{false};
  std::atomic<std::size_t> largest_seen{0};
  // A reader running alongside sees only whole states.
  std::thread reader([&] {
    while (!reader_done) {
      const auto size = log.entries().size();
      // Only this thread writes largest_seen, so the separate load and store lose no update.
      if (size > largest_seen) largest_seen = size;
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) {
        log.log_activity("worker" + std::to_string(t), std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Raised only after the writers are joined, so the reader goes on while they append; without it
  // the join below would hang.
  reader_done = true;
  reader.join();

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), ActivityLog::kCapacity);
  EXPECT_LE(largest_seen.load(), ActivityLog::kCapacity);
  std::map<std::string, int> last_index;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(entries[i - 1].time, entries[i].time);
    }
    const int index = std::stoi(entries[i].preview);
    // A worker's first surviving entry sets its starting index, as earlier ones were dropped; from
    // there its indexes must rise, while different workers may interleave.
    auto [it, fresh] = last_index.try_emplace(entries[i].verb, index);
    if (!fresh) {
      EXPECT_LT(it->second, index) << entries[i].verb << " out of order";
      it->second = index;
    }
  }
  // The newest entry of each thread is somewhere in the tail; whichever
  // thread finished last has its final entry at the very end.
  EXPECT_EQ(entries.back().preview, std::to_string(kPerThread - 1));
}

}  // namespace
