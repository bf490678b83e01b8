// WriteFileAtomically: how the job's own files (the report, the metrics and
// the catch-up state) are written, so that a reader or a crash never sees
// half a file.
//
// A regular file (or a path that does not exist yet) is replaced: the text
// goes to a temporary file in the same directory, is synced, and is renamed
// over the path; the directory is then synced, so that the new file is still
// there after a power loss. The new file keeps the mode of the one it
// replaces, or gets NEW_FILE_MODE (whatever the umask). A symbolic link to a
// regular file replaces its target and keeps the link. Any other existing
// path (a device such as /dev/null, a FIFO, /dev/stdout on a pipe) is not a
// file the job owns: it is written in place and never replaced.
//
// Thread contract: none; safe from any thread for distinct paths.
#pragma once

#include <sys/types.h>

#include <string>

#include "toolbelt/result.h"

namespace toolbelt {

inline constexpr mode_t NEW_FILE_MODE = 0644;

Status WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace toolbelt
