// The walk over the run-length-encoded picture data that extraction and
// injection share. Both must meet the same literal bytes at the same offsets,
// which is what makes injection the inverse of extraction; so the walk exists
// once and each pass only says what to do with a literal byte and a run.
#pragma once

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "common/progress.h"
#include "pcx/pcx.h"

enum class WalkEnd { dataend, readfail, stopped };

// How many bytes from data[pos] on, short of limit, are literal bytes (not
// run counts); eight at a time: a byte is a count when its top two bits
// are set.
inline size_t literalstretch(const unsigned char* data, size_t pos, size_t limit) {
  size_t q = pos;
  while (q + 8 <= limit) {
    uint64_t x;
    memcpy(&x, data + q, 8);
    const uint64_t counts = x & (x << 1) & 0x8080808080808080ull;
    if (counts != 0) return q - pos + static_cast<size_t>(std::countr_zero(counts)) / 8;
    q += 8;
  }
  while (q < limit && !isrlecount(data[q])) ++q;
  return q - pos;
}

// The same walk over a picture held in memory, data[0..size), from offset
// begin to end (the picture's dataend). onliteral(offset, b) and
// onrun(offset, count, value) see every step; they return false to stop.
// *endbyte receives the offset of the byte that ended the walk, or size
// when the picture ended there (no end byte).
//
// An onliteral taking (offset, const unsigned char* bytes, size_t n) is
// given each stretch of literal bytes at once; returning false stops the
// walk after the stretch.
template <typename OnLiteral, typename OnRun>
WalkEnd walkbuffer(const unsigned char* data, size_t size, size_t begin, size_t end, size_t* endbyte,
                   OnLiteral&& onliteral, OnRun&& onrun) {
  constexpr bool stretches = std::is_invocable_v<OnLiteral&, size_t, const unsigned char*, size_t>;
  // Short of edge, a byte and a run's value byte are both there and short
  // of end: one test per step. Literals go on up to litend.
  const size_t edge = end < size ? end : size;
  const size_t litend = end == 0 ? 0 : end - 1 < size ? end - 1 : size;
  size_t pos = begin;
  for (;;) {
    if (pos + 1 >= edge) {
      if (pos >= size) {
        *endbyte = size;
        return pos >= end ? WalkEnd::dataend : WalkEnd::readfail;
      }
      if (pos + 1 >= end) {
        *endbyte = pos;
        return WalkEnd::dataend;
      }
      // The last byte of data, short of end: a run's value is missing.
      if (isrlecount(data[pos])) {
        *endbyte = size;
        return WalkEnd::readfail;
      }
    }
    const unsigned char b = data[pos];
    if (isrlecount(b)) {
      if (!onrun(pos, b, data[pos + 1])) return WalkEnd::stopped;
      pos += 2;
    } else if constexpr (stretches) {
      const size_t n = literalstretch(data, pos, litend);
      if (!onliteral(pos, data + pos, n)) return WalkEnd::stopped;
      pos += n;
    } else {
      if (!onliteral(pos, b)) return WalkEnd::stopped;
      pos += 1;
    }
  }
}

// The steps of data[0..64) when data[0] begins one: bit i of the result is
// set when data[i] is a literal byte. *next receives where the next step
// begins, 64 or, when a run's count is the last of the bytes, 65.
//
// A count byte (top two bits set) begins a run whose value byte may look
// like a count too; in each stretch of such bytes the counts are those at
// even distance from its start. Stretches that begin at an even offset are
// told from the others by one addition: its carry clears exactly them.
inline uint64_t literalmask(const unsigned char* data, size_t* next) {
  uint64_t tops = 0;  // bytes whose top two bits are set
  for (int w = 0; w < 8; ++w) {
    uint64_t x;
    memcpy(&x, data + 8 * w, 8);
    const uint64_t t = (x & (x << 1) & 0x8080808080808080ull) >> 7;
    // Bit 8k of t to bit k of the top byte.
    tops |= ((t * 0x0102040810204080ull) >> 56) << (8 * w);
  }
  constexpr uint64_t even = 0x5555555555555555ull;
  const uint64_t starts = tops & ~(tops << 1);
  const uint64_t evenstretches = tops & ~(tops + (starts & even));
  const uint64_t counts = (evenstretches & even) | (tops & ~evenstretches & ~even);
  *next = 64 + (counts >> 63);
  return ~(counts | (counts << 1));
}

// What a block's consumer returns to have the walk go on.
inline constexpr int BLOCK_GOES_ON = 64;

// The walk of walkbuffer, taking 64 bytes at a time while every step that
// begins in them is whole and short of end: onblock(offset, bytes, n,
// literals) is given the steps in bytes[0..n), n being 65 when a run's
// value byte ends them, and their literal mask; it returns BLOCK_GOES_ON,
// or the index of the literal after which the walk stops. Where the blocks
// end, the walk goes on step by step through onliteral and onrun, as
// walkbuffer's. A picture is mostly short stretches of literals between
// runs; telling them apart per block rather than per step spares a branch
// on every one.
template <typename OnBlock, typename OnLiteral, typename OnRun>
WalkEnd walkblocks(const unsigned char* data, size_t size, size_t begin, size_t end, size_t* endbyte,
                   OnBlock&& onblock, OnLiteral&& onliteral, OnRun&& onrun) {
  const size_t edge = end < size ? end : size;
  size_t pos = begin;
  while (pos + 65 <= edge) {
    size_t n;
    const uint64_t literals = literalmask(data + pos, &n);
    if (onblock(pos, data + pos, n, literals) != BLOCK_GOES_ON) return WalkEnd::stopped;
    pos += n;
  }
  return walkbuffer(data, size, pos, end, endbyte, onliteral, onrun);
}

struct NoBlocks {};

// The meter is redrawn whenever the read position reaches a multiple of this.
inline constexpr int64_t METER_STEP = 512;

// A picture file being walked: where its picture data end, the read
// position (counted rather than asked for), the errno of a failed read, and
// the meter drawn as the walk goes.
struct PcxFileWalk {
  FILE* pcxfile = nullptr;
  int64_t dataend = 0;
  int64_t pos = 0;
  int readerrno = 0;
  Meter meter;
};

// The file walk reads the picture in blocks of this size and walks each
// with walkbuffer; the block's last byte waits for the next block, so a run
// pair is never cut in two.
inline constexpr size_t WALK_BLOCK = 1 << 18;

inline unsigned char* walkblock() {
  static unsigned char block[WALK_BLOCK];
  return block;
}

// The block a bit pass gathers its output in.
inline unsigned char* walkoutblock() {
  static unsigned char block[WALK_BLOCK];
  return block;
}

// Walks pcxfile from run.pos to run.dataend. The byte whose reading reaches
// dataend ends the walk unused (the palette marker, or the file's last
// byte). onliteral(b) and onrun(count, value) return false to stop the walk;
// an onliteral taking (const unsigned char* bytes, size_t n) is given each
// stretch of literal bytes at once, as walkbuffer does.
// The meter is redrawn whenever the count of bytes read reaches a multiple
// of METER_STEP.
// With onblock(bytes, n, literals), as walkblocks' but without the offset,
// the walk takes the picture 64 bytes at a time where it can; NoBlocks
// stands for none.
template <typename OnBlock, typename OnLiteral, typename OnRun>
WalkEnd walkpicture(PcxFileWalk& run, OnBlock&& onblock, OnLiteral&& onliteral, OnRun&& onrun) {
  FILE* const f = run.pcxfile;
  const int64_t end = run.dataend;
  unsigned char* const buf = walkblock();
  int64_t base = run.pos;  // file position of buf[0]
  size_t len = 0;          // bytes in buf
  size_t at = 0;           // where the walk goes on in buf
  int64_t pos = run.pos;   // bytes read, as the meter counts them
  int64_t nextdraw = (pos / METER_STEP + 1) * METER_STEP;
  const auto readto = [&](int64_t to) {
    for (; nextdraw <= to; nextdraw += METER_STEP) progressbar(run.meter, nextdraw, end);
    pos = to;
  };
  for (;;) {
    memmove(buf, buf + at, len - at);
    base += static_cast<int64_t>(at);
    len -= at;
    at = 0;
    const size_t got = fread(buf + len, 1, WALK_BLOCK - len, f);
    len += got;
    const bool filedone = len < WALK_BLOCK;
    const int readerr = filedone && ferror(f) ? errno : 0;
    // The last block is walked to dataend, any other up to its last byte,
    // which waits for the next block. dataend inside the block makes it
    // the last one, so the byte that ends the walk is in it.
    const int64_t left = end - base < 0 ? 0 : end - base;
    const bool last = filedone || left < static_cast<int64_t>(len);
    size_t endbyte = 0;
    const auto literal = [&] {
      if constexpr (std::is_invocable_v<OnLiteral&, const unsigned char*, size_t>) {
        return [&](size_t off, const unsigned char* bytes, size_t n) {
          readto(base + static_cast<int64_t>(off + n));
          return onliteral(bytes, n);
        };
      } else {
        return [&](size_t off, unsigned char b) {
          readto(base + static_cast<int64_t>(off) + 1);
          return onliteral(static_cast<int>(b));
        };
      }
    }();
    const auto steprun = [&](size_t off, unsigned char count, unsigned char value) {
      readto(base + static_cast<int64_t>(off) + 2);
      return onrun(static_cast<int>(count), static_cast<int>(value));
    };
    const size_t walkend = last ? static_cast<size_t>(left) : len;
    WalkEnd how;
    if constexpr (std::is_same_v<std::decay_t<OnBlock>, NoBlocks>) {
      how = walkbuffer(buf, len, 0, walkend, &endbyte, literal, steprun);
    } else {
      how = walkblocks(
          buf, len, 0, walkend, &endbyte,
          [&](size_t off, const unsigned char* bytes, size_t n, uint64_t literals) {
            const int at = onblock(bytes, n, literals);
            readto(base + static_cast<int64_t>(off + (at == BLOCK_GOES_ON ? n : static_cast<size_t>(at) + 1)));
            return at;
          },
          literal, steprun);
    }
    if (how == WalkEnd::stopped) break;
    if (!last) {
      at = endbyte;
      continue;
    }
    const int64_t fileend = base + static_cast<int64_t>(len);
    if (endbyte < len) {
      // The byte that reaches dataend is read and ends the walk.
      readto(base + static_cast<int64_t>(endbyte) + 1);
    } else if (pos < fileend) {
      // A run's count was read, and its value could not be.
      readto(fileend);
    } else if ((fileend & (METER_STEP - 1)) == 0) {
      // A byte could not be read: the meter is redrawn where it stands.
      progressbar(run.meter, fileend, end);
    }
    if (how == WalkEnd::readfail) run.readerrno = readerr;
    run.pos = pos;
    return how;
  }
  run.pos = pos;
  return WalkEnd::stopped;
}

template <typename OnLiteral, typename OnRun>
WalkEnd walkpicture(PcxFileWalk& run, OnLiteral&& onliteral, OnRun&& onrun) {
  return walkpicture(run, NoBlocks{}, onliteral, onrun);
}
