// Passwords in process: the prompt's and the password file's rules, read
// from standard input without stdio's buffer, and the process kept out of
// core dumps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/password.h"
#include "tests/harness.h"

namespace {

// Runs fn in a child whose standard input is a pipe fed input (closed after
// it) and whose standard output and error go to files; returns the child's
// exit status and what it printed on standard error.
struct Child {
  int status = -1;
  std::string err;
};

template <typename Fn>
Child withinput(const std::string& input, Fn fn) {
  TempDir d;
  Child c;
  int p[2];
  if (pipe(p) != 0) return c;
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[1]);
    dup2(p[0], 0);
    close(p[0]);
    const int out = open((d / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((d / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    const int status = fn();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }
  close(p[0]);
  if (!input.empty() && write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) c.status = -2;
  close(p[1]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  if (c.status != -2) c.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  c.err = readfile(d / "err");
  return c;
}

// The new-style prompt, and what is left on standard input after it: the
// child exits with 10 + the PromptEnd, after checking the password and
// that the rest of the input is exactly rest.
Child prompted(const std::string& input, const std::string& want, const std::string& rest) {
  return withinput(input, [&] {
    char pw[PASSWORD_MAX + 1] = {};
    const PromptEnd end = promptnewpassword(pw, true);
    if (end == PromptEnd::ok && want != pw) return 1;
    char left[512];
    const ssize_t n = read(0, left, sizeof left);
    if (std::string(left, n > 0 ? static_cast<size_t>(n) : 0) != rest) return 2;
    return 10 + static_cast<int>(end);
  });
}

// A last line without a line end is taken whole (it once was refused as
// too long); the line end (LF or CR LF) is never part of the password; a
// line over 150 characters is refused, not cut, and none of it is left
// for anything else; nothing after the line is read.
TEST(Prompt, TheNewRules) {
  const int ok = 10 + static_cast<int>(PromptEnd::ok);
  const int empty = 10 + static_cast<int>(PromptEnd::empty);
  const int toolong = 10 + static_cast<int>(PromptEnd::toolong);
  EXPECT_EQ(prompted("Quiet harbour 42", "Quiet harbour 42", "").status, ok);
  EXPECT_EQ(prompted("Quiet harbour 42\n", "Quiet harbour 42", "").status, ok);
  EXPECT_EQ(prompted("Quiet harbour 42\r\nnext line\n", "Quiet harbour 42", "next line\n").status, ok);
  EXPECT_EQ(prompted(std::string(150, 'p') + "\nrest", std::string(150, 'p'), "rest").status, ok);
  EXPECT_EQ(prompted(std::string(150, 'p'), std::string(150, 'p'), "").status, ok);
  EXPECT_EQ(prompted(std::string(151, 'p') + "\nrest", "", "rest").status, toolong);
  EXPECT_EQ(prompted(std::string(151, 'p'), "", "").status, toolong);
  EXPECT_EQ(prompted(std::string(400, 'p') + "\nrest", "", "rest").status, toolong);
  EXPECT_EQ(prompted("\nrest", "", "rest").status, empty);
  EXPECT_EQ(prompted("", "", "").status, empty);
}

// getpassword: every source, the length rule, and the one line
// reportpassword prints.
Child got(const std::string& input, const char* arg, const char* file, const std::string& want, bool confirm = false) {
  return withinput(input, [&] {
    char pw[PASSWORD_MAX + 1] = {};
    if (arg != nullptr) snprintf(pw, sizeof pw, "%s", arg);
    const PasswordEnd end = getpassword(pw, file, confirm);
    if (end == PasswordEnd::ok && want != pw) return 1;
    if (end != PasswordEnd::ok && pw[0] != '\0') return 2;  // wiped
    reportpassword(end, file);
    return 10 + static_cast<int>(end);
  });
}

TEST(Password, SourcesAndRules) {
  TempDir d;
  const std::string key = d / "key";
  const int ok = 10 + static_cast<int>(PasswordEnd::ok);
  const int badlength = 10 + static_cast<int>(PasswordEnd::badlength);
  const std::string lengthline = "Password must be 5 to 150 characters long!\n";

  // A private file: its first line, without the line end, and no warning.
  writefile(key, "file pass 1\r\nsecond line\n");
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  Child c = got("", nullptr, key.c_str(), "file pass 1");
  EXPECT_EQ(c.status, ok);
  EXPECT_EQ(c.err, "");
  // Readable by others: accepted, with one warning line.
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  c = got("", nullptr, key.c_str(), "file pass 1");
  EXPECT_EQ(c.status, ok);
  EXPECT_EQ(c.err, "Warning: other users can read the password file " + key + " (mode 0644)\n");
  ASSERT_EQ(chmod(key.c_str(), 0640), 0);
  EXPECT_NE(got("", nullptr, key.c_str(), "file pass 1").err, "");
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);

  // No line end at all, and "-" for standard input.
  writefile(key, "no line end");
  EXPECT_EQ(got("", nullptr, key.c_str(), "no line end").status, ok);
  EXPECT_EQ(got("from stdin\nmore", nullptr, "-", "from stdin").status, ok);

  // Lengths: 5 to 150; longer refused, not cut.
  struct Case {
    std::string line;
    int status;
  } lengths[] = {
      {"four\n", badlength}, {"fives\n", ok}, {std::string(150, 'x') + "\n", ok},
      {std::string(151, 'x') + "\n", badlength}, {std::string(1000, 'x'), badlength}, {"\n", badlength}, {"", badlength},
  };
  for (const auto& l : lengths) {
    SCOPED_TRACE(l.line.size());
    writefile(key, l.line);
    const std::string want = l.line.substr(0, l.line.find('\n'));
    c = got("", nullptr, key.c_str(), want);
    EXPECT_EQ(c.status, l.status);
    EXPECT_EQ(c.err, l.status == ok ? "" : lengthline);
  }

  // A file that cannot be opened, and a folder.
  c = got("", nullptr, (d / "none").c_str(), "");
  EXPECT_EQ(c.status, 10 + static_cast<int>(PasswordEnd::openfailed));
  EXPECT_EQ(c.err, "Can't open password file: No such file or directory\n");
  c = got("", nullptr, d.path.c_str(), "");
  EXPECT_EQ(c.err, "Can't open password file: Is a directory\n");
  writefile(key, std::string("zero\0byte\n", 10));
  EXPECT_EQ(got("", nullptr, key.c_str(), "").err, "The password holds a zero byte\n");

  // The prompt: its line end is not the password; no password at all.
  EXPECT_EQ(got("typed pass\n", "*", nullptr, "typed pass").status, ok);
  c = got("", "*", nullptr, "");
  EXPECT_EQ(c.status, 10 + static_cast<int>(PasswordEnd::empty));
  EXPECT_EQ(c.err, "No password was entered at the prompt\n");
  EXPECT_EQ(got("abc\n", "*", nullptr, "").err, lengthline);

  // An argument: the length rule, and no stdin read.
  EXPECT_EQ(got("", "argument pass", nullptr, "argument pass").status, ok);
  EXPECT_EQ(got("", "abcd", nullptr, "").status, badlength);
}

// An argument too long for the buffer is not cut: the buffer stays empty,
// which the length rule refuses; the argument is blanked all the same.
TEST(Password, TakenArgumentIsNeverCut) {
  std::string arg(151, 'a');
  char pw[PASSWORD_MAX + 1] = "x";
  takepassword(pw, sizeof pw, arg.data());
  EXPECT_STREQ(pw, "");
  EXPECT_EQ(arg, std::string(151, '\0'));
  std::string fits(150, 'b');
  takepassword(pw, sizeof pw, fits.data());
  EXPECT_EQ(std::string(pw), std::string(150, 'b'));
  std::string star = "*";
  takepassword(pw, sizeof pw, star.data());
  EXPECT_STREQ(pw, "*");
  EXPECT_EQ(star, "*");
}

// The warning for an argument that is a file's name here: one stat.
TEST(Password, ArgumentThatNamesAFileWarns) {
  TempDir d;
  writefile(d / "holiday.jpg", "x");
  const auto warned = [&](const char* pw) {
    return withinput("", [&] {
      if (chdir(d.path.c_str()) != 0) return 3;
      return warnpasswordname(pw) ? 1 : 0;
    });
  };
  const Child c = warned("holiday.jpg");
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "the password is also the name of a file here: was `*` expanded by the shell? quote it as '*'\n");
  EXPECT_EQ(warned("holiday.png").status, 0);
  EXPECT_EQ(warned("..").status, 0);
  EXPECT_EQ(warned("./holiday.jpg").status, 0);
}

// protectprocess turns core dumps off; the secrets listed are wiped at exit.
TEST(Secrets, NoCoreDumpAndWipedAtExit) {
  const Child c = withinput("", [] {
    protectprocess();
    struct rlimit core;
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) return 1;
    return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 2;
  });
  EXPECT_EQ(c.status, 0);

  // A listed region is wiped by wipesecrets (which exit and the signal
  // handler call) and dropped by dropsecret.
  static char secret[64];
  snprintf(secret, sizeof secret, "%s", "very secret");
  holdsecret(secret, sizeof secret);
  wipesecrets();
  EXPECT_EQ(secret[0], '\0');
  snprintf(secret, sizeof secret, "%s", "very secret");
  dropsecret(secret, sizeof secret);
  EXPECT_EQ(std::string(secret, sizeof secret), std::string(sizeof secret, '\0'));
  snprintf(secret, sizeof secret, "%s", "not listed");
  wipesecrets();
  EXPECT_STREQ(secret, "not listed");
}

}  // namespace
