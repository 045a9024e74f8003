// A failed or interrupted run never destroys an existing output; the runs
// meant to leave an output (success, an early end, used-up noise) replace it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/tolvane_testutil.h"

namespace {

const std::string kPrecious = "precious contents";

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

TEST(SafeOutput, PartialResultsTakeOnlyANewName) {
  TempDir d;
  const std::string plain = pseudobytes(300, 22);
  writefile(d / "plain", plain);
  ASSERT_EQ(tolv({"e", "plain", "enc", "secret"}, "", d.path).status, 0);
  const std::string enc = readfile(d / "enc");

  // Decryption that ends early keeps what it decoded (status 5) under a
  // new name; an existing file stays as it was, and standard error says
  // how to get the partial result.
  writefile(d / "short", enc.substr(0, enc.size() / 2));
  ProgResult r = tolv({"d", "short", "new", "secret"}, "", d.path);
  EXPECT_EQ(r.status, 5);
  const std::string part = readfile(d / "new");
  EXPECT_FALSE(part.empty());
  EXPECT_EQ(part, plain.substr(0, part.size()));
  writefile(d / "out", kPrecious);
  r = tolv({"d", "short", "out", "secret"}, "", d.path);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(readfile(d / "out"), kPrecious);
  EXPECT_NE(r.err.find("The existing file out is left as it was; decrypt to a new name to get the partial result\n"),
            std::string::npos)
      << r.err;

  // Noise used up keeps every whole window written (status 157), under a
  // new name only.
  writefile(d / "noise", pseudobytes(500, 23));
  r = tolv({"e", "plain", "windows", "secret", "-rf:noise"}, "", d.path);
  EXPECT_EQ(r.status, 157);
  const std::string windows = readfile(d / "windows");
  EXPECT_GT(windows.size(), 101u);
  EXPECT_LE(windows.size(), 500u + 101u);
  EXPECT_EQ(windows.substr(0, 8), "Encrypte");
  r = tolv({"e", "plain", "out", "secret", "-rf:noise"}, "", d.path);
  EXPECT_EQ(r.status, 157);
  EXPECT_EQ(readfile(d / "out"), kPrecious);
  EXPECT_EQ(r.err, kNoiseEnd + "The existing file out is left as it was; encrypt to a new name to get the partial result\n");
  EXPECT_EQ(entries(d.path), 7u);
}

// The mode of the one hidden file in folder, or 0 when there is none.
mode_t hiddenmode(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string()[0] != '.') continue;
    struct stat st;
    if (stat(e.path().c_str(), &st) == 0) return st.st_mode & 07777;
  }
  return 0;
}

// Runs tolvane drawing its noise from a FIFO that is kept open and fed a
// little, sends sig once the pass has begun, and returns the wait status;
// *tempmode is the temporary file's mode just before the signal.
int interrupted(const TempDir& d, int sig, mode_t* tempmode = nullptr) {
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
    // The signals as a shell leaves them: none ignored, none blocked.
    for (int i = 1; i < NSIG; ++i) signal(i, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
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
  if (tempmode != nullptr) *tempmode = hiddenmode(d.path);
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  if (w >= 0) close(w);
  unlink(fifo.c_str());
  return status;
}

// Every signal that ends a process and can be caught cleans up; the
// temporary file is unreadable to others while it is written (0600).
TEST(SafeOutput, InterruptedPassLeavesNoTemporaryFileAndTheOldOutput) {
  for (const int sig :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir d;
    writefile(d / "plain", pseudobytes(100000, 25));
    writefile(d / "out", kPrecious);
    mode_t tempmode = 0;
    const int status = interrupted(d, sig, &tempmode);
    EXPECT_EQ(tempmode, 0600u);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(WCOREDUMP(status));
    EXPECT_EQ(readfile(d / "out"), kPrecious);
    EXPECT_EQ(entries(d.path), 2u);
  }
}

}  // namespace
