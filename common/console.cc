#include "common/console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/files.h"
#include "common/secrets.h"

namespace {

// The terminal whose settings are changed for the moment, so that a signal
// arriving in the middle leaves it as it was found.
volatile sig_atomic_t gttyfd = -1;
struct termios gsaved;

void endonsignal(int sig) {
  if (gttyfd >= 0) tcsetattr(gttyfd, TCSANOW, &gsaved);
  removeunfinished();
  wipesecrets();
  // The signal's own action then ends the process, so the caller sees the
  // usual 128 + signal number.
  signal(sig, SIG_DFL);
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Every signal that ends a process by default and can be caught.
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};
constexpr int kNumSignals = sizeof kSignals / sizeof kSignals[0];
struct sigaction gsavedact[kNumSignals];
int gholds = 0;

// Applies mode to fd, remembering the old settings until leavemode().
bool entermode(int fd, const struct termios& mode) {
  if (tcgetattr(fd, &gsaved) != 0) return false;
  gttyfd = fd;
  holdsignals();
  if (tcsetattr(fd, TCSANOW, &mode) != 0) {
    gttyfd = -1;
    releasesignals();
    return false;
  }
  return true;
}

void leavemode() {
  if (gttyfd < 0) return;
  tcsetattr(gttyfd, TCSANOW, &gsaved);
  gttyfd = -1;
  releasesignals();
}

}  // namespace

// A signal the caller ignores (a background job, nohup) stays ignored.
void holdsignals() {
  if (gholds++ > 0) return;
  for (int i = 0; i < kNumSignals; ++i) {
    sigaction(kSignals[i], nullptr, &gsavedact[i]);
    if (gsavedact[i].sa_handler != SIG_IGN) signal(kSignals[i], endonsignal);
  }
}

void releasesignals() {
  if (gholds == 0 || --gholds > 0) return;
  for (int i = 0; i < kNumSignals; ++i) sigaction(kSignals[i], &gsavedact[i], nullptr);
}

bool stdoutisterminal() { return isatty(STDOUT_FILENO) == 1; }

bool stdoutisutf8() {
  static int cached = -1;
  if (cached < 0) {
    cached = 0;
    if (stdoutisterminal()) {
      const char* old = setlocale(LC_CTYPE, nullptr);
      char keep[64] = "C";
      if (old != nullptr) snprintf(keep, sizeof keep, "%s", old);
      if (setlocale(LC_CTYPE, "") != nullptr) {
        const char* cs = nl_langinfo(CODESET);
        cached = cs != nullptr && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
      }
      setlocale(LC_CTYPE, keep);
    }
  }
  return cached == 1;
}

void waitkey() {
  fflush(stdout);
  if (!stdoutisterminal()) return;
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct termios mode;
  if (tcgetattr(fd, &mode) == 0) {
    // Interrupt keys arrive as plain bytes here so the terminal is always
    // restored; Ctrl-C is then passed on as the signal it stands for.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (entermode(fd, mode)) {
      // One read takes a whole key, escape sequences of arrow keys included.
      unsigned char key[16];
      ssize_t n;
      do {
        n = read(fd, key, sizeof key);
      } while (n < 0 && errno == EINTR);
      leavemode();
      if (n > 0 && key[0] == 0x03) {
        close(fd);
        raise(SIGINT);
      }
    }
  }
  close(fd);
}

RawLine rawline(int fd, char* buf, size_t cap) {
  RawLine r;
  while (r.len + 1 < cap) {
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.failed = true;
      break;
    }
    if (n == 0) {
      r.ended = true;
      break;
    }
    buf[r.len++] = c;
    if (c == '\n') break;
  }
  buf[r.len] = '\0';
  return r;
}

bool quietinput() {
  if (isatty(STDIN_FILENO) != 1) return false;
  struct termios mode;
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  mode.c_lflag |= ECHONL;
  return entermode(STDIN_FILENO, mode);
}

void loudinput() { leavemode(); }

bool readline(char* buf, size_t cap, const char* prompt) {
  const bool quiet = quietinput();
  if (prompt != nullptr) {
    fputs(prompt, stdout);
    fflush(stdout);
  }
  const RawLine r = rawline(STDIN_FILENO, buf, cap);
  if (quiet) loudinput();
  return r.len > 0;
}
