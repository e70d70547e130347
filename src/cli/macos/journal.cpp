/*
 * Converts the journal of network changes to and from JSON text, orders entries for undoing,
 * describes them for reports, parses networksetup's SOCKS proxy output, and keeps the journal on
 * disk. encodeJournal writes each entry through writeEntry on its own line. decodeJournal reads
 * each entry back through readEntry, which rejects unknown kinds and missing or mistyped fields.
 * JournalFile::lock takes an exclusive lock file in the journal folder. load and save do not check
 * that lock themselves; they read and replace journal.json in the same folder.
 */
#include "cli/macos/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/macos/text.hpp"
#include "core/quote.hpp"
#include "core/sys_error.hpp"
#include "json/json.hpp"

namespace vestral::cli::macos {
namespace {

// Merges several lambdas into one visitor, so std::visit picks the overload that matches the
// variant's current alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out: clang 16 does not deduce aggregate template arguments by itself.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The "kind" string written here names the alternative, and readEntry looks for exactly these kind
// strings and keys.
void writeEntry(json::Writer& w, const JournalEntry& entry) {
  w.beginObject();
  std::visit(Overloaded{
                 [&](const ProxyEntry& e) {
                   w.key("kind");
                   w.string("proxy");
                   w.key("service");
                   w.string(e.service);
                   w.key("server");
                   w.string(e.server);
                   w.key("port");
                   w.string(e.port);
                   w.key("enabled");
                   w.boolean(e.enabled);
                 },
                 [&](const RouteEntry& e) {
                   w.key("kind");
                   w.string("route");
                   w.key("spec");
                   w.beginArray();
                   for (const auto& a : e.spec) w.string(a);
                   w.endArray();
                   w.key("intoTunnel");
                   w.boolean(e.intoTunnel);
                 },
                 [&](const DnsEntry& e) {
                   w.key("kind");
                   w.string("dns");
                   w.key("key");
                   w.string(e.key);
                 },
                 [&](const Tun2SocksEntry& e) {
                   w.key("kind");
                   w.string("tun2socks");
                   w.key("pid");
                   w.integer(e.pid);
                   w.key("device");
                   w.string(e.device);
                 },
             },
             entry);
  w.endObject();
}

// Linear search of an object's members; with duplicate keys the first one wins, and an absent key
// gives nullptr.
const json::Value* member(const json::Value& object, std::string_view key) {
  for (const json::Member& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A required member of the kind the reader expects.
template <typename Read, typename Out>
Status field(const json::Value& object, std::string_view key, Read read, Out& out) {
  const json::Value* v = member(object, key);
  if (v == nullptr) return unexpected(errorf("missing {}", quote(key)));
  return read(*v, key, out);
}

// Reads "kind" first, then every field of that kind, all of them required; members that no kind
// uses are ignored.
Result<JournalEntry> readEntry(const json::Value& v) {
  if (v.kind != json::Kind::kObject) return unexpected(json::typeError(v, "entry", "object"));
  std::string kind;
  if (auto s = field(v, "kind", json::readString, kind); !s) return unexpected(s.error());
  if (kind == "proxy") {
    ProxyEntry e;
    // The braced list evaluates every read left to right before the loop starts, and the loop then
    // returns the first failure in that order.
    for (auto s : {field(v, "service", json::readString, e.service),
                   field(v, "server", json::readString, e.server),
                   field(v, "port", json::readString, e.port),
                   field(v, "enabled", json::readBool, e.enabled)}) {
      if (!s) return unexpected(s.error());
    }
    // After the type checks, each kind rejects one empty or impossible value: no service, no route
    // arguments, no key, or a pid of zero or below.
    if (e.service.empty()) return unexpected(Error("proxy entry without a service"));
    return e;
  }
  if (kind == "route") {
    RouteEntry e;
    for (auto s : {field(v, "spec", json::readStringArray, e.spec),
                   field(v, "intoTunnel", json::readBool, e.intoTunnel)}) {
      if (!s) return unexpected(s.error());
    }
    if (e.spec.empty()) return unexpected(Error("route entry without arguments"));
    return e;
  }
  if (kind == "dns") {
    DnsEntry e;
    if (auto s = field(v, "key", json::readString, e.key); !s) return unexpected(s.error());
    if (e.key.empty()) return unexpected(Error("dns entry without a key"));
    return e;
  }
  if (kind == "tun2socks") {
    Tun2SocksEntry e;
    for (auto s : {field(v, "pid", json::readInt64, e.pid),
                   field(v, "device", json::readString, e.device)}) {
      if (!s) return unexpected(s.error());
    }
    if (e.pid <= 0) return unexpected(errorf("tun2socks entry with pid {}", e.pid));
    return e;
  }
  return unexpected(errorf("unknown entry kind {}", quote(kind)));
}

// Rank in undo order: routes into the tunnel 0, other routes 1, DNS 2, tun2socks 3, proxies 4.
// undoOrder walks exactly these ranks.
int undoRank(const JournalEntry& e) {
  if (const auto* r = std::get_if<RouteEntry>(&e)) return r->intoTunnel ? 0 : 1;
  if (std::holds_alternative<DnsEntry>(e)) return 2;
  if (std::holds_alternative<Tun2SocksEntry>(e)) return 3;
  return 4;
}

bool isRoot() {
  return ::geteuid() == 0;
}

}  // namespace

// Built by hand around each entry's Writer text so every entry sits on its own line. For pid 42
// the text starts {"pid": 42, "entries": [ and each entry follows a newline and two spaces. With
// no entries the result is {"pid": 42, "entries": [ then a newline, ]} and a newline.
std::string encodeJournal(const Journal& journal) {
  std::string out = fmt::format("{{\"pid\": {}, \"entries\": [", journal.ownerPid);
  for (std::size_t i = 0; i < journal.entries.size(); ++i) {
    json::Writer w;
    writeEntry(w, journal.entries[i]);
    out += i == 0 ? "\n  " : ",\n  ";
    out += w.text();
  }
  out += "\n]}\n";
  return out;
}

// A bad item stops decoding, and its error is wrapped with its 1-based position: the third item
// gives "entry 3".
Result<Journal> decodeJournal(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return unexpected(root.error());
  if (root->kind != json::Kind::kObject) return unexpected(Error("journal is not an object"));
  Journal journal;
  // The pid is required even when the list of entries is empty.
  if (auto s = field(*root, "pid", json::readInt64, journal.ownerPid); !s) {
    return unexpected(s.error());
  }
  const json::Value* entries = member(*root, "entries");
  if (entries == nullptr || entries->kind != json::Kind::kArray) {
    return unexpected(Error("journal has no list of entries"));
  }
  for (std::size_t i = 0; i < entries->items.size(); ++i) {
    auto e = readEntry(entries->items[i]);
    if (!e) return unexpected(wrapf(e.error(), "entry {}", i + 1));
    journal.entries.push_back(std::move(*e));
  }
  return journal;
}

// A stable grouping: one pass over the entries per rank, so entries of the same rank keep their
// recorded order. For [proxy, tunnel route, dns, bypass route] the result is [tunnel route, bypass
// route, dns, proxy].
std::vector<JournalEntry> undoOrder(const std::vector<JournalEntry>& entries) {
  std::vector<JournalEntry> out;
  for (int rank = 0; rank <= 4; ++rank) {
    for (const JournalEntry& e : entries) {
      if (undoRank(e) == rank) out.push_back(e);
    }
  }
  return out;
}

std::string describeUndo(const JournalEntry& entry) {
  return std::visit(
      Overloaded{
          [](const ProxyEntry& e) {
            // With no server recorded, the address is left out and only the service and on/off are
            // reported.
            if (e.server.empty()) {
              return fmt::format("SOCKS proxy of {}: {}", quote(e.service),
                                 e.enabled ? "on" : "off");
            }
            return fmt::format("SOCKS proxy of {}: {}:{}, {}", quote(e.service), e.server, e.port,
                               e.enabled ? "on" : "off");
          },
          [](const RouteEntry& e) {
            return fmt::format("route {} removed", fmt::join(e.spec, " "));
          },
          [](const DnsEntry& e) { return fmt::format("DNS entry {} removed", e.key); },
          [](const Tun2SocksEntry& e) {
            return fmt::format("tun2socks (PID {}, {}) stopped", e.pid, e.device);
          },
      },
      entry);
}

// Splits each line at its first colon, so a value that contains colons stays whole, and skips
// lines without a colon. Only "Yes" counts as enabled; Server and Port stay empty when their lines
// are absent.
std::optional<ProxyEntry> parseSocksProxy(std::string_view service, std::string_view output) {
  ProxyEntry e;
  e.service = std::string(service);
  bool sawEnabled = false;
  for (std::string_view line : splitLines(output)) {
    line = trimSpace(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trimSpace(line.substr(0, colon));
    const std::string_view value = trimSpace(line.substr(colon + 1));
    if (key == "Enabled") {
      sawEnabled = true;
      e.enabled = value == "Yes";
    } else if (key == "Server") {
      e.server = std::string(value);
    } else if (key == "Port") {
      e.port = std::string(value);
    }
  }
  if (!sawEnabled) return std::nullopt;
  return e;
}

std::filesystem::path JournalFile::systemDir() {
#ifdef __APPLE__
  return "/var/db/vestral";
#else
  return "/var/lib/vestral";
#endif
}

// An empty VESTRAL_STATE_DIR counts as unset. A non-root run without HOME gets the relative path
// .vestral.
std::filesystem::path JournalFile::defaultDir() {
  if (const char* dir = std::getenv("VESTRAL_STATE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (isRoot()) return systemDir();
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".vestral";
}

// Closing the descriptor releases the flock, so the lock lasts exactly as long as this object
// holds it.
JournalFile::~JournalFile() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

// Once the lock is held, further calls return true at once. lstat does not follow links, so a
// symlink in the folder's place fails as "not a folder". A folder owned by another user is
// refused, and one writable by group or others is chmodded to `mode` or refused.
Result<bool> JournalFile::lock() {
  if (lockFd_ >= 0) return true;
  const mode_t mode = isRoot() ? 0755 : 0700;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return unexpected(errorf("create {}: {}", dir_.string(), ec.message()));
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0) return unexpected(pathError("stat", dir_.string(), errno));
  if (!S_ISDIR(st.st_mode)) return unexpected(errorf("{} is not a folder", dir_.string()));
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Someone else could swap the journal for one that makes us delete their choice of routes.
    if (st.st_uid != ::geteuid()) {
      return unexpected(errorf("{} belongs to another user", dir_.string()));
    }
    if (::chmod(dir_.c_str(), mode) != 0) {
      return unexpected(errorf("{} is writable by others", dir_.string()));
    }
  }
  const std::string lockPath = (dir_ / "journal.lock").string();
  // O_NOFOLLOW refuses a symlink planted as the lock file. Only the file's lock is used, never its
  // contents.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(pathError("open", lockPath, errno));
  // LOCK_NB makes a held lock fail at once: EWOULDBLOCK becomes a plain false, and any other error
  // becomes a failure.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return unexpected(pathError("lock", lockPath, err));
  }
  lockFd_ = fd;
  return true;
}

// Reads the whole file in 4096-byte pieces, retrying reads that a signal interrupted. A missing
// file gives an empty journal with ownerPid 0.
Result<Journal> JournalFile::load() const {
  const std::string p = path().string();
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Journal{};
    return unexpected(pathError("open", p, errno));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto journal = decodeJournal(text);
  if (!journal) return unexpected(wrapf(journal.error(), "read journal {}", p));
  return journal;
}

Status JournalFile::save(const Journal& journal) const {
  const std::string p = path().string();
  if (journal.entries.empty()) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return unexpected(pathError("remove", p, errno));
  } else {
    const std::string tmp = p + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          isRoot() ? 0644 : 0600);
    if (fd < 0) return unexpected(pathError("create", tmp, errno));
    const std::string text = encodeJournal(journal);
    std::string_view rest = text;
    // Short writes resume where they stopped and EINTR retries; a failed write returns with the
    // temporary file left in place.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = errno;
        ::close(fd);
        return unexpected(pathError("write", tmp, err));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return unexpected(pathError("sync", tmp, err));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), p.c_str()) != 0) return unexpected(pathError("rename", tmp, errno));
  }
  // Syncing the folder makes the rename or unlink itself durable. It runs on both paths, and a
  // failure to open or sync the folder is ignored.
  const int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace vestral::cli::macos
