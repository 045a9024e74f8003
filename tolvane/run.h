// The state of one TOLVANE run: settings from the command line, the open
// streams and the cipher. The entry fills it; the passes work on it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/progress.h"
#include "engine/cipher.h"
#include "tolvane/noise.h"
#include "tolvane/stats.h"

// Exit statuses of the program.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 1;
inline constexpr int EXIT_REFUSED = 2;    // not an encrypted file
inline constexpr int EXIT_IO = 3;         // read or write error in a pass
inline constexpr int EXIT_TRUNCATED = 5;  // encrypted file ends early

// A header whose byte SEALED_MARK_OFFSET (one of the zero padding bytes)
// holds SEALED_MARK was written with -a; without -a it is zero.
inline constexpr int SEALED_MARK_OFFSET = 50;
inline constexpr unsigned char SEALED_MARK = 0x01;

// The length prefix holds 32 bits.
inline constexpr uint64_t MAX_PLAIN_SIZE = 0xFFFFFFFFull;

struct TolvaneRun {
  char cmd = 0;  // 'E' or 'D'
  bool nflag = false;
  bool vflag = false;
  bool bflag = false;
  bool tflag = false;
  bool oflag = false;
  bool aflag = false;  // sealed (tolvane/sealed.h)
  // d -a of a file whose header does not say -a: one sealed before the
  // header said so, or one made without -a.
  bool unmarked = false;
  FILE* infile = nullptr;
  FILE* outfile = nullptr;
  uint64_t insize = 0;   // input length, measured when opened
  uint64_t inpos = 0;    // bytes of infile read so far
  uint64_t datalen = 0;  // plaintext length: sent, or decoded
  NoiseSource noise;
  CipherState cs{};
  Meter meter;
  StatsTally stats{};
};

// The passes return the run's exit status. A failed self-check and the end
// of the noise end the process themselves.
int encryptpass(TolvaneRun& run);
int decryptpass(TolvaneRun& run);

// Redraws the meter for the input position, with the self-checks around it;
// silent while the trace is on.
void tolvprogress(TolvaneRun& run, int16_t site1, int16_t site2);

// One line per window with -t; nothing without it.
void tracewindow(const TolvaneRun& run);

// Header of the encrypted file (absent with -n).
bool writeheader(TolvaneRun& run);
// Reads and checks the header; returns EXIT_OK, or EXIT_REFUSED after
// printing why. Sets *old for a file of the old version.
int readheader(TolvaneRun& run, bool* old);

// current: the current text, no sealed mark; sealed: the current text and
// the sealed mark (-a).
enum class HeaderKind { current, sealed, old, badlimit, foreign };
// Reads the header and tells what it is, silently; sets limitchnl when the
// stored limit is valid.
HeaderKind checkheader(TolvaneRun& run);
// checkheader, then back to the file's start (inpos 0): for the entry to
// learn whether the file is sealed before the pass reads it.
HeaderKind peekheader(TolvaneRun& run);
