/*
 * Tests the client configuration codec and its file loader. decodeClientConfig turns JSON text
 * into a ClientConfig, or into an error whose message names the problem with a 1-based line and
 * column. encodeClientConfig writes a record back as compact or indented JSON. LoadClientConfig
 * reads a file, decodes it and fills defaults for missing members. Table tests pin the reading
 * rules, the exact error texts, the output layout and escaping. The file tests use a fixture that
 * gives each test a fresh temporary directory and deletes it afterwards, and they check that a
 * loaded file written back and reloaded gives the same record and the same text.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

namespace vestral::config {

// gtest finds this overload by argument-dependent lookup because it sits in ClientConfig's
// namespace, so a failing comparison prints the record as one line of compact JSON instead of raw
// object bytes.
void PrintTo(const ClientConfig& c, std::ostream* os) {
  *os << encodeClientConfig(c, Layout::kCompact);
}

namespace {

namespace fs = std::filesystem;

// A private directory for files the loader reads.
class ConfigFiles : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X's in place and creates the directory, so the template must be a
  // writable char array, not a literal. Because ASSERT_NE sits inside SetUp, a failure there ends
  // the test before its body runs.
  void SetUp() override {
    char tmpl[] = "/tmp/vestral-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file is written in binary mode so that bytes such as a byte order mark or a CR reach the
  // disk unchanged. The temporary ofstream is flushed and closed at the end of its statement,
  // before the path is handed back for LoadClientConfig.
  std::string write(const std::string& name, std::string_view content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  // Holds the directory made in SetUp; every file from write lands here and is removed with it in
  // TearDown.
  fs::path dir_;
};

// Decoding fills no defaults, so "{}" must give a value-initialised ClientConfig, unlike
// LoadClientConfig in LoaderDefaults.
TEST(DecodeClientConfig, ReadingRules) {
  struct Case {
    const char* name;
    std::string json;
    ClientConfig want;
  };
  // Five hundred nested empty arrays form a deep but valid value; it is placed under an unknown
  // key, so the decoder must still parse a skipped value of any depth.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  // Key matching ignores letter case, including Unicode folding. A later duplicate replaces the
  // earlier value whole, so the second "tls" object keeps only keyFile and drops certFile. Null
  // resets a member to the value a default-constructed record holds. A null inside splitTunnel
  // becomes an empty string. A top-level "uri" does not set outbound.uri. An integer of -0 reads
  // as plain 0.
  const Case cases[] = {
      {"empty object gets no defaults", "{}", {}},
      {"white space around the object", " \r\n\t{ }\n\n", {}},
      {"keys in any letter case",
       R"({"SERVER":"s","ServerName":"n","uUID":"u","LocalAddr":"l","FINGERPRINT":"f","TLS":{"CERTFILE":"c","Insecure":true}})",
       {.Server = "s",
        .ServerName = "n",
        .UUID = "u",
        .TLS = TLSConf{.CertFile = "c", .Insecure = true},
        .LocalAddr = "l",
        .Fingerprint = "f"}},
      {"long s and Kelvin sign fold to s and k",
       R"({"\u017ferver":"s","tls":{"\u212AeyFile":"k"}})",
       {.Server = "s", .TLS = TLSConf{.KeyFile = "k"}}},
      {"later duplicate wins, also across letter case",
       R"({"server":"a","Server":"b","streams":1,"streams":2,"tls":{"certFile":"c"},"tls":{"keyFile":"k"}})",
       {.Server = "b", .TLS = TLSConf{.KeyFile = "k"}, .Streams = 2}},
      {"null is the empty value",
       R"({"server":null,"tls":null,"outbound":null,"h2PoolSize":null,"h2Dedicated":null,"splitTunnel":null,"streams":null})",
       {}},
      {"a later null empties an earlier value",
       R"({"server":"a","server":null,"h2Dedicated":true,"h2Dedicated":null,"tls":{},"tls":null})",
       {}},
      {"null inside nested members and lists",
       R"({"tls":{"certFile":null,"insecure":null},"outbound":{"uri":null},"splitTunnel":["10.0.0.0/8",null]})",
       {.TLS = TLSConf{}, .Outbound = Outbound{}, .SplitTunnel = {"10.0.0.0/8", ""}}},
      {"unknown keys of any shape are ignored",
       R"({"x":1e999,"y":{"z":[true,null,-0.5E-7,"s"]},"w":)" + deep +
           R"(,"uri":"top-level uri is not outbound"})",
       {}},
      {"64-bit integer limits and negative zero",
       R"({"h2PoolSize":-9223372036854775808,"streams":9223372036854775807})",
       {.H2PoolSize = INT64_MIN, .Streams = INT64_MAX}},
      {"negative zero and negative pool size",
       R"({"h2PoolSize":-1,"streams":-0,"h2Dedicated":false})",
       {.H2PoolSize = -1, .H2Dedicated = false}},
      {"every member",
       R"({"server":"h:443","serverName":"h","uuid":"u","tls":{"certFile":"c","keyFile":"k","insecure":true},
           "localAddr":"127.0.0.1:1090","fingerprint":"firefox","transport":"raw","h2Path":"/p",
           "outbound":{"uri":"o"},"subscription":"https://d/sub/i","h2PoolSize":8,"h2Dedicated":true,
           "streams":3,"lastRoute":"r1","splitTunnel":["10.0.0.0/8","::1"]})",
       {.Server = "h:443",
        .ServerName = "h",
        .UUID = "u",
        .TLS = TLSConf{"c", "k", true},
        .LocalAddr = "127.0.0.1:1090",
        .Fingerprint = "firefox",
        .Transport = "raw",
        .H2Path = "/p",
        .Outbound = Outbound{"o"},
        .Subscription = "https://d/sub/i",
        .H2PoolSize = 8,
        .H2Dedicated = true,
        .Streams = 3,
        .LastRoute = "r1",
        .SplitTunnel = {"10.0.0.0/8", "::1"}}},
  };
  // The message after << is built only when the assertion fails, so got.error() is read only on a
  // failed decode. ASSERT stops the loop at that case.
  for (const auto& c : cases) {
    auto got = decodeClientConfig(c.json);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Each malformed or mistyped text must fail with exactly this message, so a change to any message
// wording has to be made here as well.
TEST(DecodeClientConfig, Errors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A syntax error is reported at the offending byte, and a type error at the first byte of the
  // value. For example, in {"server" "a"} the quote that opens "a" is byte 11, hence column 11.
  // Messages name members by their canonical spelling and path, such as h2PoolSize for
  // "h2poolsize" or tls.insecure, whatever case was read. Integer members refuse any fraction or
  // exponent even when the value is whole (4.0, 1e2), and they repeat the number as written. Bytes
  // that are not valid UTF-8 are shown as "byte 0xff", and valid characters are shown as U+ code
  // points.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {R"({"server":"a")", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1, column 1"},
      {"{} x", "invalid character 'x' after top-level value at line 1, column 4"},
      {"{}{}", "invalid character '{' after top-level value at line 1, column 3"},
      {R"({"server":"a",})",
       "invalid character '}' looking for beginning of object key string at line 1, column 15"},
      {R"({"server" "a"})", "invalid character '\"' after object key at line 1, column 11"},
      {R"({"streams":01})",
       "invalid character '1' after object key:value pair at line 1, column 13"},
      {R"({"splitTunnel":["a" "b"]})",
       "invalid character '\"' after array element at line 1, column 21"},
      {"{\n  \"server\": tru\n}",
       "invalid character U+000A in literal true (expecting 'e') at line 2, column 16"},
      {"{\"server\":\"a\tb\"}", "invalid character U+0009 in string literal at line 1, column 13"},
      {R"({"server":"\x"})", "invalid character 'x' in string escape code at line 1, column 13"},
      {R"({"server":"\u12g4"})",
       "invalid character 'g' in \\u hexadecimal character escape at line 1, column 16"},
      {R"({"streams":-})", "invalid character '}' in numeric literal at line 1, column 13"},
      {"{\"server\":\xff}",
       "invalid character byte 0xff looking for beginning of value at line 1, column 11"},
      {"{\"server\":\xc3\xa9}",
       "invalid character U+00E9 looking for beginning of value at line 1, column 11"},
      {"[]", "cannot use array as configuration (object) at line 1, column 1"},
      {"null", "cannot use null as configuration (object) at line 1, column 1"},
      {R"({"h2PoolSize":"4"})",
       "cannot use string as h2PoolSize (64-bit integer) at line 1, column 15"},
      {R"({"h2PoolSize":4.5})",
       "cannot use number 4.5 as h2PoolSize (64-bit integer) at line 1, column 15"},
      {R"({"h2poolsize":4.0})",
       "cannot use number 4.0 as h2PoolSize (64-bit integer) at line 1, column 15"},
      {R"({"streams":1e2})",
       "cannot use number 1e2 as streams (64-bit integer) at line 1, column 12"},
      {R"({"streams":9223372036854775808})",
       "number 9223372036854775808 is out of range for streams (64-bit integer) at line 1, column "
       "12"},
      {R"({"h2PoolSize":-9223372036854775809})",
       "number -9223372036854775809 is out of range for h2PoolSize (64-bit integer) at line 1, "
       "column 15"},
      {R"({"server":1})", "cannot use number 1 as server (text) at line 1, column 11"},
      {R"({"h2Dedicated":"true"})",
       "cannot use string as h2Dedicated (true, false or null) at line 1, column 16"},
      {R"({"tls":[]})", "cannot use array as tls (object) at line 1, column 8"},
      {R"({"tls":{"insecure":1}})",
       "cannot use number 1 as tls.insecure (true or false) at line 1, column 20"},
      {R"({"outbound":{"URI":false}})",
       "cannot use boolean as outbound.uri (text) at line 1, column 20"},
      {R"({"splitTunnel":"10.0.0.0/8"})",
       "cannot use string as splitTunnel (array of texts) at line 1, column 16"},
      {R"({"splitTunnel":["a",{}]})",
       "cannot use object as splitTunnel[1] (text) at line 1, column 21"},
      // The text must be valid JSON before any type is looked at.
      {R"({"h2PoolSize":"4","x":})",
       "invalid character '}' looking for beginning of value at line 1, column 23"},
      // Of two type errors the first in the text is reported.
      {R"({"streams":"x","server":1})",
       "cannot use string as streams (64-bit integer) at line 1, column 12"},
  };
  // ASSERT_FALSE comes first, so error() is never read on a result that holds a value.
  for (const auto& c : cases) {
    auto got = decodeClientConfig(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.error) << c.json;
  }
}

// The indented layout uses two spaces per level and ": " after each key, and it writes members in
// a fixed order, not the order they were read. A present Outbound with an empty uri is still
// written, and so are h2PoolSize -1 and an explicitly set h2Dedicated false.
TEST(EncodeClientConfig, EveryMemberIndented) {
  const ClientConfig c{.Server = "h:443",
                       .ServerName = "h",
                       .UUID = "u",
                       .TLS = TLSConf{"c", "k", true},
                       .LocalAddr = "127.0.0.1:1080",
                       .Fingerprint = "chrome",
                       .Transport = "h2",
                       .H2Path = "/api/v1/sync",
                       .Outbound = Outbound{""},
                       .Subscription = "https://d/sub/i",
                       .H2PoolSize = -1,
                       .H2Dedicated = false,
                       .Streams = 2,
                       .LastRoute = "r",
                       .SplitTunnel = {"10.0.0.0/8", "::1"}};
  EXPECT_EQ(encodeClientConfig(c, Layout::kIndented),
            R"({
  "server": "h:443",
  "serverName": "h",
  "uuid": "u",
  "tls": {
    "certFile": "c",
    "keyFile": "k",
    "insecure": true
  },
  "localAddr": "127.0.0.1:1080",
  "fingerprint": "chrome",
  "transport": "h2",
  "h2Path": "/api/v1/sync",
  "outbound": {
    "uri": ""
  },
  "subscription": "https://d/sub/i",
  "h2PoolSize": -1,
  "h2Dedicated": false,
  "streams": 2,
  "lastRoute": "r",
  "splitTunnel": [
    "10.0.0.0/8",
    "::1"
  ]
})");
  // Decoding the encoder's output in either layout must give back an equal record, so every member
  // the encoder writes has a form the decoder accepts.
  for (Layout layout : {Layout::kCompact, Layout::kIndented}) {
    auto back = decodeClientConfig(encodeClientConfig(c, layout));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
  }
}

// An empty record still writes server, serverName, uuid, localAddr, fingerprint, transport and
// h2Path. It leaves out tls and outbound when absent, text members such as subscription and
// lastRoute when empty, h2PoolSize and streams when zero, an unset h2Dedicated, and an empty
// splitTunnel.
TEST(EncodeClientConfig, OmissionsAndEscaping) {
  struct Case {
    ClientConfig config;
    std::string compact;
  };
  // The tls member sits between uuid and localAddr, so its text is spliced between these two fixed
  // pieces.
  const std::string base = R"("serverName":"","uuid":"",)";
  const std::string tail = R"("localAddr":"","fingerprint":"","transport":"","h2Path":"")";
  const Case cases[] = {
      {{}, R"({"server":"",)" + base + tail + "}"},
      {{.TLS = TLSConf{}, .SplitTunnel = {}},
       R"({"server":"",)" + base + R"("tls":{},)" + tail + "}"},
      {{.H2Dedicated = true}, R"({"server":"",)" + base + tail + R"(,"h2Dedicated":true})"},
      {{.Server = "<a>&b\xe2\x80\xa8\xe2\x80\xa9\"\\\n\x01\xff"},
       R"({"server":"\u003ca\u003e\u0026b\u2028\u2029\"\\\n\u0001\ufffd",)" + base + tail + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeClientConfig(c.config, Layout::kCompact), c.compact);
  // In the indented layout a present but empty tls object stays on one line as {} rather than
  // opening a block.
  EXPECT_NE(encodeClientConfig(ClientConfig{.TLS = TLSConf{}}, Layout::kIndented)
                .find("\n  \"tls\": {},\n"),
            std::string::npos);
}

TEST_F(ConfigFiles, LoaderDefaults) {
  auto empty = LoadClientConfig(write("empty.json", "{}"));
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(*empty,
            (ClientConfig{.LocalAddr = "127.0.0.1:1080", .H2PoolSize = 4, .H2Dedicated = true}));

  auto kept = LoadClientConfig(
      write("kept.json", R"({"localAddr":"127.0.0.1:9","h2PoolSize":-1,"h2Dedicated":false})"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept,
            (ClientConfig{.LocalAddr = "127.0.0.1:9", .H2PoolSize = -1, .H2Dedicated = false}));
}

TEST_F(ConfigFiles, LoadErrors) {
  const std::string missing = (dir_ / "missing.json").string();
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {missing, "read config " + missing + ": open " + missing + ": no such file or directory"},
      {dir_.string(),
       "read config " + dir_.string() + ": read " + dir_.string() + ": is a directory"},
      {write("empty", ""), "parse config: unexpected end of JSON input"},
      {write("bom.json", "\xEF\xBB\xBF{}"),
       "parse config: unexpected byte order mark at line 1, column 1"},
      {write("half.json", "{\"h2PoolSize\": 4.5}"),
       "parse config: cannot use number 4.5 as h2PoolSize (64-bit integer) at line 1, column 16"},
      {write("string.json", "{\n  \"h2PoolSize\": \"4\"\n}"),
       "parse config: cannot use string as h2PoolSize (64-bit integer) at line 2, column 17"},
  };
  for (const auto& c : cases) {
    auto got = LoadClientConfig(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(ConfigFiles, WrittenBackFromALoadedFile) {
  // Odd key spellings are normalised, unknown keys dropped, nested members kept as read, the
  // absent h2Dedicated written as its default true.
  auto cfg = LoadClientConfig(
      write("in.json", R"({"Server":"h:443","SERVERNAME":"h","uuid":"U","extra":[1],
    "tls":{"certFile":"/c.pem","keyFile":"/k.pem","other":1},"outbound":{"uri":"x://y"},"h2PoolSize":2})"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // The expected text shows that loader defaults (localAddr, h2Dedicated) are written out like
  // values that were read, while empty members such as streams and splitTunnel stay omitted.
  const std::string written = encodeClientConfig(*cfg, Layout::kIndented);
  EXPECT_EQ(written, R"({
  "server": "h:443",
  "serverName": "h",
  "uuid": "U",
  "tls": {
    "certFile": "/c.pem",
    "keyFile": "/k.pem"
  },
  "localAddr": "127.0.0.1:1080",
  "fingerprint": "",
  "transport": "",
  "h2Path": "",
  "outbound": {
    "uri": "x://y"
  },
  "h2PoolSize": 2,
  "h2Dedicated": true
})");
  // Loading what was written gives the same record, and writing it again the same text.
  auto again = LoadClientConfig(write("out.json", written));
  ASSERT_TRUE(again.has_value());
  // Equality of records and of the rewritten text together show that load and encode are stable: a
  // second pass changes nothing.
  EXPECT_EQ(*again, *cfg);
  EXPECT_EQ(encodeClientConfig(*again, Layout::kIndented), written);

  // An explicit false survives the round trip.
  auto explicitFalse = LoadClientConfig(write("false.json", R"({"h2Dedicated":false})"));
  ASSERT_TRUE(explicitFalse.has_value());
  // Matching "false" directly before the closing brace also checks that h2Dedicated is written
  // last, since the members after it are all empty and omitted here.
  EXPECT_NE(encodeClientConfig(*explicitFalse, Layout::kIndented).find("\"h2Dedicated\": false\n}"),
            std::string::npos);
}

}  // namespace
}  // namespace vestral::config
