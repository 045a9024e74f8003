#include "common/password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/errprint.h"

void wipepassword(char* buf, size_t cap) { wipebytes(buf, cap); }

void takepassword(char* dst, size_t cap, char* arg) {
  // An argument too long for dst is not cut: dst stays empty, which every
  // length rule refuses.
  if (dst != nullptr && cap > 0) {
    if (strlen(arg) < cap) {
      memcpy(dst, arg, strlen(arg) + 1);
    } else {
      dst[0] = '\0';
    }
  }
  if (strcmp(arg, "*") == 0) return;
  volatile char* c = arg;
  while (*c != '\0') *c++ = '\0';
}

namespace {

// Room for a line longer than allowed (and its CR LF), so that one is
// refused rather than cut short. Locked and listed once, wiped after every
// use.
char gline[PASSWORD_MAX + 3];
char gagain[PASSWORD_MAX + 1];

void holdbuffers() {
  static bool held = false;
  if (held) return;
  held = true;
  holdsecret(gline, sizeof gline);
  holdsecret(gagain, sizeof gagain);
}

// Reads and drops the rest of a line, so that it is left for nothing else.
void droprest(int fd) {
  char c = 0;
  ssize_t n;
  while ((n = read(fd, &c, 1)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && c == '\n') break;
  }
  c = 0;
}

// Reads one line from fd into dst (PASSWORD_MAX + 1 bytes) without its
// line end (LF or CR LF); a last line without a line end counts whole. No
// length minimum here.
PasswordEnd readstripped(int fd, char* dst) {
  holdbuffers();
  const RawLine r = rawline(fd, gline, sizeof gline);
  size_t len = r.len;
  const bool lf = len > 0 && gline[len - 1] == '\n';
  if (lf) {
    --len;
    if (len > 0 && gline[len - 1] == '\r') --len;
  }
  PasswordEnd end = PasswordEnd::ok;
  if (r.failed) {
    end = PasswordEnd::readfailed;
  } else if (!lf && !r.ended) {
    // The buffer filled before the line ended: longer than allowed.
    end = PasswordEnd::badlength;
    droprest(fd);
  } else if (len == 0) {
    end = PasswordEnd::empty;
  } else if (len > PASSWORD_MAX) {
    end = PasswordEnd::badlength;
  } else if (memchr(gline, '\0', len) != nullptr) {
    end = PasswordEnd::zerobyte;
  } else {
    memcpy(dst, gline, len);
    dst[len] = '\0';
  }
  const int err = errno;
  wipebytes(gline, sizeof gline);
  errno = err;
  return end;
}

// Prints prompt and reads one password line at it, without echo on a
// terminal.
PasswordEnd promptstripped(const char* prompt, char* dst) {
  const bool quiet = quietinput();
  fputs(prompt, stdout);
  fflush(stdout);
  const PasswordEnd end = readstripped(STDIN_FILENO, dst);
  const int err = errno;
  if (quiet) loudinput();
  printf("\n");
  errno = err;
  return end;
}

// The prompt by the current rules, asked twice with confirm on a terminal.
PasswordEnd promptnew(char* dst, bool confirm) {
  PasswordEnd end = promptstripped("PASSWORD:>", dst);
  if (end != PasswordEnd::ok || !confirm || isatty(STDIN_FILENO) != 1) return end;
  // A password the length rule refuses is not asked for again.
  const size_t len = strlen(dst);
  if (len < PASSWORD_MIN || len > PASSWORD_MAX) return end;
  end = promptstripped("PASSWORD AGAIN:>", gagain);
  if (end == PasswordEnd::ok && strcmp(dst, gagain) != 0) end = PasswordEnd::mismatch;
  wipebytes(gagain, sizeof gagain);
  return end;
}

// The first line of a password file, or of standard input for "-".
PasswordEnd readpasswordfile(const char* file, char* dst) {
  if (strcmp(file, "-") == 0) {
    const bool quiet = quietinput();
    const PasswordEnd end = readstripped(STDIN_FILENO, dst);
    const int err = errno;
    if (quiet) loudinput();
    errno = err;
    return end;
  }
  const int fd = open(file, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return PasswordEnd::openfailed;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || S_ISDIR(st.st_mode)) {
    const int err = known ? EISDIR : errno;
    close(fd);
    errno = err;
    return PasswordEnd::openfailed;
  }
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    errorf("Warning: other users can read the password file %s (mode %04o)\n", file,
           static_cast<unsigned>(st.st_mode & 07777));
  }
  const PasswordEnd end = readstripped(fd, dst);
  const int err = errno;
  close(fd);
  errno = err;
  return end;
}

}  // namespace

bool promptpassword(char* dst, size_t cap) {
  const bool got = readline(dst, cap, "PASSWORD:>");
  printf("\n");
  return got && dst[0] != '\n' && dst[0] != '\0';
}

PromptEnd promptnewpassword(char* dst, bool confirm) {
  const PasswordEnd end = promptnew(dst, confirm);
  switch (end) {
    case PasswordEnd::ok:
      return PromptEnd::ok;
    case PasswordEnd::badlength:
      wipepassword(dst, PASSWORD_MAX + 1);
      return PromptEnd::toolong;
    case PasswordEnd::mismatch:
      wipepassword(dst, PASSWORD_MAX + 1);
      return PromptEnd::mismatch;
    default:
      wipepassword(dst, PASSWORD_MAX + 1);
      return PromptEnd::empty;
  }
}

bool warnpasswordname(const char* password) {
  if (strchr(password, '/') != nullptr || strcmp(password, ".") == 0 || strcmp(password, "..") == 0) return false;
  struct stat st;
  if (lstat(password, &st) != 0) return false;
  errorf("the password is also the name of a file here: was `*` expanded by the shell? quote it as '*'\n");
  return true;
}

PasswordEnd getpassword(char* dst, const char* file, bool confirm) {
  PasswordEnd end = PasswordEnd::ok;
  if (file != nullptr) {
    end = readpasswordfile(file, dst);
    // An empty first line is a password too short, not a prompt unanswered.
    if (end == PasswordEnd::empty) end = PasswordEnd::badlength;
  } else if (strcmp(dst, "*") == 0) {
    end = promptnew(dst, confirm);
  } else {
    warnpasswordname(dst);
  }
  if (end == PasswordEnd::ok) {
    const size_t len = strlen(dst);
    if (len < PASSWORD_MIN || len > PASSWORD_MAX) end = PasswordEnd::badlength;
  }
  if (end != PasswordEnd::ok) {
    const int err = errno;
    wipepassword(dst, PASSWORD_MAX + 1);
    errno = err;
  }
  return end;
}

void reportpassword(PasswordEnd end, const char* file) {
  switch (end) {
    case PasswordEnd::ok:
      return;
    case PasswordEnd::empty:
      errorf("No password was entered at the prompt\n");
      return;
    case PasswordEnd::badlength:
      errorf("Password must be %zu to %zu characters long!\n", PASSWORD_MIN, PASSWORD_MAX);
      return;
    case PasswordEnd::zerobyte:
      errorf("The password holds a zero byte\n");
      return;
    case PasswordEnd::mismatch:
      errorf("The two passwords differ\n");
      return;
    case PasswordEnd::openfailed:
      errprint("Can't open password file");
      return;
    case PasswordEnd::readfailed:
      errprint(file != nullptr ? "Can't read password file" : "Can't read the password");
      return;
  }
}
