#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures.h"

#include "process.h"

namespace fs = std::filesystem;

namespace {

const std::string kLighter = LIGHTER_BINARY_DIR "/src/app/lighter";

// An unused loopback port: the hub is unreachable there.
const char* kDeadHub = "velmora_ws_url: ws://127.0.0.1:9/ws\n";

// An account that can sign (the stand-in exchange's public demo key) on an exchange that is not
// there: its start-up checks fail at once and are only warned about.
const std::string kAccount =
    "account_index: 1001\napi_key_index: 3\n"
    "private_key_hex: "
    "\"0x7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058\"\n"
    "lighter_rest_url: http://127.0.0.1:9\nlighter_ws_url: ws://127.0.0.1:9/stream\n";

}  // namespace

// Exit status 1 with the summary line shows that the defaults load and the process stops at the
// missing key.
TEST(Service, DefaultConfigurationCannotSign) {
  TempDir dir;
  // No file at the given path: the defaults apply, and their one account has no key.
  ChildProcess p(kLighter, {"-config", dir.path() + "/absent.yml"});
  EXPECT_EQ(p.wait(), 1) << p.stderrText();
  EXPECT_NE(p.stderrText().find("lighter: venue=lighter accounts=1 markets=1 chainId=304"),
            std::string::npos)
      << p.stderrText();
  EXPECT_NE(p.stderrText().find("private_key_hex not set"), std::string::npos) << p.stderrText();
  // No hub client line may appear, so the key check must end the process before the hub link is
  // started.
  EXPECT_EQ(p.stderrText().find("velmora: "), std::string::npos) << p.stderrText();
}

TEST(Service, AccountStartupChecksOnlyWarnAndABadSecondAccountEndsTheProcess) {
  TempDir dir;
  ChildProcess p(kLighter, {"-config", dir.write("c.yml", std::string(kDeadHub) + kAccount)});
  // The first hub client line is taken as the sign that the account checks have already printed,
  // so the snapshot read next holds their lines.
  ASSERT_TRUE(p.waitForStderr("velmora: ")) << p.stderrText();
  const std::string err = p.stderrText();
  EXPECT_NE(err.find("lighter: account 1001 WARNING — API key check failed: "), std::string::npos)
      << err;
  EXPECT_NE(err.find("lighter: account=1001 fee tier: "), std::string::npos) << err;
  // The account given by top-level fields has no account_id, so it prints as an empty string.
  EXPECT_NE(err.find("lighter: account=1001 account_id=\"\""), std::string::npos) << err;
  // The failed checks only warned, so the process keeps running and ends cleanly with status 0 on
  // SIGTERM.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);

  // The first account is wired (its tasks run) before the second one's signer fails.
  std::string two =
      std::string(kDeadHub) + kAccount +
      "accounts:\n"
      "  - {account_id: a, account_index: 1001, api_key_index: 3,\n"
      "     private_key_hex: "
      "\"0x7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058\"}\n"
      "  - {account_id: b, account_index: 1002, api_key_index: 4}\n";
  // This file holds both the top-level account and an accounts list; the expected lines name
  // account_id "a" and account 1002, so the list is what gets wired.
  ChildProcess q(kLighter, {"-config", dir.write("two.yml", two)});
  EXPECT_EQ(q.wait(), 1) << q.stderrText();
  EXPECT_NE(q.stderrText().find("lighter: account=1001 account_id=\"a\""), std::string::npos)
      << q.stderrText();
  EXPECT_NE(q.stderrText().find("lighter: account 1002: private_key_hex not set"),
            std::string::npos)
      << q.stderrText();
}

// A 60000 ms back-off keeps the service waiting long after the first failed dial, so a status of 0
// shows that SIGINT cuts the wait short.
TEST(Service, StopWhileTheHubIsUnreachable) {
  TempDir dir;
  std::string cfg = dir.write("c.yml", std::string(kDeadHub) + kAccount +
                                           "reconnect_base_ms: 60000\nreconnect_max_ms: 60000\n");
  // The flag is given in its "-config=path" form here rather than as two arguments.
  ChildProcess p(kLighter, {"-config=" + cfg});
  ASSERT_TRUE(p.waitForStderr("reconnecting in 60000ms")) << p.stderrText();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.stderrText();
  EXPECT_NE(p.stderrText().find("lighter: stopped"), std::string::npos);
}

TEST(Service, OversizedIdentityIsRetriedAndStopStillEndsTheProcess) {
  TempDir dir;
  for (const char* field : {"name", "velmora_api_key"}) {
    SCOPED_TRACE(field);
    // A 70000-byte value for the field makes the hub dial fail before anything is sent, and the
    // test expects that failure to be retried.
    std::string cfg = dir.write("big.yml", std::string(kDeadHub) + kAccount + field + ": " +
                                               std::string(70000, 'n') +
                                               "\nreconnect_base_ms: 20\nreconnect_max_ms: 40\n");
    ChildProcess p(kLighter, {"-config", cfg});
    // Twice: the loop goes on after a dial error of this kind.
    ASSERT_TRUE(p.waitForStderr("reconnecting in 40ms")) << p.stderrText().substr(0, 2000);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.stderrText().find("lighter: stopped"), std::string::npos);
    // Only the API key is held to secrecy; the oversized name may appear in the log.
    if (std::string_view(field) == "velmora_api_key") {
      EXPECT_EQ(p.stderrText().find("nnnnnnnnnnnnnnnn"), std::string::npos);
    }
  }
}

TEST(Service, StartupFailuresAndCommandLine) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string wantStderr;
  } cases[] = {
      {"help", {"-h"}, 0, "path to lighter config YAML"},
      {"undefined option", {"-nope"}, 2, "flag provided but not defined: -nope"},
      {"no markets",
       {"-config", dir.write("m.yml", "markets: []\n")},
       1,
       "lighter: no markets configured"},
      {"bad yaml", {"-config", dir.write("y.yml", "markets: [\n")}, 1, "lighter: config: "},
      {"reference error",
       {"-config", dir.write("r.yml", "name: lighter\nbook_depth: ${LIGHTER_TEST_UNSET_VAR}\n")},
       1,
       "lighter: config: config line 2: environment variable LIGHTER_TEST_UNSET_VAR is not set (or "
       "empty) and "
       "${LIGHTER_TEST_UNSET_VAR} has no :-default"},
      {"testnet, then no key",
       {"-config",
        dir.write("t.yml", std::string(kDeadHub) + "lighter_rest_url: https://testnet.x\n"),
        "ignored"},
       1,
       "chainId=300"},
  };
  // Each row runs the binary once, compares the exit status and looks for its text on stderr,
  // including -h, which prints usage there and exits 0. An unknown flag exits 2. The "testnet" row
  // passes a stray positional argument and still expects chain id 300 from the testnet REST URL,
  // followed by the missing-key exit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess p(kLighter, c.args);
    EXPECT_EQ(p.wait(), c.status) << p.stderrText();
    EXPECT_NE(p.stderrText().find(c.wantStderr), std::string::npos) << p.stderrText();
  }
}

TEST(Service, SecretsNeverAppearInConfigErrors) {
  TempDir dir;
  // The key holds an unclosed "${" reference and the API key is a YAML list. The config error that
  // results must quote neither value.
  std::string cfg =
      dir.write("s.yml", "private_key_hex: \"abcdef${\"\nvelmora_api_key: [hub-secret]\n");
  ChildProcess p(kLighter, {"-config", cfg});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.stderrText().find("lighter: config: "), std::string::npos) << p.stderrText();
  EXPECT_EQ(p.stderrText().find("abcdef"), std::string::npos) << p.stderrText();
  EXPECT_EQ(p.stderrText().find("hub-secret"), std::string::npos) << p.stderrText();
}

namespace {

// A loopback port free at the time of asking.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(Service, ReconnectsWhenTheHubRestarts) {
  const std::string hubsim = LIGHTER_BINARY_DIR "/tools/hubsim/hubsim";
  TempDir dir;
  // A fixed address lets the restarted hub come back at the very URL the service keeps dialling.
  std::string listen = "127.0.0.1:" + std::to_string(freePort());
  std::string cfg = dir.write(
      "c.yml", kAccount + "velmora_ws_url: ws://" + listen + "/ws\nreconnect_base_ms: 50\n");

  auto hub = std::make_unique<ChildProcess>(hubsim, std::vector<std::string>{"-listen", listen});
  ASSERT_TRUE(hub->waitForStderr("hubsim: listening")) << hub->stderrText();
  ChildProcess service(kLighter, {"-config", cfg});
  ASSERT_TRUE(service.waitForStderr("velmora: connected cid=")) << service.stderrText();

  hub.reset();  // killed: the service sees its socket fail and backs off
  ASSERT_TRUE(service.waitForStderr("— reconnecting in 50ms")) << service.stderrText();
  hub = std::make_unique<ChildProcess>(hubsim, std::vector<std::string>{"-listen", listen});
  ASSERT_TRUE(hub->waitForStderr("hubsim: listening")) << hub->stderrText();

  // Polls for up to 400 × 50 ms = 20 s for a second "connected" line, which only a successful
  // redial can print.
  bool reconnected = false;
  for (int i = 0; i < 400 && !reconnected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reconnected = count(service.stderrText(), "velmora: connected cid=") >= 2;
  }
  EXPECT_TRUE(reconnected) << service.stderrText();
  EXPECT_TRUE(service.waitForStderr("velmora: read: ")) << service.stderrText();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
}

// A hub that takes connections and never answers holds the route listing for its whole limit;
// a stop signal meanwhile ends start-up at once instead of after the passes' limits.
TEST(Service, StopDuringTheStartUpPassesEndsAtOnce) {
  // The socket listens but never accepts, so the kernel completes connections into its backlog of
  // 16 and nothing ever answers the handshake.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 again lets the kernel pick; getsockname below reads back the chosen port for the
  // config.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 16), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  TempDir dir;
  std::string cfg = dir.write("c.yml", kAccount + "velmora_ws_url: ws://127.0.0.1:" +
                                           std::to_string(ntohs(addr.sin_port)) + "/ws\n");
  ChildProcess service(kLighter, {"-config", cfg});
  // Once the account line shows, wiring is done; the 200 ms pause places the signal inside the
  // start-up passes that are waiting on the silent hub.
  ASSERT_TRUE(service.waitForStderr("lighter: account=1001 account_id=")) << service.stderrText();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  service.signal(SIGTERM);
  // The route listing alone may take 3 s, and the process gives its tasks 5 s after a stop.
  EXPECT_EQ(service.wait(std::chrono::milliseconds(2500)), 0) << service.stderrText();
  // The route seed pass still reports its outcome when the stop cuts it short.
  EXPECT_NE(service.stderrText().find("lighter: initial route seed: "), std::string::npos)
      << service.stderrText();
  EXPECT_NE(service.stderrText().find("lighter: stopped"), std::string::npos);
  // Closed only after the child has exited, so the hub stays silent rather than refusing for the
  // whole run.
  close(silent);
}

TEST(Service, CheckConfigValidatesWithoutConnectingAndNeverPrintsTheKey) {
  TempDir dir;
  // A key one byte short: its digits must not show in any answer.
  const std::string shortKey =
      "0x7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf0890";
  const std::string keyRef =
      "account_index: 1001\napi_key_index: 3\nprivate_key_hex: \"${CHECKT_KEY}\"\n";
  struct Case {
    std::string name;
    std::string file;  // empty: no file at the path
    std::vector<std::string> env;
    int status;
    std::string text;  // on standard output when valid, standard error otherwise
  } cases[] = {
      {"valid",
       std::string(kDeadHub) + kAccount,
       {},
       0,
       "lighter: config ok: venue=lighter accounts=1 markets=1 chainId=304\n"},
      {"key from the environment",
       std::string(kDeadHub) + keyRef,
       {"CHECKT_KEY="
        "0x7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058"},
       0,
       "config ok: venue=lighter"},
      {"no file", "", {}, 1, "no such file"},
      {"no key",
       std::string(kDeadHub) + "account_index: 1001\n",
       {},
       1,
       "lighter: account 1001: private_key_hex not set"},
      {"short key",
       std::string(kDeadHub) + keyRef,
       {"CHECKT_KEY=" + shortKey},
       1,
       "invalid private key length. expected: 40 got: 39"},
      {"unset reference", std::string(kDeadHub) + keyRef, {}, 1, "${CHECKT_KEY}"},
      {"bad admin address",
       std::string(kDeadHub) + kAccount + "admin_listen: nowhere\n",
       {},
       1,
       "admin_listen \"nowhere\""},
      {"no markets",
       std::string(kDeadHub) + kAccount + "markets: []\n",
       {},
       1,
       "no markets configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty file text stands for a path with nothing there, giving the "no such file" row.
    const std::string path =
        c.file.empty() ? dir.path() + "/absent.yml" : dir.write("c.yml", c.file);
    // The third argument sets environment variables for the child, which is how the
    // "${CHECKT_KEY}" reference gets its value.
    ChildProcess p(kLighter, {"-check-config", "-config", path}, c.env);
    EXPECT_EQ(p.wait(), c.status) << p.stderrText();
    const std::string shown = c.status == 0 ? p.stdoutText() : p.stderrText();
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
    const std::string all = p.stdoutText() + p.stderrText();
    // A prefix of the demo key is searched for in both streams for every row, including the rows
    // that fail on the key itself.
    EXPECT_EQ(all.find("7721e891638"), std::string::npos) << all;
    EXPECT_EQ(all.find("velmora"), std::string::npos) << all;  // nothing connected
  }
}
