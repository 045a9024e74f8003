// Test support: running the programs as a user would, capturing what they
// print, in scratch folders, with or without a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ProgResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Paths of the built programs.
std::string tolvanepath();
std::string specklerpath();

// Runs prog with args in a new session with no controlling terminal,
// feeding input on standard input (closed after it). cwd, when not empty,
// is the working folder.
ProgResult runprog(const std::string& prog, const std::vector<std::string>& args,
                   const std::string& input = "", const std::string& cwd = "");

// Runs prog in cwd with standard input and output closed (as some
// supervisors start programs) and standard error on /dev/null; returns the
// exit status.
int runwithoutstdio(const std::string& prog, const std::vector<std::string>& args, const std::string& cwd);

// Reproducible bytes of every value (xorshift; no cryptographic claim).
std::string pseudobytes(size_t n, uint32_t seed);

std::string readfile(const std::string& path);
void writefile(const std::string& path, const std::string& data);
bool fileexists(const std::string& path);
// How many entries folder holds, hidden ones included: what a run left.
size_t entries(const std::string& folder);
// Whether text holds a match of the POSIX extended regular expression ere
// (anchor it with ^ and $ to match the whole text).
bool holdsmatch(const std::string& text, const char* ere);

// A scratch folder, removed with everything in it when it goes out of scope.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A program running on a pseudo-terminal that is its controlling terminal
// and its standard input, output and error.
struct PtySession {
  int master = -1;
  int pid = -1;
  bool exited = false;
  int status = -1;
  std::string seen;  // everything the program wrote so far
};

// Starts prog on a new pseudo-terminal (echo on, canonical mode, UTF-8
// locale unless env overrides it with NAME=VALUE entries).
bool ptystart(PtySession& s, const std::string& prog, const std::vector<std::string>& args,
              const std::string& cwd = "", const std::vector<std::string>& env = {});
// Reads until text has appeared in s.seen (after position from), or until
// timeoutms passes; true when it appeared.
bool ptyexpect(PtySession& s, const std::string& text, int timeoutms = 5000, size_t from = 0);
// Types bytes on the terminal.
void ptysend(PtySession& s, const std::string& bytes);
// Waits until the terminal's echo is as wanted (the program has switched
// its mode); false when it was not within timeoutms.
bool ptywaitecho(const PtySession& s, bool on, int timeoutms = 5000);
// True when the program is still running after waitms.
bool ptyrunning(PtySession& s, int waitms);
// Reads the rest of the output and waits for the program; returns its status.
int ptyfinish(PtySession& s, int timeoutms = 10000);
