// A directory of a test's own under the temporary directory, made empty at
// the start and removed however the test ends (a failed assertion returns
// early). Declare it before anything that writes there, such as a server
// started on it, so that it goes after them.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace escheck::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / name) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_, ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string String() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace escheck::testing
