/*
 * Runs the programs under test as child processes in three ways: through pipes that feed standard
 * input and collect output (runprog), with no standard streams at all (runwithoutstdio), or on a
 * pseudo-terminal driven by ptystart, ptyexpect, ptysend and ptyfinish. A PtySession carries the
 * master descriptor, child pid, output seen so far, and exit flag and status from one pty call to
 * the next. ptystart must succeed before the others are used, and ptyfinish ends the session by
 * reaping the child and closing the master. Small file, byte and temporary-folder helpers support
 * the tests.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

std::string tolvanepath() { return TOLVANE_PATH; }
std::string specklerpath() { return SPECKLER_PATH; }

namespace {

// The pointers refer into prog and args, so argv is usable only while they live; the trailing null
// ends the list for execv.
std::vector<char*> makeargv(const std::string& prog, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int decodestatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // A signal death maps to 128 plus its number, so SIGKILL (9) gives 137; anything else gives -1.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

long long nowms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ProgResult runprog(const std::string& prog, const std::vector<std::string>& args, const std::string& input,
                   const std::string& cwd) {
  ProgResult r;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
  auto argv = makeargv(prog, args);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its spare pipe ends; if it kept in[1], its own standard input would
    // never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // 126 means chdir failed and 127 means execv failed, so a test can tell these from the
    // program's own exit codes.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // With SIGPIPE ignored, a child that exits without reading its input makes write fail instead of
  // killing the test process; the setting lasts for the whole process.
  signal(SIGPIPE, SIG_IGN);
  size_t sent = 0;
  // With no input, closing at once lets the child see end of file immediately.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  bool outopen = true, erropen = true;
  char buf[65536];
  // Reading both outputs while feeding input keeps either side from stalling on a full pipe; the
  // loop ends only when both outputs are at end of file and input is closed.
  while (outopen || erropen || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outopen) fds[n++] = {out[0], POLLIN, 0};
    if (erropen) fds[n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in[1]) {
        const ssize_t w = write(in[1], input.data() + sent, input.size() - sent);
        if (w > 0) sent += static_cast<size_t>(w);
        if (w < 0 || sent == input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (fds[i].fd == out[0]) outopen = false; else erropen = false;
        continue;
      }
      (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
    }
  }
  close(out[0]);
  close(err[0]);
  int ws = 0;
  // The child is reaped only after its output is drained, so it never blocks writing to a pipe
  // nobody reads.
  waitpid(pid, &ws, 0);
  r.status = decodestatus(ws);
  return r;
}

int runwithoutstdio(const std::string& prog, const std::vector<std::string>& args, const std::string& cwd) {
  auto argv = makeargv(prog, args);
  const pid_t pid = fork();
  if (pid == 0) {
    // cwd is always used here, so an empty cwd makes chdir fail and yields 126.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    close(0);
    close(1);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  return decodestatus(ws);
}

std::string pseudobytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The +1 gives seed 0 a nonzero start, and the same n and seed always give the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string readfile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writefile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool fileexists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

size_t entries(const std::string& folder) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/suite-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // If mkdtemp fails, path stays empty and the destructor removes nothing.
  if (mkdtemp(buf.data()) != nullptr) path = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

bool ptystart(PtySession& s, const std::string& prog, const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::string>& env) {
  s.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0) return false;
  const char* name = ptsname(s.master);
  if (name == nullptr) return false;
  const std::string slave = name;
  auto argv = makeargv(prog, args);
  s.pid = fork();
  if (s.pid == 0) {
    // setsid followed by TIOCSCTTY makes the slave the child's controlling terminal, so its
    // terminal reads and ISIG signals go through this session.
    setsid();
    const int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0) _exit(126);
    ioctl(fd, TIOCSCTTY, 0);
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
      t.c_lflag |= ECHO | ICANON | ISIG;
      t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);  // keep output bytes as written
      tcsetattr(fd, TCSANOW, &t);
    }
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    close(s.master);
    // LC_ALL is set before the caller's env entries, so an entry can override it.
    setenv("LC_ALL", "C.UTF-8", 1);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  return s.pid > 0;
}

namespace {

// Reads what is available within waitms; false at end of output.
bool ptyread(PtySession& s, int waitms) {
  pollfd p{s.master, POLLIN, 0};
  // A timeout or poll error still counts as open; only a failed read ends the output.
  if (poll(&p, 1, waitms) <= 0) return true;
  char buf[4096];
  const ssize_t got = read(s.master, buf, sizeof buf);
  if (got <= 0) return false;
  s.seen.append(buf, static_cast<size_t>(got));
  return true;
}

}  // namespace

bool ptyexpect(PtySession& s, const std::string& text, int timeoutms, size_t from) {
  const long long end = nowms() + timeoutms;
  // Searching from an offset keeps earlier output from satisfying a later expectation.
  while (s.seen.find(text, from) == std::string::npos) {
    const long long left = end - nowms();
    if (left <= 0) return false;
    // Once output has ended, the text may still have arrived in that last read, so it is checked
    // once more.
    if (!ptyread(s, static_cast<int>(left))) return s.seen.find(text, from) != std::string::npos;
  }
  return true;
}

void ptysend(PtySession& s, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t w = write(s.master, bytes.data() + off, bytes.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

namespace {

bool reap(PtySession& s, bool block) {
  if (s.exited) return true;
  int ws = 0;
  if (waitpid(s.pid, &ws, block ? 0 : WNOHANG) == s.pid) {
    s.exited = true;
    s.status = decodestatus(ws);
  }
  return s.exited;
}

}  // namespace

// Checks every 10 ms, so a timeout of 100 makes about ten tries, for example to wait for a
// password prompt to switch echo off.
bool ptywaitecho(const PtySession& s, bool on, int timeoutms) {
  // The master side reports the terminal's settings.
  for (int waited = 0; waited < timeoutms; waited += 10) {
    struct termios t;
    if (tcgetattr(s.master, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
    usleep(10000);
  }
  return false;
}

bool ptyrunning(PtySession& s, int waitms) {
  const long long end = nowms() + waitms;
  while (nowms() < end) {
    // Output keeps being drained while waiting, so a child writing to the terminal does not stall.
    if (reap(s, false)) return false;
    ptyread(s, 20);
  }
  return !reap(s, false);
}

int ptyfinish(PtySession& s, int timeoutms) {
  const long long end = nowms() + timeoutms;
  while (nowms() < end) {
    // Once the child has exited, output keeps being read until 20 ms pass with nothing new.
    if (!ptyread(s, 50)) break;  // every end of the terminal is closed
    if (reap(s, false)) {
      while (true) {
        pollfd p{s.master, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || !ptyread(s, 0)) break;
      }
      break;
    }
  }
  // The kill happens only when time has run out and the child is still running; the blocking reap
  // then always collects it.
  if (!reap(s, false) && nowms() >= end) kill(s.pid, SIGKILL);
  reap(s, true);
  close(s.master);
  s.master = -1;
  return s.status;
}

bool holdsmatch(const std::string& text, const char* ere) {
  regex_t re;
  // An invalid pattern counts as no match, and a match may fall anywhere in the text.
  if (regcomp(&re, ere, REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}
