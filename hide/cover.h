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

namespace coverdetail {

// A missing neighbour: above every step byte's bits 7..n, so it never
// equals one.
inline constexpr unsigned NO_NEIGHBOUR = 0x100;

// Calls f(at, byte, left, right) for every literal step of the picture
// data, in walk order, with the step bytes of its neighbouring steps (a run
// counts with its value byte; after the last step comes the byte that ends
// the walk) or NO_NEIGHBOUR. f may change the literal's low bits.
template <typename F>
VisitEnd walkliterals(Cover& c, F&& f) {
  uint8_t* const d = c.file.data();
  size_t nextdraw = c.meter != nullptr ? 0 : SIZE_MAX;
  // Steps are judged one behind the walk: a step's right neighbour is the
  // next step's byte.
  unsigned left = NO_NEIGHBOUR;
  bool pending = false;
  bool literal = false;
  size_t at = 0;
  unsigned byte = 0;
  auto step = [&](size_t offset, unsigned b, bool lit) {
    if (pending) {
      if (literal) f(at, byte, left, b);
      left = byte;
    }
    pending = true;
    literal = lit;
    at = offset;
    byte = b;
    drawmeter(c, offset, &nextdraw);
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
  if (pending && literal) f(at, byte, left, endbyte < c.file.size() ? d[endbyte] : NO_NEIGHBOUR);
  return VisitEnd::done;
}

// The sealed rule for a literal byte b between left and right: its bits
// 7..n differ from both neighbours' (so no change of bits n-1..0 can make
// two neighbours equal, which an encoder would have written as a run) and
// its palette group is usable. Without branches: the outcome is data.
inline bool sealedcarrier(unsigned b, unsigned left, unsigned right, int n, const bool* usable) {
  const unsigned high = b >> n;
  return ((left >> n) != high) & ((right >> n) != high) & usable[high];
}

}  // namespace coverdetail

// Calls f(byte) with a reference to every carrier of set for n bits, in
// walk order: every literal byte (classic), or those the sealed rule keeps.
template <typename F>
VisitEnd visitcarriers(Cover& c, int n, CarrierSet set, F&& f) {
  uint8_t* const d = c.file.data();
  if (set == CarrierSet::classic) {
    return coverdetail::walkliterals(c, [&](size_t at, unsigned, unsigned, unsigned) { f(d[at]); });
  }
  bool usable[256];
  coverdetail::usablegroups(c, n, usable);
  return coverdetail::walkliterals(c, [&](size_t at, unsigned b, unsigned left, unsigned right) {
    if (coverdetail::sealedcarrier(b, left, right, n, usable)) f(d[at]);
  });
}

// What one walk learns of a picture: its literal bytes, its sealed carriers
// for 1..4 bits and its salt.
// The number of carriers; *end says whether the picture was whole.
uint64_t countcarriers(Cover& c, int n, CarrierSet set, VisitEnd* end);


// 16 bytes of BLAKE2b over what hiding never changes: the header, the
// picture data with the low four bits of every literal byte cleared, and
// the rest of the file.
inline constexpr size_t COVER_SALT_BYTES = 16;
VisitEnd coversalt(Cover& c, uint8_t salt[COVER_SALT_BYTES]);

// What one walk learns of a picture: its literal bytes, its sealed carriers
// for 1..4 bits (sealed[n]) and its salt.
struct CoverMeasure {
  uint64_t literals = 0;
  uint64_t sealed[5] = {};
  uint8_t salt[COVER_SALT_BYTES] = {};
};
VisitEnd measurecover(Cover& c, CoverMeasure* m);
