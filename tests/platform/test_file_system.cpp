/*
 * Saves files with platform::replace_file in a fresh temporary folder and checks the bytes, the
 * permissions and the names left behind. The fixture lists the folder after a save, so a leftover
 * temporary shows up as an extra name, whether the save succeeded or threw. A lowered file size
 * limit makes one save fail part way, and a child that has already ended supplies a pid for
 * judging which leftovers remove_stale_temporaries may delete.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/file_system.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const auto slurp = qm_test::read_file;

// Follows symlinks, as stat does. The mask drops the file type and keeps the permission, set-id
// and sticky bits, so a plain 0600 file gives exactly 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Makes writes past `limit` bytes fail with EFBIG, the way a full disk or a
// quota would, and puts the process back as it was afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // SIGXFSZ ends the process by default. It has to be ignored before the limit drops, so that an
    // oversized write returns an error instead.
    sigaction(SIGXFSZ, &ignore, &old_action_);
    struct rlimit lowered = old_limit_;
    // Only the soft limit moves. Lowering the hard one could not be undone by an unprivileged
    // process, and the destructor would fail to restore it.
    lowered.rlim_cur = limit;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    // The limit goes back first, so the low limit is never in force together with the signal's
    // default action.
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    sigaction(SIGXFSZ, &old_action_, nullptr);
  }

 private:
  struct rlimit old_limit_ {};
  struct sigaction old_action_ {};
};

class ReplaceFile : public ::testing::Test {
 protected:
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  qm_test::TempDir tmp_{"qm-fs"};
  // Refers into tmp_, so tmp_ must stay declared above it, and target_ below both: members are
  // initialised in declaration order.
  const fs::path& dir_ = tmp_.path;
  const fs::path target_ = dir_ / "verbs.yaml";
};

TEST_F(ReplaceFile, CreatesAndReplacesWholeFiles) {
  // The explicit length of 6 keeps the bytes after the NUL; without it the string would end after
  // "a".
  std::string binary("a\0b\r\n\xff", 6);
  // The first pass creates the file and the later ones replace it. Empty content after "first\n"
  // shows that no old bytes survive a shorter save.
  for (const std::string& bytes : {std::string("first\n"), std::string(), binary, std::string(300000, 'x')}) {
    platform::replace_file(target_, bytes);
    EXPECT_EQ(slurp(target_), bytes);
    EXPECT_EQ(entries(), std::set<std::string>{"verbs.yaml"});
  }
}

TEST_F(ReplaceFile, KeepsTheModeOfTheFileItReplaces) {
  platform::replace_file(target_, "one");
  fs::permissions(target_, fs::perms::owner_read | fs::perms::owner_write);
  platform::replace_file(target_, "two");
  EXPECT_EQ(mode_of(target_), 0600u);
  EXPECT_EQ(slurp(target_), "two");
}

TEST_F(ReplaceFile, ReplacesTheFileBehindASymlink) {
  fs::create_directories(dir_ / "real");
  platform::replace_file(dir_ / "real" / "verbs.yaml", "old");
  // A save that renamed its temporary over the link itself would leave a regular file here and the
  // old text in real/.
  fs::create_symlink(dir_ / "real" / "verbs.yaml", target_);
  platform::replace_file(target_, "new");
  EXPECT_TRUE(fs::is_symlink(target_));
  EXPECT_EQ(slurp(dir_ / "real" / "verbs.yaml"), "new");
}

TEST_F(ReplaceFile, FormerFileStaysWholeWhenTheWriteFailsPartWay) {
  const std::string former = "verbs:\n  - name: Keep me\n";
  platform::replace_file(target_, former);
  {
    // 4096 bytes lets the former text fit but stops the 1048576-byte save part way. The inner
    // block lifts the limit before the checks below.
    FileSizeLimit limit(4096);
    try {
      platform::replace_file(target_, std::string(1 << 20, 'y'));
      ADD_FAILURE() << "a write past the size limit succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Cannot write " + target_.string() + ": "), std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(slurp(target_), former);
  EXPECT_EQ(entries(), std::set<std::string>{"verbs.yaml"});
}

TEST_F(ReplaceFile, RefusesAReadOnlyTarget) {
  platform::replace_file(target_, "mine");
  // Mode 0444. Renaming over a file needs write permission on the folder, not on the file, so a
  // rename alone would not refuse this.
  fs::permissions(target_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_THROW(platform::replace_file(target_, "theirs"), std::runtime_error);
  EXPECT_EQ(slurp(target_), "mine");
  EXPECT_EQ(mode_of(target_), 0444u);
  EXPECT_EQ(entries(), std::set<std::string>{"verbs.yaml"});
}

TEST_F(ReplaceFile, MissingFolderIsReportedWithThePath) {
  fs::path nowhere = dir_ / "missing" / "verbs.yaml";
  try {
    platform::replace_file(nowhere, "x");
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write " + nowhere.string() + ": No such file or directory");
  }
  // The failed save must not create the missing folder either.
  EXPECT_TRUE(entries().empty());
}

TEST_F(ReplaceFile, TargetThatIsAFolderIsRefused) {
  fs::create_directories(target_);
  EXPECT_THROW(platform::replace_file(target_, "x"), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(target_));
  EXPECT_EQ(entries(), std::set<std::string>{"verbs.yaml"});
}

// A pid that named a process of ours which has ended and been reaped.
pid_t dead_pid() {
  // The child leaves through _exit, so it runs no exit handlers and flushes no output buffers
  // copied from the parent. Until waitpid reaps it, its pid would still count as existing.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return child;
}

TEST_F(ReplaceFile, StaleTemporariesOfEndedProcessesAreRemovedOthersStay) {
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(getpid());
  // pid 1 (init) is always alive.
  const std::set<std::string> removed = {
      ".settings.json." + dead + ".0.tmp",
      ".verbs.yaml." + dead + ".17.tmp",
  };
  // Each name misses the removable form, a dot, file name, pid, counter and .tmp, in one respect,
  // or has a pid that is not a dead process. The twenty nines exceed even an unsigned 64-bit
  // number, so that pid must not wrap round to another one.
  const std::set<std::string> kept = {
      "settings.json",
      ".verbs.yaml." + live + ".3.tmp",
      ".verbs.yaml.1.0.tmp",
      "verbs.yaml." + dead + ".0.tmp",    // no leading dot
      ".verbs.yaml." + dead + ".0.tmp~",  // not the ending
      ".verbs.yaml." + dead + ".tmp",     // no counter
      ".verbs.yaml.x" + dead + ".0.tmp",  // pid is not a number
      ".verbs.yaml.-" + dead + ".0.tmp",
      "." + dead + ".0.tmp",  // no file name
      ".verbs.yaml.0.0.tmp",  // pid 0 is the process group
      ".verbs.yaml.99999999999999999999.0.tmp",
      "notes.txt",
  };
  for (const auto& name : removed) qm_test::write_file(dir_ / name, "partial");
  for (const auto& name : kept) qm_test::write_file(dir_ / name, "keep");
  // Folders and links with the pattern are not files a save left behind.
  fs::create_directories(dir_ / (".dir.yaml." + dead + ".0.tmp"));
  // The link leads to a regular file, so a check that follows links would take it for a leftover.
  fs::create_symlink(dir_ / "notes.txt", dir_ / (".link.yaml." + dead + ".0.tmp"));

  platform::remove_stale_temporaries(dir_);

  std::set<std::string> expected = kept;
  expected.insert(".dir.yaml." + dead + ".0.tmp");
  expected.insert(".link.yaml." + dead + ".0.tmp");
  EXPECT_EQ(entries(), expected);
  EXPECT_EQ(slurp(dir_ / "notes.txt"), "keep");
}

TEST_F(ReplaceFile, StaleTemporariesInAMissingFolderAreNoError) {
  EXPECT_NO_THROW(platform::remove_stale_temporaries(dir_ / "missing"));
}

}  // namespace
