// The state of one SPECKLER run: the command's files, the bit selection, the
// picture's header and the bit passes' state. The entry fills it; the report
// and the passes work on it, so every unit can be driven on its own.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/progress.h"
#include "pcx/pcx.h"
#include "pcx/walk.h"

// Exit statuses of the program.
inline constexpr int SPK_OK = 0;
inline constexpr int SPK_USAGE = 1;        // usage text, refusals, files that cannot be opened
inline constexpr int SPK_NOMEMORY = 9;     // the copy buffer cannot be obtained
inline constexpr int SPK_WRITEFAIL = 10;   // the LSB data file or the new picture lost data
inline constexpr int SPK_OVERFLOW = 11;    // the encrypted file did not fit into the picture
inline constexpr int SPK_READFAIL = 12;    // the picture or the encrypted file could not be read
inline constexpr int SPK_NOMESSAGE = 13;   // R: nothing verified under this password

inline constexpr int COPY_BLOCK = 8192;

// A ring of text slots: a formatter's result stays valid for the next seven
// calls of the same formatter, so one report line can hold several of them.
// A slot holds the longest text four 16-bit coordinates can make.
inline constexpr int TEXT_SLOTS = 8;
inline constexpr int TEXT_SLOT_SIZE = 32;
struct TextRing {
  char slot[TEXT_SLOTS][TEXT_SLOT_SIZE] = {};
  int counter = 0;
};

// The picture file, its data end, read position and meter are the walk's.
struct SpecklerRun : PcxFileWalk {
  FILE* cryptfile = nullptr;
  FILE* destfile = nullptr;

  int16_t lsbcount = 1;
  uint16_t lsbmask = 1;
  uint16_t lsbhighbit = 1;
  int nbits = 1;  // bits set in lsbmask

  unsigned char pcxheader[PCX_HEADER_SIZE] = {};
  PcxHeader hdr;
  int64_t filesize = 0;
  int32_t colors = 0;

  uint16_t bitacc = 0;
  int16_t bitcount = 0;
  int64_t cryptread = 0;  // bytes of cryptfile taken so far

  TextRing pairs;
  TextRing windows;
};

// Entry: the whole run for a command line; returns the exit status with all
// files closed.
int specklermain(SpecklerRun& run, int argc, char** argv);

void showusage();
// Low 16 bits of a decimal text, as a signed value; 0 without digits.
int16_t parsecount(const char* text);
// Checks lsbcount against the header and sets lsbmask and lsbhighbit;
// returns SPK_OK when the run may go on.
int selectlsbs(SpecklerRun& run);

const char* formatpair(TextRing& ring, int32_t a, int32_t b);
const char* formatwindow(TextRing& ring, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// Reads the header, prints the report, sets filesize, dataend and colors and
// leaves pcxfile at the first byte of picture data.
void showpcxinfo(SpecklerRun& run);

// Appends the selected bits of one literal byte to the LSB data file.
void takebits(SpecklerRun& run, int byte);
// How a bit pass ended.
enum class PassEnd { dataend, readfail, cryptend, cryptfail };
PassEnd extractlsbs(SpecklerRun& run);

// Copies the whole picture into destfile; returns SPK_OK or the status of
// the failure it reported.
int copypcx(SpecklerRun& run);
// Places the next bits of the encrypted file into one literal byte and
// writes it; false when the encrypted file has ended (the byte is written).
bool mixbits(SpecklerRun& run, int byte);
PassEnd injectlsbs(SpecklerRun& run);

// Reports a failed read of the picture with its error number; 0 stands for
// a file that ended before its picture data.
void reportpcxread(int err);
