// What the tolvane program tests share: running it, the texts it prints
// on every run, reproducible data, and reading its channel trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness.h"

inline ProgResult tolv(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& cwd = "") {
  return runprog(tolvanepath(), args, input, cwd);
}

inline const std::string& bannertext() {
  static const std::string rule(71, '-');
  static const std::string text =
      "\n" + rule + "\n"
      "  TOLVANE   noise channel file encryptor              V2.1 Rel 1.20\n"
      "  Hides every byte of a file in a window of noise, keyed by a password\n" +
      rule + "\n"
      "\n"
      "                   Amber Gravel Tide (tm) Encryptor\n"
      "\n\n"
      "DO NOT EXPORT THIS SOFTWARE OUTSIDE OF THE UNITED STATES OF AMERICA!\n"
      "\n";
  return text;
}

// The usage text up to its key pause, and after it.
inline const std::string kUsageHead =
    "\n"
    "Usage: TOLVANE cmd infile outfile password {options}\n"
    "\n"
    "Where cmd: is e for encrypt, and d is for decrypt\n"
    "   infile: is the file to encrypt or decrypt\n"
    "  outfile: is the file to create\n"
    " password: is the password to encrypt/decrypt the input file\n"
    "           if you use * for the password, you will be prompted\n"
    "           to enter a password.  You may also use <FILENAME.EXT\n"
    "           to feed a password if you've selected * as your password\n"
    "\n";
inline const std::string kUsageTail =
    "Options:\n"
    "       -s: overrides the default 5 character window size.\n"
    "           -s2 is the minimum, -s31 is the maximum. Using\n\r"
    "           larger size values will enlarge the size of the\n"
    "           output file, but will also increase security.\n"
    "       -v  View Statistics (only for encryption)\n"
    "       -b  Statistical bit fix (only for encryption)\n"
    "       -t  Trace channels (for debugging)\n"
    "       -n  no header (stealth mode)\n"
    "       -o  old version compatibility mode (encrypt for V1.01)\n"
    "\n"
    "       -rf:filename\n"
    "           Use random data from filename for random number source\n"
    "       -rd:devname\n"
    "           Use random data from infinite random number generator device\n"
    "\n\n";

inline const std::string kNoiseEnd =
    "\n\a\a\a!!!END OF RANDOM FILE REACHED BEFORE ENCRYPTION COMPLETED!!!\n: no more noise to draw\n";

// One line of the channel trace.
struct TraceLine {
  int maxchnl = 0;
  int chpos[8] = {};
  int chbit[8] = {};
  uint64_t pos = 0;
  uint64_t size = 0;
  std::string window;  // the window's bytes
  std::string text;    // the line as printed, without its line feed
  bool exact = false;  // the line is exactly what the fields format to
};

inline std::string unhex(const std::string& hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return s;
}

// Reads the fields of one trace line loosely; false when they are not there.
inline bool tracefields(const std::string& line, TraceLine& t) {
  const char* p = line.c_str();
  int used = 0;
  if (sscanf(p, "[%d] %n", &t.maxchnl, &used) != 1 || used == 0) return false;
  p += used;
  for (int i = 0; i < 8; ++i) {
    used = 0;
    if (sscanf(p, "%d:%d %n", &t.chpos[i], &t.chbit[i], &used) != 2 || used == 0) return false;
    p += used;
  }
  unsigned long long pos = 0, size = 0;
  used = 0;
  if (sscanf(p, " pos=%llu/%llu :%n", &pos, &size, &used) != 2 || used == 0) return false;
  p += used;
  t.pos = pos;
  t.size = size;
  const std::string hex = p;
  if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  t.window = unhex(hex);
  return true;
}

// Every line of out that begins with '[' read as a trace line. Fields are
// read loosely and formatted again the way the trace must print them, so a
// line in any other layout is marked as not exact.
inline std::vector<TraceLine> tracelines(const std::string& out) {
  std::vector<TraceLine> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] != '[') continue;
    TraceLine t;
    t.text = line;
    if (tracefields(line, t)) {
      char buf[64];
      std::string again;
      snprintf(buf, sizeof buf, "[%d] ", t.maxchnl);
      again += buf;
      for (int i = 0; i < 8; ++i) {
        snprintf(buf, sizeof buf, "%d:%d ", t.chpos[i], t.chbit[i]);
        again += buf;
      }
      snprintf(buf, sizeof buf, " pos=%6llu/%-6llu :", static_cast<unsigned long long>(t.pos),
               static_cast<unsigned long long>(t.size));
      again += buf;
      for (unsigned char c : t.window) {
        snprintf(buf, sizeof buf, "%02x", c);
        again += buf;
      }
      t.exact = again == line && static_cast<int>(t.window.size()) == t.maxchnl + 1;
    }
    lines.push_back(t);
  }
  return lines;
}

// The windows of a trace, one after the other: what the body must hold.
inline std::string tracebody(const std::vector<TraceLine>& lines) {
  std::string s;
  for (const auto& t : lines) s += t.window;
  return s;
}
