// What the tolvane program tests share: running it, the texts it prints
// on every run, reproducible data, a round trip, a file worked out by hand,
// and reading its channel trace.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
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

// One encryption and its decryption.
struct Trip {
  std::string password = "Pass word 1";
  std::vector<std::string> both = {};     // options of both passes: -s, -n, -a
  std::vector<std::string> encrypt = {};  // of encryption alone: -o, -b, the noise
  std::string input = {};                 // standard input of each pass, for a prompt
};

struct TripRun {
  ProgResult enc, dec;
  std::string file;  // the encrypted file, as encryption left it
};

// Encrypts plain (the file plain in dir) into enc, lets between change enc,
// and decrypts it into back, a new file: both passes must succeed without a
// word on standard error and give plain back.
inline TripRun roundtrip(const TempDir& dir, const std::string& plain, const Trip& t,
                         const std::function<void(const std::string& enc)>& between = {}) {
  TripRun r;
  writefile(dir / "plain", plain);
  std::vector<std::string> enc = {"e", "plain", "enc", t.password};
  enc.insert(enc.end(), t.both.begin(), t.both.end());
  enc.insert(enc.end(), t.encrypt.begin(), t.encrypt.end());
  r.enc = runprog(tolvanepath(), enc, t.input, dir.path);
  EXPECT_EQ(r.enc.status, 0) << r.enc.err;
  EXPECT_EQ(r.enc.err, "");
  r.file = readfile(dir / "enc");
  if (between) between(dir / "enc");
  std::vector<std::string> dec = {"d", "enc", "back", t.password};
  dec.insert(dec.end(), t.both.begin(), t.both.end());
  unlink((dir / "back").c_str());
  r.dec = runprog(tolvanepath(), dec, t.input, dir.path);
  EXPECT_EQ(r.dec.status, 0) << r.dec.err;
  EXPECT_EQ(r.dec.err, "");
  EXPECT_TRUE(fileexists(dir / "back"));
  EXPECT_TRUE(readfile(dir / "back") == plain) << "decrypted file differs";
  return r;
}

// The 101-byte header: text, line feed, carriage return, a zero, 00 1A 04,
// zeros up to offset 100 (byte 50 is 01 when sealed), the window limit.
inline std::string fileheader(bool old, int limit, bool sealed = false) {
  std::string h = old ? "Encrypted by Amber Gravel Tide.  V2.0 940322\n\r"
                      : "Encrypted by TOLVANE Rel 1.2     V2.1 940517\n\r";
  h += std::string("\0\0\x1a\x04", 4) + std::string(51, '\0');
  if (sealed) h[50] = 1;
  h[100] = static_cast<char>(limit);
  return h;
}

// Files worked out by hand, step by step, and not by the program, so that
// its trace is not the only witness of what a file holds: "Hi" under the
// password "secret", the default window limit 5, and the noise 0f 20 31
// 42 ..., each byte 0x11 more than the one before (handnoise). Bytes in
// hexadecimal.
//
// Key schedule: keymix = a7 ^ rotl('t', 0 places) ^ rotr('s', 7 places) =
// a7 ^ 74 ^ e6 = 35; maxchnl = (35 + 53 decimal) % 6 = 4; channel k at
// position "secretse"[k] % 5 = 0 1 4 4 1 1 0 1, in bits 4 0 7 2 6 1 5 3;
// the command byte at (35 >> 3) % 5 = 1.
//
// With the length prefix the carried bytes 00 00 00 02 48 69 chain to
// 00 00 00 02 4a 21, and the keystream of s e c r e t (each character and
// its index's parity), 11 43 00 20 da 90, scrambles them to
// 11 43 00 22 90 b1. So window 0 sets channels 0 (byte 0, bit 4) and 4
// (byte 1, bit 6) and clears the other six: 0f 20 31 42 53 becomes
// 1f 60 31 42 53. After each window, its command byte (at position 1
// throughout), the action that bits 5 and 6 choose, and the mix:
//   0: 60, 3 (size), b1: newmax 4, so window 1 is 5 bytes again
//   1: 75, 3, 53: newmax 1, raised to 2: 3 bytes from here on
//   2: 80, 0 (exchange), a2: the masks of channels 4 and 2 trade places
//   3: bd, 1, e7: exchange index 7, so none; rb0 = c1 and rb1 = c6 rotate
//      the masks up
//   4: 30, 1, 25: channel 5 exchanged with itself
// and the positions from the re-keying's two formulas.
//
// Without it (-o): 48 69 chain to 48 21 and scramble to 59 62; after
// window 0: 60, 3, b9: newmax 4.
struct HandWindow {
  int maxchnl;
  int pos[8];  // channel k's position in the window
  int bit[8];  // and its bit there
  const char* written;
};

inline const std::vector<HandWindow> kHandWindows = {
    {4, {0, 1, 4, 4, 1, 1, 0, 1}, {4, 0, 7, 2, 6, 1, 5, 3}, "1f60314253"},
    {4, {4, 3, 1, 3, 3, 3, 0, 3}, {4, 0, 7, 2, 6, 1, 5, 3}, "64758691b8"},
    {2, {0, 1, 2, 1, 1, 1, 0, 1}, {4, 0, 7, 2, 6, 1, 5, 3}, "89805b"},
    {2, {2, 0, 1, 0, 0, 0, 2, 0}, {4, 0, 6, 2, 7, 1, 5, 3}, "63bd0e"},
    {2, {2, 2, 1, 2, 0, 2, 2, 2}, {3, 4, 0, 6, 2, 7, 1, 5}, "1f3021"},
    {2, {1, 2, 1, 1, 1, 0, 1, 2}, {3, 4, 0, 6, 2, 7, 1, 5}, "d22c64"},
};

inline const std::vector<HandWindow> kHandOldWindows = {
    {4, {0, 1, 4, 4, 1, 1, 0, 1}, {4, 0, 7, 2, 6, 1, 5, 3}, "3f60314257"},
    {4, {2, 0, 4, 0, 1, 0, 3, 0}, {4, 0, 7, 2, 6, 1, 5, 3}, "633586b728"},
};

// Bytes written as hexadecimal digits.
inline std::string unhex(const std::string& hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return s;
}

// The first count windows of a hand-worked file, one after the other.
inline std::string handbody(const std::vector<HandWindow>& windows, size_t count = SIZE_MAX) {
  std::string s;
  for (size_t i = 0; i < windows.size() && i < count; ++i) s += unhex(windows[i].written);
  return s;
}

inline std::string handnoise(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(0x0F + 0x11 * i);
  return s;
}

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
