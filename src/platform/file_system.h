#pragma once
// File operations whose safe form differs per OS.

#include <filesystem>
#include <string_view>

namespace platform {

// The line end of this OS's text files ("\r\n" on Windows, "\n" elsewhere).
extern const char* const kLineEnd;

// Replaces `target` with `bytes` so that readers see either the former file
// whole or the new one whole: the bytes go to a new file beside it, are
// flushed, and that file is renamed over `target`. A target the user marked
// read-only is refused. Throws std::runtime_error with the path and the reason;
// on failure the former file is untouched and no temporary is left behind.
void replace_file(const std::filesystem::path& target, std::string_view bytes);

// Deletes the temporaries that replace_file left in `folder` when its process
// was killed part-way through a save. Only files named the way replace_file
// names them are considered, and only those whose process is gone: a live
// process, whoever it is now, keeps its file. With `of_file`, only the
// temporaries of that one file go: a folder shared with other programs keeps
// theirs. Never throws; a file that can't be deleted stays.
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view of_file = {});

}  // namespace platform
