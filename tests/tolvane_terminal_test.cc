// The program on a terminal: the password prompt without echo, the key
// waits (and that nothing waits without a terminal), the meter's glyphs and
// flushing, and the password kept out of the process's argument list.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/tolvane_testutil.h"

namespace {

const std::string kFull = "\xE2\x96\x88";
const std::string kShade = "\xE2\x96\x92";

std::string cmdline(int pid) { return readfile("/proc/" + std::to_string(pid) + "/cmdline"); }

TEST(Terminal, PromptReadsThePasswordWithoutEcho) {
  TempDir dir;
  const std::string plain = pseudobytes(500, 70);
  writefile(dir / "plain", plain);
  PtySession s;
  ASSERT_TRUE(ptystart(s, tolvanepath(), {"e", "plain", "enc", "*"}, dir.path));
  ASSERT_TRUE(ptyexpect(s, "PASSWORD:>"));
  ASSERT_TRUE(ptywaitecho(s, false));
  const size_t after = s.seen.size();
  ptysend(s, "quiet words\n");
  ASSERT_TRUE(ptyexpect(s, "bytes written to encrypted file.\n", 5000, after));
  EXPECT_FALSE(ptyrunning(s, 2000));
  // The terminal is left as it was found.
  EXPECT_TRUE(ptywaitecho(s, true, 100));
  EXPECT_EQ(ptyfinish(s), 0);
  EXPECT_EQ(s.seen.find("quiet"), std::string::npos);
  EXPECT_EQ(s.seen.compare(after, 1, "\n"), 0);

  // The same line fed from a file is the same key.
  const ProgResult d = tolv({"d", "enc", "back", "*"}, "quiet words\n", dir.path);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(readfile(dir / "back"), plain);
}

// A run stopped while the terminal is switched leaves it as it was found.
TEST(Terminal, StoppedRunsRestoreTheTerminal) {
  TempDir dir;
  writefile(dir / "plain", "abc");
  {
    SCOPED_TRACE("terminated at the prompt");
    PtySession s;
    ASSERT_TRUE(ptystart(s, tolvanepath(), {"e", "plain", "enc", "*"}, dir.path));
    ASSERT_TRUE(ptyexpect(s, "PASSWORD:>"));
    ASSERT_TRUE(ptywaitecho(s, false));
    kill(s.pid, SIGTERM);
    EXPECT_FALSE(ptyrunning(s, 2000));
    EXPECT_TRUE(ptywaitecho(s, true, 100));
    EXPECT_EQ(ptyfinish(s), 128 + SIGTERM);
  }
  {
    SCOPED_TRACE("Ctrl-C at the usage pause");
    PtySession s;
    ASSERT_TRUE(ptystart(s, tolvanepath(), {}, dir.path));
    ASSERT_TRUE(ptyexpect(s, kUsageHead));
    ASSERT_TRUE(ptywaitecho(s, false));
    ptysend(s, "\x03");
    EXPECT_FALSE(ptyrunning(s, 2000));
    struct termios t;
    ASSERT_EQ(tcgetattr(s.master, &t), 0);
    EXPECT_NE(t.c_lflag & ECHO, 0u);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
    EXPECT_NE(t.c_lflag & ISIG, 0u);
    EXPECT_EQ(ptyfinish(s), 128 + SIGINT);
    EXPECT_EQ(s.seen.find("Options:"), std::string::npos);
  }
}

// Opens the writing end of a FIFO once the program has opened it for
// reading; -1 when it does not within five seconds.
int openfifowriter(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// True when the process ignores sig, as /proc shows it.
bool ignores(int pid, int sig) {
  const std::string status = readfile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigIgn:\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return ((mask >> (sig - 1)) & 1) != 0;
}

// Signals the caller had ignored (a background job, nohup, a trap) stay
// ignored after the terminal was switched for the prompt.
TEST(Terminal, IgnoredSignalsStayIgnoredAfterThePrompt) {
  signal(SIGPIPE, SIG_IGN);  // a failed run must not end the tests
  TempDir dir;
  const std::string plain = pseudobytes(50, 76);
  writefile(dir / "plain", plain);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  PtySession s;
  ASSERT_TRUE(ptystart(s, "/bin/sh", {"-c", "trap '' INT HUP; exec \"$0\" e plain enc '*' -rd:fifo", tolvanepath()},
                       dir.path));
  const int fd = openfifowriter(dir / "fifo");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ptyexpect(s, "PASSWORD:>"));
  ASSERT_TRUE(ptywaitecho(s, false));
  ptysend(s, "typed words\n");
  // The run now waits for noise.
  ASSERT_TRUE(ptyexpect(s, "Encrypting...\n"));
  ASSERT_TRUE(ptywaitecho(s, true));
  EXPECT_TRUE(ignores(s.pid, SIGINT));
  EXPECT_TRUE(ignores(s.pid, SIGHUP));
  kill(s.pid, SIGINT);
  EXPECT_TRUE(ptyrunning(s, 200));
  const std::string noise = pseudobytes(54 * 6, 77);
  EXPECT_EQ(write(fd, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
  close(fd);
  EXPECT_EQ(ptyfinish(s), 0);
  EXPECT_EQ(tolv({"d", "enc", "back", "*"}, "typed words\n", dir.path).status, 0);
  EXPECT_EQ(readfile(dir / "back"), plain);
}

// The usage text stops after its first part until a key is pressed on the
// terminal, does not echo it and takes only that key: a shell reading the
// terminal afterwards gets the next line whole.
TEST(Terminal, UsagePausesForOneKey) {
  PtySession s;
  ASSERT_TRUE(ptystart(s, "/bin/sh", {"-c", "\"$0\"; IFS= read -r line; printf '[%s]' \"$line\"", tolvanepath()}));
  ASSERT_TRUE(ptyexpect(s, kUsageHead));
  EXPECT_TRUE(ptyrunning(s, 300));
  EXPECT_EQ(s.seen, bannertext() + kUsageHead);
  ASSERT_TRUE(ptywaitecho(s, false));
  ptysend(s, "k");
  ASSERT_TRUE(ptyexpect(s, kUsageTail));
  ASSERT_TRUE(ptywaitecho(s, true));
  ptysend(s, "rest\n");
  EXPECT_TRUE(ptyexpect(s, "[rest]"));
  EXPECT_EQ(ptyfinish(s), 0);
  EXPECT_EQ(s.seen, bannertext() + kUsageHead + kUsageTail + "rest\n[rest]");
}

// With standard output redirected nothing waits, even with a terminal at
// hand, and nothing is read from it.
TEST(Terminal, NothingWaitsWhenOutputIsRedirected) {
  TempDir dir;
  PtySession s;
  ASSERT_TRUE(ptystart(s, "/bin/sh",
                       {"-c", "\"$0\" > usage.txt; echo \"status $?\"; IFS= read -r line; printf '[%s]' \"$line\"",
                        tolvanepath()},
                       dir.path));
  ptysend(s, "typed\n");
  EXPECT_TRUE(ptyexpect(s, "status 1\n"));
  EXPECT_TRUE(ptyexpect(s, "[typed]"));
  EXPECT_EQ(ptyfinish(s), 0);
  EXPECT_EQ(readfile(dir / "usage.txt"), bannertext() + kUsageHead + kUsageTail);
}

// The meter shows the block glyphs on a UTF-8 terminal, the raw code page
// bytes on any other.
TEST(Terminal, MeterCellsFollowTheTerminalsCharacterSet) {
  struct Case {
    std::vector<std::string> env;
    std::string first;  // the first redraw
  } cases[] = {
      {{}, "\r" + kFull + [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += kShade;
         return s;
       }() + "   0% -\b"},
      {{"LC_ALL=C"}, "\r\xDB" + std::string(20, '\xB1') + "   0% -\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "UTF-8" : c.env[0]);
    TempDir dir;
    writefile(dir / "plain", pseudobytes(1000, 71));
    PtySession s;
    ASSERT_TRUE(ptystart(s, tolvanepath(), {"e", "plain", "enc", "secret"}, dir.path, c.env));
    EXPECT_EQ(ptyfinish(s), 0);
    EXPECT_NE(s.seen.find("Encrypting...\n" + c.first), std::string::npos);
    const bool glyphs = c.env.empty();
    EXPECT_EQ(s.seen.find('\xDB') == std::string::npos, glyphs);
    EXPECT_EQ(s.seen.find(kShade) == std::string::npos, !glyphs);
  }
}

// A redraw reaches the terminal at once: while the run waits for a noise
// device, the meter is already on the screen.
TEST(Terminal, MeterIsFlushedAtEachRedraw) {
  signal(SIGPIPE, SIG_IGN);  // a failed run must not end the tests
  TempDir dir;
  const std::string plain = pseudobytes(100, 72);
  writefile(dir / "plain", plain);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  PtySession s;
  ASSERT_TRUE(ptystart(s, tolvanepath(), {"e", "plain", "enc", "secret", "-rd:fifo"}, dir.path));
  const int fd = openfifowriter(dir / "fifo");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ptyexpect(s, "Encrypting...\n\r" + kFull));
  EXPECT_TRUE(ptyexpect(s, "   0% -\b"));
  EXPECT_TRUE(ptyrunning(s, 100));
  const std::string noise = pseudobytes(100 * 32, 73);
  EXPECT_EQ(write(fd, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
  close(fd);
  EXPECT_EQ(ptyfinish(s), 0);
  EXPECT_EQ(tolv({"d", "enc", "back", "secret"}, "", dir.path).status, 0);
  EXPECT_EQ(readfile(dir / "back"), plain);
}

// When the noise runs out on a terminal the run waits for a key, with the
// files already closed; meanwhile the password given on the command line
// is not in the process's argument list.
TEST(Terminal, EndOfNoiseWaitsForAKeyAndThePasswordIsHidden) {
  TempDir dir;
  writefile(dir / "plain", pseudobytes(100, 74));
  writefile(dir / "noise", pseudobytes(200, 75));
  const std::string pw = "Concealed-Phrase";
  PtySession s;
  ASSERT_TRUE(ptystart(s, tolvanepath(), {"e", "plain", "enc", pw, "-rf:noise"}, dir.path));
  ASSERT_TRUE(ptyexpect(s, kNoiseEnd));
  EXPECT_TRUE(ptyrunning(s, 300));
  const std::string args = cmdline(s.pid);
  EXPECT_NE(args.find(std::string("plain\0enc\0", 10)), std::string::npos);
  EXPECT_EQ(args.find("Concealed"), std::string::npos);
  EXPECT_NE(args.find("-rf:noise"), std::string::npos);
  // Every whole window is already in the file.
  const std::string enc = readfile(dir / "enc");
  EXPECT_GT(enc.size(), 101u);
  EXPECT_LE(enc.size(), 301u);
  ASSERT_TRUE(ptywaitecho(s, false));
  ptysend(s, "x");
  EXPECT_EQ(ptyfinish(s), 157);
  EXPECT_EQ(readfile(dir / "enc"), enc);
}

// A run refused at once still waits at the usage text's pause; by then the
// password is already out of the argument list.
TEST(Terminal, PasswordIsHiddenWhileTheUsageWaits) {
  const std::pair<std::string, std::string> runs[] = {
      {"x", "Concealed-Phrase"},
      {"?", "Concealed-Phrase"},
      {"e", "Concealed-Phrase" + std::string(140, '-')},  // too long
  };
  for (const auto& [cmd, pw] : runs) {
    SCOPED_TRACE(cmd);
    PtySession s;
    ASSERT_TRUE(ptystart(s, tolvanepath(), {cmd, "plain", "enc", pw}));
    ASSERT_TRUE(ptyexpect(s, kUsageHead));
    ASSERT_TRUE(ptywaitecho(s, false));
    const std::string args = cmdline(s.pid);
    EXPECT_NE(args.find(std::string("plain\0enc\0", 10)), std::string::npos);
    EXPECT_EQ(args.find("Concealed"), std::string::npos);
    ptysend(s, "x");
    EXPECT_EQ(ptyfinish(s), 1);
  }
}

}  // namespace
