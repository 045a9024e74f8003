// The two bit passes: extraction of the literal bytes' low bits into a packed
// bit file, and the stego copy that puts a file's bits back in their place.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/errprint.h"
#include "speckler/run.h"
#include "pcx/walk.h"

namespace {

// Output of a bit pass, written in large blocks; what it holds is written
// when the pass ends however it ends, so the file gets every byte a
// byte-by-byte pass would have written. A failed write shows in the
// stream's error flag, as with single bytes.
struct OutBlock {
  FILE* f;
  unsigned char* data = walkoutblock();
  size_t len = 0;

  void put(int b) {
    data[len++] = static_cast<unsigned char>(b);
    if (len == WALK_BLOCK) drain();
  }
  // Room for n more bytes, which the caller adds to len.
  unsigned char* room(size_t n) {
    if (len + n > WALK_BLOCK) drain();
    return data + len;
  }
  void drain() {
    fwrite(data, 1, len, f);
    len = 0;
  }
};

// One output byte straight to the stream, for the single-byte entry points.
struct StreamOut {
  FILE* f;
  void put(int b) { putc_unlocked(b, f); }
};

// The bit accumulator of a pass, held outside the run record while the walk
// goes on so that it can live in registers.
struct BitAcc {
  unsigned acc;
  int count;
};

// The per-byte steps, kept where the walk's loop can absorb them.
template <typename Out>
inline void takebitsstep(const SpecklerRun& run, BitAcc& a, int byte, Out& out) {
  // All n bits at once: they enter the accumulator in the order a bit-by-bit
  // loop from the highest selected bit down would append them.
  a.acc = (a.acc << run.nbits) | (static_cast<unsigned>(byte) & run.lsbmask);
  a.count += run.nbits;
  if (a.count >= 8) {
    a.count -= 8;
    out.put(static_cast<int>((a.acc >> a.count) & 0xFF));
    a.acc &= (1u << a.count) - 1;
  }
}

// The bits of b that m selects, the lowest first and so the highest in the
// result, right-aligned: four literal bytes' low bits in the order the
// walk meets them. And the bits set in m (the portable build has no
// population count instruction).
struct Gather4 {
  uint8_t bits[16][16];
  uint8_t count[16];
  constexpr Gather4() : bits(), count() {
    for (unsigned m = 0; m < 16; ++m) {
      count[m] = static_cast<uint8_t>((m & 1) + ((m >> 1) & 1) + ((m >> 2) & 1) + (m >> 3));
      for (unsigned b = 0; b < 16; ++b) {
        unsigned r = 0;
        for (unsigned i = 0; i < 4; ++i) {
          if ((m >> i) & 1) r = (r << 1) | ((b >> i) & 1);
        }
        bits[m][b] = static_cast<uint8_t>(r);
      }
    }
  }
};

constexpr Gather4 kGather4;

// takebitsstep for the one low bit of each literal of a 64-byte block,
// eight bytes at a time.
template <typename Out>
inline void takelowbits(BitAcc& a, const unsigned char* bytes, uint64_t literals, Out& out) {
  for (int lane = 0; lane < 64; lane += 8) {
    const unsigned lits = static_cast<unsigned>(literals >> lane) & 0xFF;
    uint64_t x;
    memcpy(&x, bytes + lane, 8);
    // Byte i's low bit to bit i.
    const unsigned lows = static_cast<unsigned>(((x & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56);
    const int hicount = kGather4.count[lits >> 4];
    const unsigned group = (static_cast<unsigned>(kGather4.bits[lits & 15][lows & 15]) << hicount) |
                           kGather4.bits[lits >> 4][lows >> 4];
    const int n = kGather4.count[lits & 15] + hicount;
    a.acc = (a.acc << n) | group;
    a.count += n;
    if (a.count >= 8) {
      a.count -= 8;
      out.put(static_cast<int>((a.acc >> a.count) & 0xFF));
      a.acc &= (1u << a.count) - 1;
    }
  }
}

}  // namespace

void takebits(SpecklerRun& run, int byte) {
  StreamOut out{run.destfile};
  BitAcc a{run.bitacc, run.bitcount};
  takebitsstep(run, a, byte, out);
  run.bitacc = static_cast<uint16_t>(a.acc);
  run.bitcount = static_cast<int16_t>(a.count);
}

PassEnd extractlsbs(SpecklerRun& run) {
  run.bitacc = 0;
  run.bitcount = 0;
  printf("Extracting lsb's from PCX image:\n");
  OutBlock out{run.destfile};
  BitAcc a{0, 0};
  const SpecklerRun& settings = run;
  const WalkEnd how = walkpicture(
      run,
      [&settings, &a, &out](const unsigned char* bytes, size_t, uint64_t literals) {
        if (settings.lsbmask == 1) {
          takelowbits(a, bytes, literals, out);
        } else {
          for (; literals != 0; literals &= literals - 1) takebitsstep(settings, a, bytes[std::countr_zero(literals)], out);
        }
        return BLOCK_GOES_ON;
      },
      [&settings, &a, &out](const unsigned char* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) takebitsstep(settings, a, bytes[i], out);
        return true;
      },
      [](int, int) { return true; });
  out.drain();
  run.bitacc = static_cast<uint16_t>(a.acc);
  run.bitcount = static_cast<int16_t>(a.count);
  // Bits short of a whole byte are dropped.
  printf("\r%54s\r", "");
  return how == WalkEnd::readfail ? PassEnd::readfail : PassEnd::dataend;
}

void reportpcxread(int err) {
  if (err != 0) {
    errno = err;
    errprint("Error reading PCX file");
  } else {
    errprintwhy("Error reading PCX file", "the file ended before its picture data");
  }
}

namespace {

// A piece of the kernel's copy: a multiple of the copy block.
constexpr int64_t DIRECT_PIECE = 128 * COPY_BLOCK;

// Copies want bytes at offset from the picture to the same offset of the
// new one in the kernel; false when it could not copy them all.
bool copyrange(SpecklerRun& run, int64_t offset, size_t want) {
  off_t in = offset, out = offset;
  while (want > 0) {
    const ssize_t n = copy_file_range(fileno(run.pcxfile), &in, fileno(run.destfile), &out, want, 0);
    if (n <= 0) return false;
    want -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int copypcx(SpecklerRun& run) {
  errno = 0;
  unsigned char* buffer = static_cast<unsigned char*>(malloc(COPY_BLOCK));
  if (buffer == nullptr) {
    errprint("There isn't enough memory!");
    return SPK_NOMEMORY;
  }
  fseeko(run.pcxfile, 0, SEEK_SET);
  fseeko(run.destfile, 0, SEEK_SET);
  printf("Copying original PCX file to STEGOED PCX file...\n");

  int status = SPK_OK;
  int64_t done = 0;
  // The kernel copies between the files in large pieces without a pass
  // through this process, and the meter is drawn for each block a piece
  // held. Where it cannot (or a piece fails, which the stream calls then
  // report precisely), the blocks go through the buffer. Nothing is buffered
  // in either stream yet, and the copy leaves the file offsets alone.
  bool direct = fflush(run.destfile) == 0;
  while (done < run.filesize) {
    if (direct) {
      const int64_t piece = std::min<int64_t>(run.filesize - done, DIRECT_PIECE);
      if (copyrange(run, done, static_cast<size_t>(piece))) {
        for (int64_t at = done; at < done + piece; at += COPY_BLOCK) progressbar(run.meter, at, run.dataend);
        done += piece;
        continue;
      }
      direct = false;
      if (fseeko(run.pcxfile, done, SEEK_SET) != 0 || fseeko(run.destfile, done, SEEK_SET) != 0) {
        errprint("ERROR WRITING STEGOED PCX FILE!");
        status = SPK_WRITEFAIL;
        break;
      }
    }
    progressbar(run.meter, done, run.dataend);
    const size_t want = run.filesize - done > COPY_BLOCK ? COPY_BLOCK : static_cast<size_t>(run.filesize - done);
    errno = 0;
    const size_t got = fread(buffer, 1, want, run.pcxfile);
    if (got != want) {
      // Copying fewer bytes than the walk will later read would misplace
      // every byte after the gap.
      reportpcxread(ferror(run.pcxfile) ? errno : 0);
      status = SPK_READFAIL;
      break;
    }
    errno = 0;
    if (fwrite(buffer, 1, got, run.destfile) != got || ferror(run.destfile)) {
      errprint("ERROR WRITING STEGOED PCX FILE!");
      status = SPK_WRITEFAIL;
      break;
    }
    done += static_cast<int64_t>(got);
  }
  free(buffer);
  if (status != SPK_OK) return status;

  progressbar(run.meter, done, run.dataend);
  errno = 0;
  if (fflush(run.destfile) != 0 || fseeko(run.destfile, PCX_HEADER_SIZE, SEEK_SET) != 0 ||
      fseeko(run.pcxfile, PCX_HEADER_SIZE, SEEK_SET) != 0) {
    errprint("ERROR WRITING STEGOED PCX FILE!");
    return SPK_WRITEFAIL;
  }
  run.pos = PCX_HEADER_SIZE;
  printf("\r%46s\r", "");
  return SPK_OK;
}

namespace {

// The literal byte with its selected bits taken from the encrypted file;
// false when that file has no more.
inline bool mixbyte(SpecklerRun& run, int byte, unsigned* mixed) {
  // bitacc holds the encrypted byte being spent, its next bit in bit 7.
  unsigned v = static_cast<unsigned>(byte) & ~static_cast<unsigned>(run.lsbmask) & 0xFF;
  int need = run.nbits;
  unsigned acc = run.bitacc;
  int count = run.bitcount;
  bool more = true;
  for (;;) {
    const int take = need < count ? need : count;
    need -= take;
    v |= ((acc & 0xFF) >> (8 - take)) << need;
    acc = (acc << take) & 0xFF;
    count -= take;
    if (count == 0) {
      const int next = getc_unlocked(run.cryptfile);
      if (next == EOF) {
        // The last bits are placed; selected bits below them stay 0.
        more = false;
        break;
      }
      ++run.cryptread;
      acc = static_cast<unsigned>(next);
      count = 8;
    }
    if (need == 0) break;
  }
  *mixed = v;
  run.bitacc = static_cast<uint16_t>(acc);
  run.bitcount = static_cast<int16_t>(count);
  return more;
}

template <typename Out>
inline bool mixbitsstep(SpecklerRun& run, int byte, Out& out) {
  unsigned v;
  const bool more = mixbyte(run, byte, &v);
  out.put(static_cast<int>(v));
  return more;
}

}  // namespace

bool mixbits(SpecklerRun& run, int byte) {
  StreamOut out{run.destfile};
  return mixbitsstep(run, byte, out);
}

PassEnd injectlsbs(SpecklerRun& run) {
  printf("Injecting cyphertext in new PCX image:\n");
  run.cryptread = 0;
  run.bitacc = 0;
  run.bitcount = 0;
  fseeko(run.cryptfile, 0, SEEK_SET);
  const int first = getc_unlocked(run.cryptfile);
  if (first == EOF) return ferror(run.cryptfile) ? PassEnd::cryptfail : PassEnd::cryptend;
  run.cryptread = 1;
  run.bitacc = static_cast<uint16_t>(first);
  run.bitcount = 8;

  OutBlock out{run.destfile};
  const WalkEnd how = walkpicture(
      run,
      [&run, &out](const unsigned char* bytes, size_t n, uint64_t literals) {
        // Runs go out unchanged: the block is copied, then its literals mixed.
        unsigned char* o = out.room(n);
        memcpy(o, bytes, n);
        for (; literals != 0; literals &= literals - 1) {
          const int i = std::countr_zero(literals);
          unsigned v;
          const bool more = mixbyte(run, bytes[i], &v);
          o[i] = static_cast<unsigned char>(v);
          if (!more) {
            out.len += static_cast<size_t>(i) + 1;
            return i;
          }
        }
        out.len += n;
        return BLOCK_GOES_ON;
      },
      [&run, &out](int b) { return mixbitsstep(run, b, out); },
      [&out](int count, int value) {
        // Unchanged, but written so that every byte lands where it was read.
        out.put(count);
        out.put(value);
        return true;
      });
  out.drain();
  if (how == WalkEnd::stopped) return ferror(run.cryptfile) ? PassEnd::cryptfail : PassEnd::cryptend;
  printf("\r%59s\r", "");
  return how == WalkEnd::readfail ? PassEnd::readfail : PassEnd::dataend;
}
