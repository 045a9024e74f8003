// The handling around the cryptography, through the real programs: password
// files, the argument that a shell's * became, names planted in a shared
// folder, a failed decryption onto an existing file, the prompt's rules on
// a terminal, and no core dump.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 65533;
const std::string kPrecious = "precious contents";
const std::string kLengthRule = "Password must be 5 to 150 characters long!\n";

struct Stat {
  bool ok = false;
  mode_t mode = 0;
  uid_t uid = 0;
};

Stat statof(const std::string& path) {
  Stat s;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    s.ok = true;
    s.mode = st.st_mode & 07777;
    s.uid = st.st_uid;
  }
  return s;
}

// Runs prog as user uid (group uid, no other groups; -1: as the caller)
// with umask 022, standard input from /dev/null, standard output away;
// returns the status (127: the program could not be started) and standard
// error.
ProgResult runas(int uid, const std::string& prog, const std::vector<std::string>& args, const std::string& cwd) {
  ProgResult r;
  int err[2];
  if (pipe(err) != 0) return r;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    umask(022);
    if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                     setuid(static_cast<uid_t>(uid)) != 0)) {
      _exit(126);
    }
    if (chdir(cwd.c_str()) != 0) _exit(125);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(err[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// Password files: the first line without its line end, the same key as the
// argument; a file others can read gets a warning; "-p:-" is standard
// input; the length rule; with and without -a.
TEST(Safety, PasswordFile) {
  TempDir dir;
  const std::string plain = pseudobytes(3000, 81);
  writefile(dir / "plain", plain);
  writefile(dir / "key", "file pass 1\nnot the password\n");
  ASSERT_EQ(chmod((dir / "key").c_str(), 0600), 0);
  writefile(dir / "open", "file pass 1");
  ASSERT_EQ(chmod((dir / "open").c_str(), 0644), 0);
  const std::string warning = "Warning: other users can read the password file open (mode 0644)\n";
  for (const std::string a : {"", "-a"}) {
    SCOPED_TRACE(a);
    auto with = [&](std::vector<std::string> args) {
      if (!a.empty()) args.push_back(a);
      return args;
    };
    ProgResult r = tolv(with({"e", "plain", "enc", "-p:key"}), "", dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The argument, the world-readable file, standard input and the prompt
    // (with -a; without it the prompt's line feed is part of the key).
    const struct {
      std::vector<std::string> args;
      std::string input;
      std::string err;
    } opens[] = {
        {{"d", "enc", "back", "file pass 1"}, "", ""},
        {{"d", "enc", "back", "/P:open"}, "", warning},
        {{"d", "enc", "back", "-p:-"}, "file pass 1\r\n", ""},
        {{"d", "enc", "back", "*"}, a.empty() ? "file pass 1" : "file pass 1\n", ""},
    };
    for (const auto& o : opens) {
      SCOPED_TRACE(o.args[3]);
      unlink((dir / "back").c_str());
      r = tolv(with(o.args), o.input, dir.path);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, o.err);
      EXPECT_TRUE(readfile(dir / "back") == plain);
    }
  }

  // Refusals: status 1, one line, nothing left.
  writefile(dir / "short", "abcd\n");
  writefile(dir / "long", std::string(151, 'L') + "\n");
  writefile(dir / "max", std::string(150, 'M'));
  for (const char* f : {"short", "long", "max"}) ASSERT_EQ(chmod((dir / f).c_str(), 0600), 0);
  ASSERT_EQ(tolv({"e", "plain", "enc", "-p:max"}, "", dir.path).status, 0);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"e", "plain", "out", "-p:short"}, kLengthRule},
      {{"e", "plain", "out", "-p:long", "-a"}, kLengthRule},
      {{"e", "plain", "out", "-p:none"}, "Can't open password file: No such file or directory\n"},
      {{"e", "plain", "out", "secret", "-p:key"}, "-p:FILE takes the password's place, argument 4: -p:key\n"},
  };
  for (const auto& f : refusals) {
    SCOPED_TRACE(f.args[3]);
    const ProgResult r = tolv(f.args, "", dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, f.err);
    EXPECT_FALSE(fileexists(dir / "out"));
  }
}

// An unquoted * that the shell turned into the one file's name becomes the
// password: the run warns on standard error. Quoted, nothing is said.
TEST(Safety, ExpandedStarWarns) {
  TempDir dir;
  writefile(dir / "message.txt", "hello there");
  const std::string warning =
      "the password is also the name of a file here: was `*` expanded by the shell? quote it as '*'\n";
  ProgResult r = runprog("/bin/sh", {"-c", "exec \"$0\" e message.txt crypt.bin * -n", tolvanepath()}, "", dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, warning);
  // The key really is the name.
  r = tolv({"d", "crypt.bin", "back", "message.txt", "-n"}, "", dir.path);
  EXPECT_EQ(readfile(dir / "back"), "hello there");
  r = runprog("/bin/sh", {"-c", "exec \"$0\" e message.txt crypt2.bin '*' -n", tolvanepath()}, "quiet words\n",
              dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Outputs in a shared folder (writable by all, sticky, like /tmp): a name
// another user planted is refused, whoever runs the program; a replaced
// file never keeps another user's ownership or a more open mode.
TEST(Safety, PlantedNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as other users and run as uid 65534";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  const std::string shared = dir / "shared", home = dir / "home";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  writefile(dir / "plain", pseudobytes(500, 82));
  ASSERT_EQ(chmod((dir / "plain").c_str(), 0644), 0);
  const std::string prog = tolvanepath();
  auto plant = [&](const std::string& path, uid_t uid, mode_t mode) {
    writefile(path, kPrecious);
    EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
  };
  auto refusal = [](const std::string& name) {
    return "Output file " + name +
           " belongs to another user in a shared folder (writable by all, sticky); refusing to replace it\n";
  };
  if (runas(kNobody, prog, {"?"}, dir.path).status == 127) {
    GTEST_SKIP() << "the built program cannot be run as uid 65534 from here (a folder on its path is closed)";
  }

  // Root writing onto a name nobody planted.
  plant(shared + "/planted", kNobody, 0666);
  ProgResult r = runas(-1, prog, {"e", "../plain", "planted", "secret"}, shared);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal("planted"));
  EXPECT_EQ(readfile(shared + "/planted"), kPrecious);
  EXPECT_EQ(statof(shared + "/planted").uid, kNobody);

  // A link another user planted, to a file root owns elsewhere.
  writefile(home + "/target", kPrecious);
  ASSERT_EQ(symlink((home + "/target").c_str(), (shared + "/link").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/link").c_str(), kNobody, kNobody), 0);
  r = runas(-1, prog, {"e", "../plain", "link", "secret"}, shared);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal("link"));
  EXPECT_EQ(readfile(home + "/target"), kPrecious);

  // An unprivileged user writing onto a name a third user planted, and onto
  // a new name (its own file, 0666 less its umask).
  plant(shared + "/byother", kOther, 0666);
  r = runas(kNobody, prog, {"e", "../plain", "byother", "secret"}, shared);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal("byother"));
  EXPECT_EQ(readfile(shared + "/byother"), kPrecious);
  r = runas(kNobody, prog, {"e", "../plain", "mine", "secret"}, shared);
  EXPECT_EQ(r.status, 0) << r.err;
  Stat s = statof(shared + "/mine");
  EXPECT_EQ(s.uid, kNobody);
  EXPECT_EQ(s.mode, 0644u);
  // Its own planted name again: replaced, mode no more open than 0644.
  ASSERT_EQ(chmod((shared + "/mine").c_str(), 0666), 0);
  r = runas(kNobody, prog, {"e", "../plain", "mine", "secret"}, shared);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(statof(shared + "/mine").mode, 0644u);
  // Root may replace what it owns in the shared folder (the folder's
  // owner's names are not refused).
  plant(shared + "/rootfile", 0, 0600);
  r = runas(-1, prog, {"e", "../plain", "rootfile", "secret"}, shared);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(statof(shared + "/rootfile").mode, 0600u);

  // Outside a shared folder root replaces another user's world-writable
  // file: the result is root's, with 0666 less the umask.
  plant(home + "/theirs", kNobody, 0666);
  r = runas(-1, prog, {"e", "../plain", "theirs", "secret"}, home);
  EXPECT_EQ(r.status, 0) << r.err;
  s = statof(home + "/theirs");
  EXPECT_EQ(s.uid, 0u);
  EXPECT_EQ(s.mode, 0644u);
  EXPECT_NE(readfile(home + "/theirs"), kPrecious);
}

// A wrong password ends early (status 5) and the file of the output's name
// stays as it was; decrypting to a new name keeps the partial result.
TEST(Safety, WrongPasswordKeepsTheExistingFile) {
  TempDir dir;
  const std::string plain = pseudobytes(30000, 83);
  writefile(dir / "precious.txt", plain);
  ASSERT_EQ(tolv({"e", "precious.txt", "precious.enc", "right password"}, "", dir.path).status, 0);
  ProgResult r = tolv({"d", "precious.enc", "precious.txt", "typo password"}, "", dir.path);
  ASSERT_EQ(r.status, 5) << r.err;
  EXPECT_TRUE(readfile(dir / "precious.txt") == plain);
  EXPECT_NE(r.err.find("The existing file precious.txt is left as it was; decrypt to a new name to get the "
                       "partial result\n"),
            std::string::npos)
      << r.err;
  r = tolv({"d", "precious.enc", "partial.txt", "typo password"}, "", dir.path);
  EXPECT_EQ(r.status, 5);
  EXPECT_TRUE(fileexists(dir / "partial.txt"));
}

// The prompt with -a on a terminal: no echo, 5 to 150 characters (a
// shorter or longer line refused at once), asked twice to encrypt and the
// two must match; once to decrypt. The line end is not part of the key.
TEST(Safety, PromptRulesOnATerminal) {
  TempDir dir;
  const std::string plain = pseudobytes(200, 84);
  writefile(dir / "plain", plain);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int status;
    std::string err;
  } cases[] = {
      {"too short", {"abcd"}, 1, kLengthRule},
      {"too long", {std::string(151, 'l')}, 1, kLengthRule},
      {"the two differ", {"first pass", "other pass"}, 1, "The two passwords differ\n"},
      {"longest", {std::string(150, 'm'), std::string(150, 'm')}, 0, ""},
      {"accepted", {"good pass phrase", "good pass phrase"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir / "enc").c_str());
    PtySession s;
    ASSERT_TRUE(ptystart(s, tolvanepath(), {"e", "plain", "enc", "*", "-a"}, dir.path));
    size_t at = 0;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      ASSERT_TRUE(ptyexpect(s, i == 0 ? "PASSWORD:>" : "PASSWORD AGAIN:>", 5000, at));
      ASSERT_TRUE(ptywaitecho(s, false));
      at = s.seen.size();
      ptysend(s, c.lines[i] + "\n");
    }
    EXPECT_EQ(ptyfinish(s, 20000), c.status);
    EXPECT_NE(s.seen.find(c.err), std::string::npos) << s.seen;
    EXPECT_EQ(s.seen.find(c.lines[0]), std::string::npos);  // never echoed
    EXPECT_EQ(s.seen.find("PASSWORD AGAIN:>") != std::string::npos, c.lines.size() > 1);
    EXPECT_EQ(fileexists(dir / "enc"), c.status == 0);
  }

  // Decryption asks once; a file holding the line decrypts it too.
  PtySession s;
  ASSERT_TRUE(ptystart(s, tolvanepath(), {"d", "enc", "back", "*"}, dir.path));
  ASSERT_TRUE(ptyexpect(s, "PASSWORD:>"));
  ASSERT_TRUE(ptywaitecho(s, false));
  ptysend(s, "good pass phrase\n");
  EXPECT_EQ(ptyfinish(s, 20000), 0);
  EXPECT_EQ(s.seen.find("AGAIN"), std::string::npos);
  EXPECT_TRUE(readfile(dir / "back") == plain);
  writefile(dir / "key", "good pass phrase\n");
  ASSERT_EQ(chmod((dir / "key").c_str(), 0600), 0);
  const ProgResult r = tolv({"d", "enc", "back2", "-p:key"}, "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readfile(dir / "back2") == plain);
}

// A prompted line without a final line end (a file or pipe whose last line
// has none) is taken whole, as the same line with one is.
TEST(Safety, PromptedLastLineWithoutLineEnd) {
  TempDir dir;
  const std::string plain = pseudobytes(100, 85);
  writefile(dir / "plain", plain);
  ProgResult r = runprog("/bin/sh", {"-c", "printf 'Quiet harbour 42' | exec \"$0\" e plain enc '*' -a", tolvanepath()},
                         "", dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  r = tolv({"d", "enc", "back", "*"}, "Quiet harbour 42\n", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readfile(dir / "back") == plain);
}

// Opens the writing end of a FIFO once a reader has opened it; -1 when none
// does within five seconds.
int fifowriter(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The soft and hard core size limits /proc shows for pid.
std::string corelimit(pid_t pid) {
  const std::string limits = readfile("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max core file size");
  if (at == std::string::npos) return "?";
  std::string line = limits.substr(at + 18, limits.find('\n', at) - at - 18);
  std::string words;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) words += (words.empty() ? "" : " ") + line.substr(i, j - i);
    i = j;
  }
  return words;
}

bool anycore(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().rfind("core", 0) == 0) return true;
  }
  return false;
}

// Starts sh -c script (core dumps allowed) in folder; the script execs
// the program. Returns the pid.
pid_t startwithcores(const std::string& folder, const std::string& script, const std::string& prog) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    for (int i = 1; i < NSIG; ++i) signal(i, SIG_DFL);
    if (chdir(folder.c_str()) != 0) _exit(125);
    const std::string full = "ulimit -c unlimited 2>/dev/null || ulimit -c \"$(ulimit -H -c)\"; " + script;
    execl("/bin/sh", "sh", "-c", full.c_str(), prog.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// SIGQUIT (whose default is a core dump) with core dumps allowed by the
// shell leaves no core: the program turned them off at its start. A
// process that does not turn them off shows whether this system dumps
// cores at all, so the check is not empty.
TEST(Safety, NoCoreDump) {
  TempDir dir;
  writefile(dir / "plain", pseudobytes(2000, 86));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);

  // The control: sleep, killed the same way.
  TempDir control;
  const pid_t sleeper = startwithcores(control.path, "exec sleep 30", "sh");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(sleeper, SIGQUIT);
  int ws = 0;
  waitpid(sleeper, &ws, 0);
  const bool dumps = WIFSIGNALED(ws) && WCOREDUMP(ws);
  if (!dumps) std::printf("note: this system dumps no core for SIGQUIT even when allowed; checking the limit only\n");

  const pid_t pid = startwithcores(dir.path, "exec \"$0\" e plain enc secret -rd:fifo", tolvanepath());
  const int fd = fifowriter(dir / "fifo");
  ASSERT_GE(fd, 0);
  const std::string some = pseudobytes(500, 87);
  EXPECT_EQ(write(fd, some.data(), some.size()), static_cast<ssize_t>(some.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(corelimit(pid), "0 0 bytes");
  kill(pid, SIGQUIT);
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  close(fd);
  ASSERT_TRUE(WIFSIGNALED(ws));
  EXPECT_EQ(WTERMSIG(ws), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(ws));
  EXPECT_FALSE(anycore(dir.path));
  if (dumps) {
    EXPECT_TRUE(anycore(control.path) || readfile("/proc/sys/kernel/core_pattern").rfind("|", 0) == 0);
  }

  // speckler, held at its usage text's pause on a terminal.
  if (!fileexists(specklerpath())) return;
  PtySession s;
  ASSERT_TRUE(ptystart(s, "/bin/sh", {"-c", "ulimit -c unlimited 2>/dev/null; exec \"$0\"", specklerpath()},
                       dir.path));
  ASSERT_TRUE(ptyexpect(s, "[MORE]"));
  EXPECT_EQ(corelimit(s.pid), "0 0 bytes");
  kill(s.pid, SIGQUIT);
  EXPECT_EQ(ptyfinish(s), 128 + SIGQUIT);
  EXPECT_FALSE(anycore(dir.path));
}

}  // namespace
