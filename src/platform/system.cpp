/*
 * Answers small operating-system queries, each on its own, with no shared state beyond a test
 * override of the user id and, on macOS, the working directory captured when the program loads.
 * lookPath walks the PATH entries and tests each candidate with the same executable-file check
 * used for names that contain a slash. executablePath asks the platform (the dyld call on macOS,
 * the /proc/self/exe link elsewhere) and turns its answer into a string. The platform names are
 * fixed when the code is built.
 */
#include "platform/system.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "core/sys_error.hpp"

namespace vestral::platform {
namespace {

// A match must be a regular file that access() says may be executed; stat follows symbolic links,
// so a link to such a file counts.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Minus one means no override; a long long holds every unsigned value as well as that sentinel.
std::atomic<long long> gUidOverride{-1};

#ifdef __APPLE__
// The directory the process started in, for a relative executable path.
const std::string gStartDir = [] {
  // Taken during static initialisation, before main can change directory; the error_code keeps a
  // failure from throwing at load time and leaves the string empty.
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}();
#endif

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  const std::string n(name);
  // A name with a slash is checked as it stands, relative to the current directory, and PATH is
  // not searched.
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return unexpected(errorf("exec: \"{}\": no such executable file", n));
  }
  // An unset PATH is treated as empty, which gives a single empty entry and so a search of "."
  // alone.
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "";
  std::size_t start = 0;
  // The `<=` visits the empty entry after a trailing colon: "/bin:" tries /bin and then ".", as
  // does any leading or doubled colon.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = end > start ? path.substr(start, end - start) : ".";
    const std::string candidate = fmt::format("{}/{}", dir, n);
    // An empty name never matches, but the loop still walks every entry and ends with the
    // not-found error.
    if (!n.empty() && isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return unexpected(errorf("exec: \"{}\": executable file not found in $PATH", n));
}

Result<std::vector<std::string>> interfaceNames() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return unexpected(errorf("getifaddrs: {}", errnoText(errno)));
  std::vector<std::string> names;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string name = a->ifa_name;
    // getifaddrs lists an interface once per address, so the linear search keeps only its first
    // appearance, in list order.
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  ::freeifaddrs(list);
  return names;
}

unsigned realUserId() {
  const long long forced = gUidOverride.load();
  return forced >= 0 ? static_cast<unsigned>(forced) : static_cast<unsigned>(::getuid());
}

void setRealUserIdForTesting(std::optional<unsigned> uid) {
  gUidOverride.store(uid ? static_cast<long long>(*uid) : -1);
}

Result<std::string> executablePath() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  // The first call, with a size of zero, only reports the buffer size needed.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return unexpected(Error("executable path: buffer too small"));
  }
  // The buffer may be longer than the path, so the string is cut at the first NUL.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  std::filesystem::path p(buf);
  if (p.is_relative()) p = std::filesystem::path(gStartDir) / p;
  return p.lexically_normal().string();
#else
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return unexpected(pathError("readlink", "/proc/self/exe", errno));
  // readlink neither terminates the text nor reports the full length, so a reply that fills the
  // whole buffer may be cut short and is refused.
  if (static_cast<std::size_t>(n) == sizeof buf) {
    return unexpected(Error("readlink /proc/self/exe: path too long"));
  }
  return std::string(buf, static_cast<std::size_t>(n));
#endif
}

bool isTerminal(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string_view osName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace vestral::platform
