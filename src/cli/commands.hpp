// Setup, subscriptions and the configuration writers: the parts of the commands that other
// commands (connect, routes) and the tests call directly.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"

namespace vestral::cli {

// One question on standard output, one line of `in` as the answer (trimmed); an empty answer or
// the end of input gives `defaultVal`.
std::string prompt(std::istream& in, std::string_view label, std::string_view defaultVal);

void cmdSetupURI(const std::string& rawURI);
void cmdSetupInteractive(std::istream& in);
void cmdSetupSub(const std::string& rawURI, std::istream& in);

// saveConfig writes defaultConfigPath(), saveConfigSilent the path it is given (the file connect
// read): directory 0700, two-space JSON, replaced in one rename so that a
// reader never sees half a file. A new file gets mode 0600; an existing one keeps its owner, group
// and mode, and a symbolic link is written through to its target.
void saveConfig(const config::ClientConfig& cfg);
void saveConfigSilent(const config::ClientConfig& cfg, const std::string& path);

// The steps both writers share; the error is the message saveConfig prints.
Status writeConfigFile(const config::ClientConfig& cfg, const std::string& path);

// True only when nothing is there at all: a file that exists but cannot be read or parsed is the
// user's, and no setup hint may suggest overwriting it.
bool configFileMissing(const std::string& path);

// The indented JSON of `cfg` with the user's UUID hidden: every character of `uuid` and of the
// identifier that ends `subscription` shown as "*".
std::string maskedConfigJson(const config::ClientConfig& cfg);

}  // namespace vestral::cli
