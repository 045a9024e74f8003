// The literal bytes of a PCX picture held in memory, each with its
// neighbouring steps: what the sealed carrier rule judges.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "pcx/walk.h"

// A missing neighbour: above every step byte's bits 7..n, so it never
// equals one.
inline constexpr unsigned NO_NEIGHBOUR = 0x100;

// Calls f(at, byte, left, right) for every literal step of the picture data
// d[begin..dataend), in walk order, with the step bytes of its neighbouring
// steps (a run counts with its value byte; after the last step comes the
// byte that ends the walk) or NO_NEIGHBOUR. f may change the literal's low
// bits. draw(offset) is called as the walk goes. False when the picture
// ends before its data do.
//
// With whole(offset, s, n, literals, left), the literals of a block of
// walkblocks but its last byte (which waits for the next step) may be taken
// a block at a time: given the block's literal mask, it returns true when
// it took every literal of bits 0..62 itself, false to have f take them. A literal's left neighbour is the byte before it (left for the
// first), its right one the next byte, or the byte after that when a run's
// count stands there.
template <typename F, typename Draw, typename Whole = NoBlocks>
bool walkliterals(uint8_t* d, size_t size, size_t begin, size_t dataend, F&& f, Draw&& draw, Whole&& whole = {}) {
  // The last literal of a stretch waits for the next step's byte, its
  // right neighbour; every other literal's neighbours lie beside it.
  unsigned prev = NO_NEIGHBOUR;  // the last step's byte
  unsigned pendleft = NO_NEIGHBOUR;
  bool pending = false;
  size_t pendat = 0;
  size_t endbyte = 0;
  const WalkEnd how = walkblocks(
      d, size, begin, dataend, &endbyte,
      [&](size_t offset, const unsigned char* s, size_t n, uint64_t literals) {
        // A literal's right neighbour is the next byte, or the value after
        // it when a run's count stands there; that of a literal ending the
        // block waits.
        const unsigned first = s[((literals & 1) ^ 1)];
        if (pending) f(pendat, prev, pendleft, first);
        pending = false;
        if constexpr (!std::is_same_v<std::decay_t<Whole>, NoBlocks>) {
          constexpr uint64_t kLast = uint64_t{1} << 63;
          if (whole(offset, s, n, literals, prev)) {
            if (literals & kLast) {
              pending = true;
              pendat = offset + 63;
              pendleft = s[62];
            }
            prev = s[n - 1];
            draw(offset);
            return BLOCK_GOES_ON;
          }
        }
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
        draw(offset);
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
        draw(offset);
        return true;
      },
      [&](size_t offset, unsigned char, unsigned char value) {
        if (pending) f(pendat, prev, pendleft, value);
        pending = false;
        prev = value;
        draw(offset);
        return true;
      });
  if (how != WalkEnd::dataend) return false;
  if (pending) f(pendat, prev, pendleft, endbyte < size ? d[endbyte] : NO_NEIGHBOUR);
  return true;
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
