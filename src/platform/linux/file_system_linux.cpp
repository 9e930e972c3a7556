#include "platform/file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform {

const char* const kLineEnd = "\n";

namespace {

[[noreturn]] void fail(const std::filesystem::path& target, int err) {
  throw std::runtime_error("Cannot write " + target.string() + ": " + std::strerror(err));
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close() reports the last deferred write error on some file systems (NFS),
  // so the caller must see its result rather than leave it to the destructor.
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Unlinks the temporary unless it was renamed into place.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

int fsync_retry(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc < 0 && errno == EINTR);
  return rc;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The pid in ".<name>.<pid>.<counter>.tmp", the temporary's name in
// replace_file; 0 for any other name.
pid_t temporary_owner(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  if (name.size() <= 1 + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return 0;
  name = name.substr(1, name.size() - 1 - suffix.size());
  const size_t counter_dot = name.rfind('.');
  if (counter_dot == std::string_view::npos || !all_digits(name.substr(counter_dot + 1))) return 0;
  name = name.substr(0, counter_dot);
  const size_t pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0) return 0;
  const std::string_view digits = name.substr(pid_dot + 1);
  if (!all_digits(digits)) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

// EPERM means the pid belongs to someone else's live process: not gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view of_file) {
  std::string prefix;
  if (!of_file.empty()) {
    prefix += '.';
    prefix += of_file;
    prefix += '.';
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix)) continue;
    const pid_t owner = temporary_owner(name);
    if (owner == 0 || owner == ::getpid()) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (process_gone(owner)) ::unlink(it->path().c_str());
  }
}

void replace_file(const std::filesystem::path& target_arg, std::string_view bytes) {
  // A symlinked config (dotfiles kept in a repository) stays a symlink: the
  // file it points to is the one replaced.
  std::filesystem::path target = target_arg;
  std::error_code ec;
  if (std::filesystem::is_symlink(target_arg, ec)) {
    auto resolved = std::filesystem::weakly_canonical(target_arg, ec);
    if (!ec) target = resolved;
  }

  mode_t mode = 0644;
  bool existed = false;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    existed = true;
    // Root ignores permission bits, yet a file the user made read-only must
    // stay as it is, like the read-only attribute on Windows.
    if (!(st.st_mode & S_IWUSR)) fail(target_arg, EACCES);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    fail(target_arg, errno);
  }

  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string name = ".";
    name += target.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(counter++);
    name += ".tmp";
    temp = (folder / name).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) fail(target_arg, errno);
  }
  if (fd < 0) fail(target_arg, EEXIST);
  UniqueFd file(fd);
  TempGuard guard(temp);

  // open() applies the umask; an existing file's own mode wins over it.
  if (existed && ::fchmod(file.get(), mode) != 0) fail(target_arg, errno);
  if (!write_all(file.get(), bytes)) fail(target_arg, errno);
  if (fsync_retry(file.get()) != 0) fail(target_arg, errno);
  if (file.close() != 0) fail(target_arg, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail(target_arg, errno);
  guard.release();

  // The rename is only durable once the folder is flushed. The new file is in
  // place by now, so a folder that can't be flushed (some file systems refuse)
  // is not reported as a failed write.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    UniqueFd dir_fd(dir);
    fsync_retry(dir_fd.get());
  }
}

}  // namespace platform
