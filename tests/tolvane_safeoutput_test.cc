// A failed or interrupted run never destroys an existing output; the runs
// meant to leave an output (success, an early end, used-up noise) replace it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/tolvane_testutil.h"

namespace {

const std::string kPrecious = "precious contents";

size_t entries(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(SafeOutput, RefusedAndFailedRunsLeaveTheExistingFile) {
  TempDir d;
  const std::string plain = pseudobytes(200, 21);
  writefile(d / "plain", plain);
  ASSERT_EQ(tolv({"e", "plain", "enc", "secret"}, "", d.path).status, 0);
  writefile(d / "notenc", "just some text, not encrypted at all........................................"
                          "............................................................");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
  };
  const Case cases[] = {
      {"not an encrypted file", {"d", "notenc", "out", "secret"}, "", 2},
      {"bad window size in the header", {"d", "plain", "out", "secret"}, "", 2},
      {"no password at the prompt", {"e", "plain", "out", "*"}, "", 1},
      {"empty line at the prompt", {"d", "enc", "out", "*"}, "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writefile(d / "out", kPrecious);
    ASSERT_EQ(chmod((d / "out").c_str(), 0640), 0);
    const ProgResult r = tolv(c.args, c.input, d.path);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(readfile(d / "out"), kPrecious);
    EXPECT_EQ(entries(d.path), 4u);
  }
}

TEST(SafeOutput, PartialResultsReplaceTheExistingFile) {
  TempDir d;
  const std::string plain = pseudobytes(300, 22);
  writefile(d / "plain", plain);
  ASSERT_EQ(tolv({"e", "plain", "enc", "secret"}, "", d.path).status, 0);
  const std::string enc = readfile(d / "enc");

  // Decryption that ends early keeps what it decoded (status 5).
  writefile(d / "short", enc.substr(0, enc.size() / 2));
  writefile(d / "out", kPrecious);
  ProgResult r = tolv({"d", "short", "out", "secret"}, "", d.path);
  EXPECT_EQ(r.status, 5);
  const std::string part = readfile(d / "out");
  EXPECT_FALSE(part.empty());
  EXPECT_EQ(part, plain.substr(0, part.size()));

  // Noise used up keeps every whole window written (status 157).
  writefile(d / "noise", pseudobytes(500, 23));
  writefile(d / "out", kPrecious);
  r = tolv({"e", "plain", "out", "secret", "-rf:noise"}, "", d.path);
  EXPECT_EQ(r.status, 157);
  const std::string windows = readfile(d / "out");
  EXPECT_GT(windows.size(), 101u);
  EXPECT_LE(windows.size(), 500u + 101u);
  EXPECT_EQ(windows.substr(0, 8), "Encrypte");
  EXPECT_EQ(entries(d.path), 5u);
}

// Runs tolvane drawing its noise from a FIFO that is kept open and fed a
// little, sends sig once the pass has begun, and returns the wait status.
int interrupted(const TempDir& d, int sig) {
  const std::string fifo = d / "fifo";
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(d.path.c_str()) != 0) _exit(99);
    const std::string prog = tolvanepath();
    execl(prog.c_str(), prog.c_str(), "e", "plain", "out", "secret", "-rd:fifo", static_cast<char*>(nullptr));
    _exit(98);
  }
  const int w = open(fifo.c_str(), O_WRONLY);
  const std::string some = pseudobytes(1000, 24);
  if (w >= 0 && write(w, some.data(), some.size()) != static_cast<ssize_t>(some.size())) return -1;
  // The pass has begun once the temporary output exists.
  for (int i = 0; i < 500 && entries(d.path) < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  if (w >= 0) close(w);
  unlink(fifo.c_str());
  return status;
}

TEST(SafeOutput, InterruptedPassLeavesNoTemporaryFileAndTheOldOutput) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir d;
    writefile(d / "plain", pseudobytes(100000, 25));
    writefile(d / "out", kPrecious);
    const int status = interrupted(d, sig);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(readfile(d / "out"), kPrecious);
    EXPECT_EQ(entries(d.path), 2u);
  }
}

}  // namespace
