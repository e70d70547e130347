// The fake macOS tools through VESTRAL_TOOLS_DIR and the fake tun2socks alone on PATH, with a
// per-test directory for their rules and their log.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "cli/macos/session.hpp"
#include "support/fake_macos_tools.hpp"
#include "engine/logger.hpp"

namespace vestral::cli::macos::testing {

using Call = vestral::testing::FakeCall;

class FakeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vestral-macos-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fakes_ = vestral::testing::fakeToolsDir();
    ASSERT_FALSE(fakes_.empty());
    oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // The system tools are never looked up on PATH: only tun2socks is found there.
    tun2socksDir_ = dir_ / "tun2socks-bin";
    std::filesystem::create_directory(tun2socksDir_);
    std::filesystem::create_symlink(fakes_ / "tun2socks", tun2socksDir_ / "tun2socks");
    setenv("PATH", (tun2socksDir_.string() + ":" + oldPath_).c_str(), 1);
    setenv("VESTRAL_TOOLS_DIR", fakes_.c_str(), 1);
    cli::macos::resetSessionForTesting();
    setenv("FAKE_DIR", dir_.c_str(), 1);
    logPath_ = dir_ / "vestral.log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(logFd_, 0);
    cli::logger.setFd(logFd_);
    cli::logger.SetLevel(log::LevelInfo);
    engine::logger.setFd(logFd_);
  }

  void TearDown() override {
    vestral::testing::leaveNetNamespace(originalNetNs_);
    cli::logger.setFd(2);
    engine::logger.setFd(2);
    ::close(logFd_);
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("VESTRAL_TOOLS_DIR");
    cli::macos::resetSessionForTesting();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void rules(const nlohmann::json& r) { vestral::testing::writeFakeRules(dir_, r); }
  std::vector<Call> calls() const { return vestral::testing::readFakeCalls(dir_); }
  // The calls of one tool as command lines.
  std::vector<std::string> lines(std::string_view tool = "") const {
    return vestral::testing::fakeCallLines(dir_, tool);
  }

  // What the program logged, with the time stamps cut off: "[INF] vestral: exec: route ...".
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() > 9 ? line.substr(9) : line);
    return out;
  }
  std::string logText() const {
    std::ostringstream s;
    for (const auto& l : logLines()) s << l << "\n";
    return s.str();
  }

  // Moves the test into a network namespace of its own, so devices can come and go for real.
  bool enterNetNamespace() { return vestral::testing::enterNetNamespace(originalNetNs_); }

  std::filesystem::path dir_;
  std::filesystem::path fakes_;
  std::filesystem::path tun2socksDir_;
  std::string oldPath_;
  std::filesystem::path logPath_;
  int logFd_ = -1;
  int originalNetNs_ = -1;
};

}  // namespace vestral::cli::macos::testing
