/*
 * Replaces a file's content by writing a temporary beside the target, flushing it, closing it and
 * renaming it over the target, so the target's name keeps the old content until the new is
 * complete. The temporary's name carries the process id and a counter. That name is the link to
 * the clean-up: remove_stale_temporaries reads the id back out of it and deletes the file once
 * that process is gone. Failed writes surface as std::runtime_error with a UTF-8 message, while
 * the clean-up passes over errors silently.
 */
#include "platform/file_system.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "platform/win32/wide_text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

const char* const kLineEnd = "\r\n";

namespace {

std::string describe(DWORD err) { return win32::system_message(err); }

// path::string() converts to the ANSI code page and throws on names it can't
// hold; the message is UTF-8 like every other text of ours.
std::string utf8(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

[[noreturn]] void fail(const std::filesystem::path& target, DWORD err) {
  throw std::runtime_error("Cannot write " + utf8(target) + ": " + describe(err));
}

// MoveFileExW can report an open target as access denied, so that code is retried as well; a real
// permission problem therefore also surfaces only after the full wait.
bool in_use(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
}

// Windows refuses a rename over a file that another process holds open
// without delete sharing: an editor showing it, an indexer or a virus scanner
// reading it. They mostly let go within moments, so the rename is tried again
// for about a second before the save counts as failed.
void move_into_place(const std::wstring& temp, const std::filesystem::path& target) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(1000);
  auto pause = milliseconds(5);
  for (;;) {
    if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD err = GetLastError();
    if (!in_use(err)) fail(target, err);
    if (steady_clock::now() >= deadline)
      throw std::runtime_error("Cannot write " + utf8(target) + ": another program holds the file open (" +
                               describe(err) + ")");
    std::this_thread::sleep_for(pause);
    // The waits run 5, 10, 20, 40, then 50 ms: short at first for a brief hold, then capped so a
    // release is noticed soon.
    pause = std::min(pause * 2, milliseconds(50));
  }
}

class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  BOOL close() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h);
  }

 private:
  HANDLE h_;
};

// Deletes the temporary unless it was moved into place.
class TempGuard {
 public:
  explicit TempGuard(std::wstring path) : path_(std::move(path)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (!path_.empty()) DeleteFileW(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::wstring path_;
};

bool all_digits(std::wstring_view s) {
  return !s.empty() && s.find_first_not_of(L"0123456789") == std::wstring_view::npos;
}

// The process id in "<name>.<pid>.<counter>.tmp", the temporary's name in
// replace_file; 0 for any other name.
DWORD temporary_owner(std::wstring_view name) {
  // For "notes.txt.4312.7.tmp" the suffix goes first, then "7" is checked as the counter, then
  // "4312" is read as the pid; working from the right lets the file's own name contain dots.
  constexpr std::wstring_view suffix = L".tmp";
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return 0;
  name.remove_suffix(suffix.size());
  const size_t counter_dot = name.rfind(L'.');
  if (counter_dot == std::wstring_view::npos || !all_digits(name.substr(counter_dot + 1))) return 0;
  name = name.substr(0, counter_dot);
  const size_t pid_dot = name.rfind(L'.');
  if (pid_dot == std::wstring_view::npos || pid_dot == 0) return 0;
  const std::wstring_view digits = name.substr(pid_dot + 1);
  // Ten digits are enough for 4294967295, the largest DWORD, and the limit keeps the sum below
  // from overflowing.
  if (!all_digits(digits) || digits.size() > 10) return 0;
  unsigned long long pid = 0;
  for (wchar_t c : digits) pid = pid * 10 + static_cast<unsigned>(c - L'0');
  if (pid == 0 || pid > 0xFFFFFFFFull) return 0;
  return static_cast<DWORD>(pid);
}

// Only a pid that names no process at all counts as gone; a process we may
// not open is someone's live process.
bool process_gone(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  UniqueHandle owned(process);
  // A process that has ended keeps its id while someone holds a handle to it; its object is then
  // signalled, and the zero timeout tests that without waiting.
  return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view of_file) {
  const std::wstring prefix = of_file.empty() ? std::wstring() : win32::widen(of_file) + L".";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::wstring name = it->path().filename().native();
    if (!name.starts_with(prefix)) continue;
    const DWORD owner = temporary_owner(name);
    // Our own id is skipped because another thread may be inside replace_file with that temporary.
    if (owner == 0 || owner == GetCurrentProcessId()) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (process_gone(owner)) DeleteFileW(it->path().c_str());
  }
}

void replace_file(const std::filesystem::path& target, std::string_view bytes) {
  const std::wstring wide_target = target.wstring();
  DWORD attributes = GetFileAttributesW(wide_target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      throw std::runtime_error("Cannot write " + utf8(target) + ": it is a folder");
    // Refused here because the rename would report access denied, which move_into_place would take
    // for a file in use and retry.
    if (attributes & FILE_ATTRIBUTE_READONLY) fail(target, ERROR_ACCESS_DENIED);
  } else {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) fail(target, err);
  }

  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = target.parent_path().empty() ? L"." : target.parent_path();
  std::wstring temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp = (folder / (target.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                      std::to_wstring(counter++) + L".tmp"))
               .wstring();
    // CREATE_NEW never opens an existing file, so a leftover with the same pid and counter only
    // costs an attempt and the loop moves on to the next number.
    raw = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) fail(target, err);
    }
  }
  if (raw == INVALID_HANDLE_VALUE) fail(target, ERROR_FILE_EXISTS);
  UniqueHandle file(raw);
  TempGuard guard(temp);

  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // WriteFile takes a 32-bit length, so large content goes in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three writes.
    DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file.get(), p, chunk, &written, nullptr)) fail(target, GetLastError());
    if (written == 0) fail(target, ERROR_WRITE_FAULT);
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(file.get())) fail(target, GetLastError());
  // Must come before the rename: the handle was opened with no sharing, so the temporary can't be
  // moved while it is open.
  if (!file.close()) fail(target, GetLastError());
  move_into_place(temp, target);
  guard.release();
}

}  // namespace platform
