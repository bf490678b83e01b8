// Whether a file or a directory is the job's own: nobody but root and the
// user the process runs as can change it. This is the rule sshd's
// StrictModes applies to a user's files: a directory the job writes in (or
// keeps its lock in), and every directory above it, must belong to root or
// that user and be writable by nobody else, so that no other user can put
// a file of theirs in its place. A directory above it may be writable by
// all when it is sticky (/tmp, /run/lock): there, nobody can rename or
// remove another's entries.
//
// Thread contract: none of its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace toolbelt {

// TrustedOwner: root, or the user the process runs as.
bool TrustedOwner(uid_t uid);

// TrustedFile: a file of a trusted owner that no one else can write.
bool TrustedFile(const struct stat& st);

// DirectoryFault says why the directory open at dirFd, which path names
// (as the caller gave it), or one above it, can be changed by a user other
// than root and the process's: empty when none can. With stickyOk the
// directory itself may be a sticky one that all can write, as for a file
// that is only read: nobody else can replace a file of root's there.
std::string DirectoryFault(int dirFd, const std::string& path, bool stickyOk = false);

// OwnerAndMode: "(owner uid U, mode 0MMM)", for the lines that refuse.
std::string OwnerAndMode(const struct stat& st);

}  // namespace toolbelt
