/*
 * Writes, masks and inspects the client configuration file, and reads prompt answers.
 * writeConfigFile creates missing directories with makeDirs, then hands the indented JSON to
 * replaceFile with mode 0600. saveConfig reports a write error through fail and prints the saved
 * config through maskedConfigJson, while saveConfigSilent discards any error. stars and trimSpace
 * serve masking and prompt answers.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/safe_file.hpp"

namespace vestral::cli {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, std::strerror(err));
}

// Creates `dir` and its missing parents with mode 0700.
Status makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // Something in the way that is not a directory fails as ENOTDIR.
    return unexpected(sysError("mkdir", dir.string(), ENOTDIR));
  }
  // Parents come first; comparing the parent with the path itself stops the recursion at the root,
  // whose parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = makeDirs(dir.parent_path()); !s) return s;
  }
  // EEXIST is accepted, for a directory made between the stat above and this call. Directories
  // that already existed keep their mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(sysError("mkdir", dir.string(), errno));
  }
  return {};
}

// Same number of characters, all asterisks.
std::string stars(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) {
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é", which is two
    // bytes, gives one star.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return std::string(count, '*');
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string prompt(std::istream& in, std::string_view label, std::string_view defaultVal) {
  if (defaultVal.empty()) {
    fmt::print("{}: ", label);
  } else {
    fmt::print("{} [{}]: ", label, defaultVal);
  }
  std::fflush(stdout);
  std::string line;
  if (!std::getline(in, line)) return std::string(defaultVal);
  const std::string_view answer = trimSpace(line);
  if (answer.empty()) return std::string(defaultVal);
  return std::string(answer);
}

std::string maskedConfigJson(const config::ClientConfig& cfg) {
  config::ClientConfig shown = cfg;
  shown.UUID = stars(cfg.UUID);
  if (const auto slash = cfg.Subscription.rfind('/'); slash != std::string::npos) {
    shown.Subscription = cfg.Subscription.substr(0, slash + 1) +
                         stars(std::string_view(cfg.Subscription).substr(slash + 1));
  }
  return config::encodeClientConfig(shown, config::Layout::kIndented);
}

Status writeConfigFile(const config::ClientConfig& cfg, const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (auto s = makeDirs(dir); !s) {
    return unexpected(errorf("failed to create directory {}: {}", dir.string(), s.error()));
  }
  const std::string text = config::encodeClientConfig(cfg, config::Layout::kIndented);
  if (auto st = replaceFile(path, text, 0600); !st) {
    return unexpected(errorf("failed to write config: {}", st.error()));
  }
  return {};
}

bool configFileMissing(const std::string& path) {
  struct stat st {};
  // Any other stat failure, such as a denied permission, means the file may exist, so the answer
  // is false.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void saveConfig(const config::ClientConfig& cfg) {
  const std::string path = defaultConfigPath();
  if (auto st = writeConfigFile(cfg, path); !st) fail("{}\n", st.error());
  fmt::print("\nConfig saved to: {}\n\n{}\n\nRun: vestral connect\n", path, maskedConfigJson(cfg));
  std::fflush(stdout);
}

void saveConfigSilent(const config::ClientConfig& cfg, const std::string& path) {
  (void)writeConfigFile(cfg, path);
}

}  // namespace vestral::cli
