// Process start on POSIX, each case in a child process of its own: the
// descriptors and signal dispositions it changes are the whole process's.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/file_system.h"
#include "platform/process.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

struct ChildResult {
  int status = 0;
  std::string report;  // what the child wrote to its report pipe
};

// Runs `body` in a forked child, which writes what it found to the descriptor
// it is given; its return value is the child's exit status.
ChildResult in_child(const std::function<int(int report_fd)>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(body(fds[1]));
  }
  close(fds[1]);
  ChildResult result;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) result.report.append(buffer, n);
  close(fds[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

void say(int fd, const std::string& text) {
  [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

TEST(InitProcess, ClosedStandardDescriptorsAreOpenedOnTheNullDevice) {
  struct stat null_device {};
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  const std::set<int> cases[] = {{0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const std::set<int>& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    // The child's report pipe is made before the gaps, so it is at 3 or above.
    const ChildResult r = in_child([&](int report) {
      struct stat before[3];
      for (int fd = 0; fd <= 2; ++fd) fstat(fd, &before[fd]);
      for (int fd : closed) close(fd);
      platform::init_process();
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat now {};
        if (fstat(fd, &now) != 0) {
          say(report, "descriptor " + std::to_string(fd) + " is still closed; ");
          continue;
        }
        const struct stat& expected = closed.count(fd) ? null_device : before[fd];
        if (now.st_dev != expected.st_dev || now.st_ino != expected.st_ino)
          say(report, "descriptor " + std::to_string(fd) + " is not what it should be; ");
        if (closed.count(fd) && write(fd, "x", 1) != 1 && fd != 0)
          say(report, "descriptor " + std::to_string(fd) + " takes no writes; ");
      }
      // What the process opens next no longer lands on a standard number.
      const int next = open("/dev/null", O_RDONLY);
      if (next <= 2) say(report, "the next open() got " + std::to_string(next) + "; ");
      return 0;
    });
    EXPECT_EQ(describe(r.status), "exit 0");
    EXPECT_EQ(r.report, "");
  }
}

class FileSizeLimitInChild : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("qm-fsize-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    target_ = dir_ / "settings.json";
    qm_test::write_file(target_, "{}\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> names_in_dir() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
  fs::path target_;
};

// A save bigger than the file-size limit: with the start-up set-up the save
// fails with an error that names the file; without it the process would be
// killed by SIGXFSZ halfway through (the second row shows the limit is real).
TEST_F(FileSizeLimitInChild, ASaveOverTheLimitFailsWithAnErrorAndLeavesNothingBehind) {
  struct Case {
    bool init_process;
    std::string outcome;
  };
  for (const Case& c : {Case{true, "exit 0"}, Case{false, "killed by signal " + std::to_string(SIGXFSZ)}}) {
    SCOPED_TRACE(c.init_process ? "with init_process" : "without init_process");
    const ChildResult r = in_child([&](int report) {
      signal(SIGXFSZ, SIG_DFL);  // as a fresh process gets it
      struct rlimit limit {};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = 4096;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      if (c.init_process) platform::init_process();
      try {
        platform::replace_file(target_, std::string(64 * 1024, 'x'));
        say(report, "the save succeeded");
        return 1;
      } catch (const std::runtime_error& e) {
        say(report, e.what());
        return 0;
      }
    });
    EXPECT_EQ(describe(r.status), c.outcome);
    if (c.init_process) {
      EXPECT_NE(r.report.find(target_.string()), std::string::npos) << r.report;
      EXPECT_NE(r.report.find("File too large"), std::string::npos) << r.report;
      EXPECT_EQ(names_in_dir(), std::set<std::string>{"settings.json"});
    }
    EXPECT_EQ(qm_test::read_file(target_), "{}\n");
  }
}

}  // namespace
