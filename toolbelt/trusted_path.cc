/*
 * Decides whether a file, or a directory and every directory above it, can be changed by anyone
 * but root and the effective user. TrustedOwner and TrustedFile judge one stat result.
 * DirectoryFault starts from a copy of the caller's descriptor and climbs through ".." until a
 * directory is its own parent, checking owner and write bits at each step. A lexically derived
 * name follows the climb only to word the messages, which OwnerAndMode completes.
 */
#include "toolbelt/trusted_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "toolbelt/fd.h"

namespace toolbelt {

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool TrustedFile(const struct stat& st) {
  return TrustedOwner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string OwnerAndMode(const struct stat& st) {
  char text[64];
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type, so a sticky directory all can write prints as "mode 1777".
  std::snprintf(text, sizeof(text), "(owner uid %u, mode %04o)", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

std::string DirectoryFault(int dirFd, const std::string& path, bool stickyOk) {
  // The names shown are the path's own, made absolute and walked up
  // lexically; the checks are of the directories themselves, walked up
  // through "..", so that a link on the way cannot show one and check
  // another.
  std::filesystem::path shown = std::filesystem::path(path).lexically_normal();
  if (shown.is_relative()) {
    std::error_code ec;
    shown = (std::filesystem::current_path(ec) / shown).lexically_normal();
  }
  // A duplicate, so that moving each parent into at never replaces or closes the caller's
  // descriptor.
  Fd at(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!at.Valid()) return "cannot look at the directory " + path + ": " + std::strerror(errno);
  bool first = true;
  while (true) {
    struct stat st {};
    if (::fstat(at.Get(), &st) != 0) {
      return "cannot look at the directory " + shown.string() + ": " + std::strerror(errno);
    }
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    // Example: root's /tmp at mode 1777 passes as a directory above, but as the first directory it
    // passes only with stickyOk.
    if (!TrustedOwner(st.st_uid) || (othersWrite && (!sticky || (first && !stickyOk)))) {
      return "the directory " + shown.string() + " can be changed by another user " +
             OwnerAndMode(st);
    }
    Fd up(::openat(at.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.Valid()) {
      return "cannot look at the directory above " + shown.string() + ": " + std::strerror(errno);
    }
    struct stat above {};
    if (::fstat(up.Get(), &above) != 0) {
      return "cannot look at the directory above " + shown.string() + ": " + std::strerror(errno);
    }
    // Only at the filesystem root does ".." lead to the same device and inode.
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return "";  // the root
    at = std::move(up);
    shown = shown.has_parent_path() ? shown.parent_path() : shown;
    first = false;
  }
}

}  // namespace toolbelt
