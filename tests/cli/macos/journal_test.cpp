// The journal of network changes: its records and text, the undo order, the file (atomic, private,
// locked) and `vestral restore` replaying it against the fake tools.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "cli/macos/fake_tools.hpp"
#include "cli/macos/journal.hpp"
#include "cli/macos/session.hpp"

namespace vestral::cli::macos {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// One entry of every kind. The service name holds quotes and a tab to test escaping, one proxy is
// off, and the routes go both into and outside the tunnel.
const std::vector<JournalEntry> kEntries = {
    ProxyEntry{"USB \"LAN\"\t1", "10.0.0.5", "1081", true},
    ProxyEntry{"Wi-Fi", "", "0", false},
    Tun2SocksEntry{4242, "utun3"},
    RouteEntry{{"-host", "203.0.113.7", "192.168.1.1"}, false},
    RouteEntry{{"-net", "0.0.0.0/1", "10.0.85.2"}, true},
    RouteEntry{{"-inet6", "-net", "::/1", "-interface", "utun3"}, true},
    DnsEntry{"State:/Network/Service/Vestral/DNS"},
};

// Encoding and decoding must give back the owner PID and the entries unchanged, an empty list
// included. Each malformed text must fail with a message containing the given part, with entries
// counted from 1.
TEST(JournalText, RoundTripsAndRefusesWhatItDoesNotKnow) {
  const Journal journal{1234, kEntries};
  const std::string text = encodeJournal(journal);
  auto back = decodeJournal(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ownerPid, 1234);
  EXPECT_EQ(back->entries, kEntries);
  EXPECT_EQ(decodeJournal(encodeJournal({7, {}}))->entries.size(), 0u);

  struct Bad {
    const char* text;
    const char* error;
  };
  // An empty expected part matches any message, so for the empty text only the failure is checked.
  const Bad bad[] = {
      {"", ""},
      {"[]", "journal is not an object"},
      {R"({"pid": 1})", "journal has no list of entries"},
      {R"({"pid": 1, "entries": [{"kind": "firewall"}]})",
       "entry 1: unknown entry kind \"firewall\""},
      {R"({"pid": 1, "entries": [{"kind": "route", "spec": [], "intoTunnel": true}]})",
       "entry 1: route entry without arguments"},
      {R"({"pid": 1, "entries": [{"kind": "tun2socks", "pid": 0, "device": "utun1"}]})",
       "entry 1: tun2socks entry with pid 0"},
      {R"({"pid": 1, "entries": [{"kind": "proxy", "service": "A", "server": "", "port": ""}]})",
       "entry 1: missing \"enabled\""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = decodeJournal(b.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(b.error));
  }
}

// In this case the undo order removes routes into the tunnel first, then other routes, then the
// DNS entry, then stops tun2socks, and restores the proxies last in journal order. Service names
// are quoted, with quotes and tabs escaped.
TEST(JournalText, UndoOrderAndDescriptions) {
  std::vector<std::string> described;
  for (const JournalEntry& e : undoOrder(kEntries)) described.push_back(describeUndo(e));
  EXPECT_THAT(described, ElementsAre("route -net 0.0.0.0/1 10.0.85.2 removed",
                                     "route -inet6 -net ::/1 -interface utun3 removed",
                                     "route -host 203.0.113.7 192.168.1.1 removed",
                                     "DNS entry State:/Network/Service/Vestral/DNS removed",
                                     "tun2socks (PID 4242, utun3) stopped",
                                     "SOCKS proxy of \"USB \\\"LAN\\\"\\t1\": 10.0.0.5:1081, on",
                                     "SOCKS proxy of \"Wi-Fi\": off"));
}

// Reads the Enabled, Server and Port lines, whether lines end in \n or \r\n. Other lines, such as
// the authenticated-proxy one, do not affect the result. Output that reports an unknown service
// yields no entry.
TEST(JournalText, SocksProxyAsNetworksetupReportsIt) {
  auto on = parseSocksProxy("Wi-Fi",
                            "Enabled: Yes\nServer: proxy.lan\nPort: 1080\n"
                            "Authenticated Proxy Enabled: 0\n");
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (ProxyEntry{"Wi-Fi", "proxy.lan", "1080", true}));
  auto off = parseSocksProxy("Wi-Fi", "Enabled: No\r\nServer: \r\nPort: 0\r\n");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, (ProxyEntry{"Wi-Fi", "", "0", false}));
  EXPECT_FALSE(parseSocksProxy("Gone", "Gone is not a recognized network service.\n"));
}

class JournalFileTest : public testing::FakeToolsTest {
 protected:
  // Left uncreated, so the tests also cover a missing state folder.
  std::filesystem::path stateDir() const { return dir_ / "state"; }
};

TEST_F(JournalFileTest, WrittenWholePrivatelyAndLockedByOneRunAtATime) {
  JournalFile file(stateDir());
  ASSERT_TRUE(file.load());  // no folder, no file: an empty journal
  // lock() returns two layers: the outer result for whether locking could be attempted, the inner
  // bool for whether the lock was obtained.
  auto locked = file.lock();
  ASSERT_TRUE(locked && *locked);
  ASSERT_TRUE(file.save({99, kEntries}));
  EXPECT_EQ(file.load()->entries, kEntries);
  struct stat st {};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // nobody else may write it
  ASSERT_EQ(::stat(stateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  // No ".tmp" file may remain after a save that succeeded.
  EXPECT_FALSE(std::filesystem::exists(file.path().string() + ".tmp"));

  JournalFile other(stateDir());
  // A second JournalFile on the same folder can still attempt the lock, but gets false while
  // `file` holds it.
  auto second = other.lock();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // held by `file`

  ASSERT_TRUE(file.save({99, {}}));
  // Saving an empty list removes the journal file instead of writing one with no entries.
  EXPECT_FALSE(std::filesystem::exists(file.path()));

  // A journal cut off in the middle of its JSON fails to load, and the message names the file.
  std::ofstream(file.path()) << "{\"pid\": 1, \"entries\": [";
  auto damaged = file.load();
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().message(), HasSubstr("read journal " + file.path().string()));

  ::chmod(stateDir().c_str(), 0777);
  JournalFile loose(stateDir());
  // Locking tightens the folder's mode again, so it is no longer writable by group or others.
  EXPECT_TRUE(loose.lock());  // our own folder is tightened again
  ASSERT_EQ(::stat(stateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST_F(JournalFileTest, RestoreCommandPutsBackEachServiceAndASecondRunChangesNothing) {
  // restoreCommand finds the journal through VESTRAL_STATE_DIR.
  setenv("VESTRAL_STATE_DIR", stateDir().c_str(), 1);
  const auto journalPath = JournalFile(stateDir()).path();
  {
    JournalFile file(stateDir());
    ASSERT_TRUE(file.lock());
    // The lock is held only while this block runs. Once `file` is destroyed, the later
    // restoreCommand calls can take it.
    ASSERT_TRUE(file.save(
        {1,
         {ProxyEntry{"Wi-Fi", "10.0.0.5", "1081", true}, ProxyEntry{"LAN", "", "0", false},
          RouteEntry{{"-net", "0.0.0.0/1", "10.0.85.2"}, true}}}));
    // The run that wrote it is still alive (holds the lock): nothing is touched.
    EXPECT_EXIT(restoreCommand(), ::testing::ExitedWithCode(1), "still active");
  }

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(restoreCommand(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Restored:\n  • route -net 0.0.0.0/1 10.0.85.2 removed\n"
            "  • SOCKS proxy of \"Wi-Fi\": 10.0.0.5:1081, on\n  • SOCKS proxy of \"LAN\": off\n");
  // The tunnel route is removed first. A proxy that was on gets its server and port set back, then
  // its state turned on, while one that was off only has its state turned off.
  EXPECT_THAT(lines(), ElementsAre("route delete -net 0.0.0.0/1 10.0.85.2",
                                   "networksetup -setsocksfirewallproxy Wi-Fi 10.0.0.5 1081",
                                   "networksetup -setsocksfirewallproxystate Wi-Fi on",
                                   "networksetup -setsocksfirewallproxystate LAN off"));
  // A successful restore deletes the journal, so a second run finds nothing to do.
  EXPECT_FALSE(std::filesystem::exists(journalPath));

  // Removes log.jsonl from the per-test directory before the second run, whose tool calls are then
  // expected to be none.
  std::filesystem::remove(dir_ / "log.jsonl");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(restoreCommand(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Nothing to restore.\n");
  EXPECT_TRUE(lines().empty());
  unsetenv("VESTRAL_STATE_DIR");
}

}  // namespace
}  // namespace vestral::cli::macos
