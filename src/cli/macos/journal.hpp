// The journal of changes to the machine's network settings. Each change is written down, with the
// value it replaces, before it is made, and struck out once it has been undone, so that whatever
// ends the process (a signal, a crash, kill -9, a power cut) the next `vestral restore` or
// `vestral connect` can put the machine back. A pure core (records, their text, undo order and
// descriptions) with a thin file layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace vestral::cli::macos {

// A service's SOCKS proxy as `networksetup -getsocksfirewallproxy` reported it before we set ours.
struct ProxyEntry {
  std::string service;
  std::string server;  // empty when none was set
  std::string port;
  bool enabled = false;
  bool operator==(const ProxyEntry&) const = default;
};

// A route we added: the arguments after "route add" (and after "route delete" to undo it).
struct RouteEntry {
  std::vector<std::string> spec;
  bool intoTunnel = false;  // removed before the bypass routes, so nothing leaks meanwhile
  bool operator==(const RouteEntry&) const = default;
};

// A dynamic-store key we published with scutil.
struct DnsEntry {
  std::string key;
  bool operator==(const DnsEntry&) const = default;
};

// The tun2socks we started and the device it serves.
struct Tun2SocksEntry {
  std::int64_t pid = 0;
  std::string device;
  bool operator==(const Tun2SocksEntry&) const = default;
};

using JournalEntry = std::variant<ProxyEntry, RouteEntry, DnsEntry, Tun2SocksEntry>;

struct Journal {
  std::int64_t ownerPid = 0;          // the run that wrote it
  std::vector<JournalEntry> entries;  // in the order the changes were made
};

// JSON text of the journal, one entry per line; decoding refuses anything it does not know, so a
// damaged journal is reported instead of half replayed.
std::string encodeJournal(const Journal& journal);
Result<Journal> decodeJournal(std::string_view text);

// The order in which changes are undone: routes into the tunnel, then the other routes (each group
// in the order added, while the device still exists), DNS entries, tun2socks, then the proxies.
std::vector<JournalEntry> undoOrder(const std::vector<JournalEntry>& entries);

// What undoing an entry put back, for reports: "SOCKS proxy of \"Wi-Fi\": 10.0.0.5:1080, on".
std::string describeUndo(const JournalEntry& entry);

// The SOCKS proxy of `service` from the output of `networksetup -getsocksfirewallproxy`; nothing
// when the "Enabled:" line is missing (the output is then not what we expect).
std::optional<ProxyEntry> parseSocksProxy(std::string_view service, std::string_view output);

// The journal on disk: "journal.json" in a folder of its own, written whole to a temporary file,
// synced and renamed over the old one (then the folder synced), removed when empty. A lock file
// beside it is held by the run that makes changes, so a second run never undoes a live run's work.
class JournalFile {
 public:
  // Root: /var/db/vestral (macOS) or /var/lib/vestral; others: $HOME/.vestral. VESTRAL_STATE_DIR
  // replaces either (a test hook).
  static std::filesystem::path defaultDir();
  // The folder a root run uses, which a user run looks at to point to `sudo vestral restore`.
  static std::filesystem::path systemDir();

  explicit JournalFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  ~JournalFile();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path() const { return dir_ / "journal.json"; }

  // Creates the folder (root: 0755, others: 0700) and takes the lock without waiting. False when
  // another process holds it. A folder that others may write to is refused.
  Result<bool> lock();
  // The journal; an empty one when there is no file.
  Result<Journal> load() const;
  Status save(const Journal& journal) const;

 private:
  std::filesystem::path dir_;
  int lockFd_ = -1;
};

}  // namespace vestral::cli::macos
