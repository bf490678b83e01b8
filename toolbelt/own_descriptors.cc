#include "toolbelt/own_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace toolbelt {
namespace {

// Written once before other threads start, read-only after.
std::vector<int>* startDescriptors = nullptr;

std::optional<int> namedOwn(std::string_view path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
        std::string_view("/proc/thread-self/fd/"), std::string_view(self)}) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    std::string_view number = path.substr(prefix.size());
    if (number.empty() || number.size() > 9) return std::nullopt;
    int fd = 0;
    for (char c : number) {
      if (c < '0' || c > '9') return std::nullopt;
      fd = fd * 10 + (c - '0');
    }
    return fd;
  }
  return std::nullopt;
}

}  // namespace

void NoteStartDescriptors() {
  auto* open = new std::vector<int>();  // kept until the process ends
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != own) open->push_back(fd);
    }
    ::closedir(d);
  } else {
    // No /proc: ask each descriptor a caller could have handed over.
    for (int fd = 0; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) open->push_back(fd);
    }
  }
  std::sort(open->begin(), open->end());
  startDescriptors = open;
}

bool OpenAtStart(int fd) {
  if (!startDescriptors) return true;
  return std::binary_search(startDescriptors->begin(), startDescriptors->end(), fd);
}

std::optional<int> OwnDescriptorNamed(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  // POSIX leaves a leading "//" to the system; Linux reads it as "/".
  while (normal.size() > 1 && normal[1] == '/') normal.erase(0, 1);
  return namedOwn(normal);
}

}  // namespace toolbelt
