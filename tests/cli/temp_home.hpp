// A temporary directory that stands in for HOME, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vestral::testing {

// A throwaway home directory, removed with everything in it on destruction. Copying is deleted
// because each copy's destructor would remove the same directory.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vestral-home-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl's buffer in place. If it fails, path_ stays empty.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string configPath() const { return path_ + "/.vestral/config.json"; }
  std::string readConfig() const {
    std::ifstream in(configPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void writeConfig(const std::string& text) const {
    // Parent directories are made first because ofstream does not create them; an existing file is
    // truncated.
    std::filesystem::create_directories(path_ + "/.vestral");
    std::ofstream(configPath()) << text;
  }

 private:
  std::string path_;
};

}  // namespace vestral::testing
