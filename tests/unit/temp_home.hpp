// A private HOME for one test: a fresh temporary directory, restored and removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

// Points the process-wide HOME at a new directory while the object lives; the config helpers work
// below that directory. Nested objects must end in reverse order to bring the first value back.
class TempHome {
 public:
  TempHome() {
    // Copied because the setenv below may invalidate the pointer; an unset HOME leaves old_ empty,
    // so the destructor unsets it again.
    if (const char* old = std::getenv("HOME")) old_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "doravik-home-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) setenv("HOME", old_->c_str(), 1);
    else unsetenv("HOME");
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_file() const { return dir_ / ".vandu" / "desktop.json"; }

  void write_config(const std::string& bytes) const {
    std::filesystem::create_directories(config_file().parent_path());
    std::ofstream(config_file(), std::ios::binary) << bytes;
  }
  // The file's bytes, or nothing when it does not exist.
  std::optional<std::string> read_config() const {
    std::ifstream in(config_file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // An empty file yields an empty string, distinct from the nullopt of a missing one.
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::optional<std::string> old_;
  std::filesystem::path dir_;
};
