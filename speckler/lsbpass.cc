// The two bit passes: extraction of the literal bytes' low bits into a packed
// bit file, and the stego copy that puts a file's bits back in their place.
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/errprint.h"
#include "speckler/run.h"
#include "speckler/walk.h"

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
  while (done < run.filesize) {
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

template <typename Out>
inline bool mixbitsstep(SpecklerRun& run, int byte, Out& out) {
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
  out.put(static_cast<int>(v));
  run.bitacc = static_cast<uint16_t>(acc);
  run.bitcount = static_cast<int16_t>(count);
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
      run, [&run, &out](int b) { return mixbitsstep(run, b, out); },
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
