// A cover picture held in memory, and its carriers: the bytes whose low
// bits can carry a message. Hiding changes only bits n-1 .. 0 of carriers
// (n = 1..4) and never anything that decides which bytes are carriers, so
// the stego picture has exactly the cover's carriers, in the same order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "bmp/bmp.h"
#include "common/progress.h"
#include "png/png.h"
#include "speckler/run.h"
#include "speckler/walk.h"

enum class CoverFormat { unknown, pcx, png, bmp, jpeg };

// classic: every literal byte in walk order, as E and I use them.
// sealed: only the carriers that hiding cannot betray (see cover.cc).
enum class CarrierSet { classic, sealed };

// Where the samples of a PNG or BMP picture lie: rows of pixels, in the
// decoded raster (PNG) or in the file (BMP), visited top to bottom.
struct SampleLayout {
  bool inraster = false;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t toprow = 0;    // offset of the top row
  int64_t rowstep = 0;  // from a row to the one below (negative: bottom-up)
  int pixelbytes = 0;
  int ncolour = 0;  // colour samples, or one palette index
  int colour[3] = {};  // offset of each colour sample's low byte
  int samplebytes = 1;  // 2: 16-bit samples, high byte first
  int alpha = -1;       // offset of the alpha sample; -1: none
  bool index = false;   // the samples are palette indices
  // The one transparent colour of a PNG's tRNS chunk.
  bool haskey = false;
  uint16_t key[3] = {};
  int maxbits = 0;
};

struct Cover {
  CoverFormat format = CoverFormat::unknown;
  // The picture as read. A PNG's image data chunks are dropped once it is
  // decoded (they stood at png.idatbegin) and written anew by encodecover.
  std::vector<uint8_t> file;
  size_t readsize = 0;  // bytes of the file as read

  // PCX pictures.
  PcxHeader pcx;
  size_t dataend = 0;
  bool palette = false;        // a 256-colour palette follows the marker
  bool closecolours = false;   // the close-colours rule applies
  // A literal byte that must keep its value: where a 256-colour palette's
  // marker would stand in a picture that announces one but has none, so
  // hiding cannot make one appear. SIZE_MAX: none.
  size_t keepat = SIZE_MAX;
  int bitsperpixel = 0;

  // PNG and BMP pictures.
  PngPicture png;  // png.raster holds the samples
  BmpPicture bmp;
  SampleLayout layout;
  // Why opencover failed, when it knows; refused: a valid picture of a
  // kind that is not supported.
  const char* why = nullptr;
  bool refused = false;

  Meter* meter = nullptr;  // drawn during walks when set
};

// The format a picture's first bytes announce.
CoverFormat coverformat(const uint8_t* head, size_t len);

// Makes the format's fields from c.file. False when the picture cannot
// carry anything because its data are cut short or damaged (c.why says
// why, when it can), or it is of a kind not supported (c.refused).
bool opencover(Cover& c);

// Brings c.file up to date with the samples: a PNG's image data is
// compressed anew; BMP and PCX carriers are the file's own bytes. False
// (c.why says why) when the encoder fails.
bool encodecover(Cover& c);

// At most this many samples: larger pictures are refused.
inline constexpr uint64_t MAX_SAMPLES = uint64_t{1} << 31;

// Largest bit count the picture allows (at most 4).
int maxbits(const Cover& c);

enum class VisitEnd { done, truncated };

// Where the carriers lie: a PNG's decoded samples, or the file.
inline uint8_t* carrierbase(Cover& c) { return c.layout.inraster ? c.png.raster.data() : c.file.data(); }

namespace coverdetail {

// Close colours: group g (indices g * 2^n .. g * 2^n + 2^n - 1) is usable
// when on each of red, green and blue its colours lie within this many
// levels, so a changed index moves a pixel by at most that much.
inline constexpr int CLOSE_LEVELS = 24;

// Marks the usable groups of a palette of npalette colours; alpha, when
// not null, is every colour's opacity, which must be close as well and
// never zero (a group of entries past the palette is not usable).
void usablegroups(const uint8_t (*rgb)[3], const uint8_t* alpha, int npalette, int n, bool usable[256]);
// The groups of the cover's palette, or every group when the rule does not
// apply.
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
  // The last literal of a stretch waits for the next step's byte, its
  // right neighbour; every other literal's neighbours lie beside it.
  unsigned prev = NO_NEIGHBOUR;   // the last step's byte
  unsigned pendleft = NO_NEIGHBOUR;
  bool pending = false;
  size_t pendat = 0;
  size_t endbyte = 0;
  const WalkEnd how = walkblocks(
      d, c.file.size(), PCX_HEADER_SIZE, c.dataend, &endbyte,
      [&](size_t offset, const unsigned char* s, size_t n, uint64_t literals) {
        // A literal's right neighbour is the next byte, or the value after
        // it when a run's count stands there; that of a literal ending the
        // block waits.
        const unsigned first = s[((literals & 1) ^ 1)];
        if (pending) f(pendat, prev, pendleft, first);
        pending = false;
        for (uint64_t rest = literals; rest != 0; rest &= rest - 1) {
          const size_t i = static_cast<size_t>(std::countr_zero(rest));
          const unsigned left = i == 0 ? prev : s[i - 1];
          if (i + 1 == n) {
            pending = true;
            pendat = offset + i;
            pendleft = left;
            break;
          }
          f(offset + i, s[i], left, s[i + 1 + (((literals >> (i + 1)) & 1) ^ 1)]);
        }
        prev = s[n - 1];
        drawmeter(c, offset, &nextdraw);
        return BLOCK_GOES_ON;
      },
      [&](size_t offset, const unsigned char* s, size_t n) {
        if (pending) f(pendat, prev, pendleft, s[0]);
        unsigned left = prev;
        for (size_t i = 0; i + 1 < n; ++i) {
          f(offset + i, s[i], left, s[i + 1]);
          left = s[i];
        }
        pending = true;
        pendat = offset + n - 1;
        pendleft = left;
        prev = s[n - 1];
        drawmeter(c, offset, &nextdraw);
        return true;
      },
      [&](size_t offset, unsigned char, unsigned char value) {
        if (pending) f(pendat, prev, pendleft, value);
        pending = false;
        prev = value;
        drawmeter(c, offset, &nextdraw);
        return true;
      });
  if (how != WalkEnd::dataend) return VisitEnd::truncated;
  if (pending) f(pendat, prev, pendleft, endbyte < c.file.size() ? d[endbyte] : NO_NEIGHBOUR);
  return VisitEnd::done;
}

// The sealed rule for a literal byte b between left and right: its bits
// 7..n differ from both neighbours' (so no change of bits n-1..0 can make
// two neighbours equal, which an encoder would have written as a run) and
// its palette group is usable. Without branches: the outcome is data.
inline bool sealedcarrier(unsigned b, unsigned left, unsigned right, int n, const bool* usable) {
  // Bits 7..n of b differ from a neighbour's when their exclusive-or
  // reaches bit n.
  const unsigned nearest = std::min(left ^ b, right ^ b);
  return ((nearest >> n) != 0) & usable[b >> n];
}

// A pixel whose alpha is zero: its colour is never seen.
inline bool transparent(const SampleLayout& l, const uint8_t* px) {
  return px[l.alpha] == 0 && (l.samplebytes == 1 || px[l.alpha + 1] == 0);
}

// A pixel that has the transparent colour in bits above n (so changing
// bits n-1..0 can neither make nor unmake it).
inline bool keyed(const SampleLayout& l, const uint8_t* px, int n) {
  for (int k = 0; k < l.ncolour; ++k) {
    const int at = l.colour[k];
    if (l.samplebytes == 2 && px[at - 1] != l.key[k] >> 8) return false;
    if (px[at] >> n != (l.key[k] & 0xFF) >> n) return false;
  }
  return true;
}

// The samples of a PNG or BMP picture: colour samples (16-bit ones by
// their low byte) or palette indices, never alpha, nor those of pixels
// that are transparent. Indices of the sealed set lie in usable groups.
template <typename F>
VisitEnd visitsamples(Cover& c, int n, CarrierSet set, F&& f) {
  const SampleLayout& l = c.layout;
  if (l.maxbits == 0) return VisitEnd::done;
  uint8_t* const base = carrierbase(c);
  bool usable[256];
  const bool groups = l.index && set == CarrierSet::sealed;
  if (groups) usablegroups(c, n, usable);
  const bool skip = l.alpha >= 0 || l.haskey;
  for (uint32_t y = 0; y < l.height; ++y) {
    if (c.meter != nullptr && (y & 63) == 0) progressbar(*c.meter, y, l.height);
    uint8_t* px = base + static_cast<int64_t>(l.toprow) + l.rowstep * static_cast<int64_t>(y);
    if (!skip && !groups && l.ncolour == 3 && l.samplebytes == 1) {
      // Plain colour pictures, the common case.
      for (uint32_t x = 0; x < l.width; ++x, px += l.pixelbytes) {
        f(px[l.colour[0]]);
        f(px[l.colour[1]]);
        f(px[l.colour[2]]);
      }
      continue;
    }
    for (uint32_t x = 0; x < l.width; ++x, px += l.pixelbytes) {
      if (skip && ((l.alpha >= 0 && transparent(l, px)) || (l.haskey && keyed(l, px, n)))) continue;
      for (int k = 0; k < l.ncolour; ++k) {
        uint8_t& b = px[l.colour[k]];
        if (groups && !usable[b >> n]) continue;
        f(b);
      }
    }
  }
  return VisitEnd::done;
}

}  // namespace coverdetail

// Calls f(byte) with a reference to every carrier of set for n bits, in
// walk order (PCX: every literal byte for classic, or those the sealed rule
// keeps) or raster order (PNG, BMP).
//
// An f(byte, carrier) is called for every literal byte of a PCX picture's
// sealed set, carrier or not, so that it can count without a branch on
// the rule's verdict, which is data; elsewhere for the carriers alone.
template <typename F>
VisitEnd visitcarriers(Cover& c, int n, CarrierSet set, F&& f) {
  constexpr bool flagged = std::is_invocable_v<F&, uint8_t&, bool>;
  const auto carrier = [&f](uint8_t& b) {
    if constexpr (flagged) {
      f(b, true);
    } else {
      f(b);
    }
  };
  if (c.format != CoverFormat::pcx) return coverdetail::visitsamples(c, n, set, carrier);
  uint8_t* const d = c.file.data();
  if (set == CarrierSet::classic) {
    return coverdetail::walkliterals(c, [&](size_t at, unsigned, unsigned, unsigned) { carrier(d[at]); });
  }
  bool usable[256];
  coverdetail::usablegroups(c, n, usable);
  const size_t keepat = c.keepat;
  return coverdetail::walkliterals(
      c, [&](size_t at, unsigned b, unsigned left, unsigned right) __attribute__((always_inline)) {
        const bool kept = coverdetail::sealedcarrier(b, left, right, n, usable) & (at != keepat);
        if constexpr (flagged) {
          f(d[at], kept);
        } else if (kept) {
          f(d[at]);
        }
      });
}

// The number of carriers; *end says whether the picture was whole.
uint64_t countcarriers(Cover& c, int n, CarrierSet set, VisitEnd* end);

// 16 bytes of BLAKE2b over what hiding never changes. PCX: the header, the
// picture data with the low four bits of every literal byte cleared, and
// the rest of the file. PNG and BMP: the format, the dimensions, every
// sample with the low four bits of its low byte cleared (alpha whole), and
// the file outside the image data (PNG) or the pixel rows (BMP).
inline constexpr size_t COVER_SALT_BYTES = 16;
VisitEnd coversalt(Cover& c, uint8_t salt[COVER_SALT_BYTES]);

// What one walk learns of a picture: its literal bytes (PNG, BMP: its
// samples), its sealed carriers for 1..4 bits (sealed[n]) and, when
// wantsalt, its salt (the hash is most of the walk's work).
struct CoverMeasure {
  uint64_t literals = 0;
  uint64_t sealed[5] = {};
  uint8_t salt[COVER_SALT_BYTES] = {};
};
VisitEnd measurecover(Cover& c, CoverMeasure* m, bool wantsalt);
