// A cover picture held in memory, and its carriers: the bytes whose low
// bits can carry a message. Hiding changes only bits n-1 .. 0 of carriers
// (n = 1..4) and never anything that decides which bytes are carriers, so
// the stego picture has exactly the cover's carriers, in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/progress.h"
#include "speckler/run.h"
#include "speckler/walk.h"

enum class CoverFormat { unknown, pcx, png, bmp, jpeg };

// classic: every literal byte in walk order, as E and I use them.
// sealed: only the carriers that hiding cannot betray (see cover.cc).
enum class CarrierSet { classic, sealed };

struct Cover {
  CoverFormat format = CoverFormat::unknown;
  std::vector<uint8_t> file;  // the picture as read

  // PCX pictures.
  PcxHeader pcx;
  size_t dataend = 0;
  bool palette = false;        // a 256-colour palette follows the marker
  bool closecolours = false;   // the close-colours rule applies
  int bitsperpixel = 0;

  Meter* meter = nullptr;  // drawn during walks when set
};

// The format a picture's first bytes announce.
CoverFormat coverformat(const uint8_t* head, size_t len);

// Makes the format's fields from c.file. False when the picture cannot
// carry anything because its data are cut short.
bool opencover(Cover& c);

// Largest bit count the picture allows (at most 4).
int maxbits(const Cover& c);

enum class VisitEnd { done, truncated };

namespace coverdetail {

// Close colours: group g (indices g * 2^n .. g * 2^n + 2^n - 1) is usable
// when on each of red, green and blue its colours lie within this many
// levels, so a changed index moves a pixel by at most that much.
inline constexpr int CLOSE_LEVELS = 24;

void usablegroups(const Cover& c, int n, bool usable[256]);

inline void drawmeter(Cover& c, size_t offset, size_t* next) {
  if (offset < *next) return;
  *next = offset + (1u << 20);
  progressbar(*c.meter, static_cast<int64_t>(offset), static_cast<int64_t>(c.dataend));
}

}  // namespace coverdetail

// Calls f(byte) with a reference to every carrier of set for n bits, in
// walk order. The sealed set of a PCX picture: literal bytes whose bits
// 7..n differ from those of both neighbouring steps (so no change of bits
// n-1..0 can make two neighbours equal, which an encoder would have written
// as a run), and, under the close-colours rule, only in usable groups.
template <typename F>
VisitEnd visitcarriers(Cover& c, int n, CarrierSet set, F&& f) {
  uint8_t* const d = c.file.data();
  const bool sealed = set == CarrierSet::sealed;
  bool usable[256];
  if (sealed) coverdetail::usablegroups(c, n, usable);
  size_t nextdraw = c.meter != nullptr ? 0 : SIZE_MAX;
  // Steps are judged one behind the walk: a step's right neighbour is the
  // next step's byte.
  int prev = -1;  // step byte before the pending step; -1: none
  bool pending = false;
  bool literal = false;
  size_t at = 0;
  unsigned byte = 0;
  auto judge = [&](int right) {
    if (!literal) return;
    if (sealed) {
      const unsigned high = byte >> n;
      if (prev >= 0 && static_cast<unsigned>(prev) >> n == high) return;
      if (right >= 0 && static_cast<unsigned>(right) >> n == high) return;
      if (!usable[high]) return;
    }
    f(d[at]);
  };
  auto step = [&](size_t offset, unsigned b, bool lit) {
    if (pending) {
      judge(static_cast<int>(b));
      prev = static_cast<int>(byte);
    }
    pending = true;
    literal = lit;
    at = offset;
    byte = b;
    coverdetail::drawmeter(c, offset, &nextdraw);
  };
  size_t endbyte = 0;
  const WalkEnd how = walkbuffer(
      d, c.file.size(), PCX_HEADER_SIZE, c.dataend, &endbyte,
      [&](size_t offset, unsigned char b) {
        step(offset, b, true);
        return true;
      },
      [&](size_t offset, unsigned char, unsigned char value) {
        step(offset, value, false);
        return true;
      });
  if (how != WalkEnd::dataend) return VisitEnd::truncated;
  if (pending) judge(endbyte < c.file.size() ? d[endbyte] : -1);
  return VisitEnd::done;
}

// The number of carriers; *end says whether the picture was whole.
uint64_t countcarriers(Cover& c, int n, CarrierSet set, VisitEnd* end);

// Literal bytes of the picture (the classic carriers).
inline uint64_t countliterals(Cover& c, VisitEnd* end) { return countcarriers(c, 1, CarrierSet::classic, end); }

// 16 bytes of BLAKE2b over what hiding never changes: the header, the
// picture data with the low four bits of every literal byte cleared, and
// the rest of the file.
inline constexpr size_t COVER_SALT_BYTES = 16;
VisitEnd coversalt(Cover& c, uint8_t salt[COVER_SALT_BYTES]);
