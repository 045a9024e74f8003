// The encryption and decryption passes: they move bytes between the files
// and the cipher engine, one window per carried byte.
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "common/errprint.h"
#include "engine/bitfix.h"
#include "tolvane/run.h"

// Self-check site numbers of this file: 100..199.

namespace {

// The bit fix draws from the same internal generator as the noise.
int drawrand15(void* ctx) { return poolrand15(static_cast<NoiseSource*>(ctx)->pool); }

// Reports a failed write of the output and gives the pass's status.
int writefailed() {
  errprint("Error writing data");
  return EXIT_IO;
}

int readfailed(FILE* f) {
  if (ferror(f)) {
    errprint("Error reading from input file");
  } else {
    errprintwhy("Error reading from input file", "the file ended before its measured size");
  }
  return EXIT_IO;
}

}  // namespace

void tolvprogress(TolvaneRun& run, int16_t site1, int16_t site2) {
  checkmasks(run.cs, site1);
  if (run.tflag) return;
  progressbar(run.meter, static_cast<int64_t>(run.inpos), static_cast<int64_t>(run.insize));
  checkmasks(run.cs, site2);
}

int encryptpass(TolvaneRun& run) {
  CipherState& cs = run.cs;
  FILE* in = run.infile;
  FILE* out = run.outfile;
  printf("Encrypting...\n");
  if (!run.nflag && !writeheader(run)) return writefailed();

  keysched(cs);
  cs.lastbyte = 0;
  const uint16_t pwlen = static_cast<uint16_t>(strlen(cs.password));
  uint16_t keyidx = 0;
  tolvprogress(run, 100, 101);

  int prefix = 0;
  uint64_t written = 0;
  uint8_t redraw = 0;
  const Rand15 rnd{drawrand15, &run.noise};
  while (run.inpos < run.insize) {
    // Nothing below changes what the checks test until the re-keying, so
    // they share one evaluation of the state.
    const bool bad = statebad(cs);
    checkmasks(cs, 102, bad);
    const int width = cs.maxchnl + 1;
    for (int k = 0; k < width; ++k) {
      checkmasks(cs, 103, bad);
      const uint8_t b = getrnd(run.noise);
      checkmasks(cs, 104, bad);
      cs.window[k] = b;
      cs.noisecopy[k] = b;
      if (run.vflag) noisestats(run.stats, STREAM_IN, b, run.bflag);
    }

    checkmasks(cs, 105, bad);
    uint8_t plain;
    if (prefix == 4 || run.oflag) {
      const int c = getc_unlocked(in);
      if (c == EOF) return readfailed(in);
      ++run.inpos;
      plain = static_cast<uint8_t>(c);
    } else {
      plain = static_cast<uint8_t>(run.datalen >> (8 * (3 - prefix)));
      ++prefix;
    }
    checkmasks(cs, 106, bad);
    const uint8_t x = plain ^ cs.lastbyte;
    checkmasks(cs, 107, bad);

    if (redraw == 0) tolvprogress(run, 108, 109);
    ++redraw;

    const uint8_t e = scramble(cs, x, keyidx);
    checkmasks(cs, 110, bad);
    if (++keyidx == pwlen) keyidx = 0;
    checkmasks(cs, 111, bad);

    for (int16_t k = 0; k < 8; ++k) {
      checkmasks(cs, 112, bad);
      const int16_t p = cs.chnlpos[checkchnl(cs, k, 113)];
      checkmasks(cs, 114, bad);
      const int16_t m = cs.chnlmask[checkchnl(cs, k, 115)];
      checkmasks(cs, 116, bad);
      // Clear the bit, then set it from the data bit, without a branch.
      const unsigned set = static_cast<unsigned>(-((e >> k) & 1)) & static_cast<unsigned>(m);
      cs.window[p] = static_cast<uint8_t>((cs.window[p] & ~m) | set);
      checkmasks(cs, 117, bad);
    }

    if (run.bflag) bitfix(cs, rnd);
    if (run.vflag) {
      for (int k = 0; k < width; ++k) noisestats(run.stats, STREAM_OUT, cs.window[k], run.bflag);
    }

    tracewindow(run);
    size_t put = 0;
    while (put < static_cast<size_t>(width) && putc_unlocked(cs.window[put], out) != EOF) ++put;
    written += put;
    if (written != run.noise.rndread) {
      printf("RNDREAD:%" PRIu64 " WRITTEN:%" PRIu64 " DIFF:%" PRId64 "\n", run.noise.rndread, written,
             static_cast<int64_t>(run.noise.rndread - written));
    }
    if (put != static_cast<size_t>(width)) return writefailed();

    cs.lastbyte = plain;
    rekey(cs, keyidx, run.inpos);
  }

  tolvprogress(run, 118, 119);
  if (fflush(out) != 0) return writefailed();
  printf("\n%" PRIu64 " random bytes used to encrypt this file.\n", run.noise.rndread);
  printf("\n%" PRIu64 " bytes written to encrypted file.\n", written);
  return EXIT_OK;
}

int decryptpass(TolvaneRun& run) {
  CipherState& cs = run.cs;
  FILE* in = run.infile;
  FILE* out = run.outfile;
  printf("Decrypting...\n");
  bool old = false;
  if (!run.nflag) {
    const int status = readheader(run, &old);
    if (status != EXIT_OK) return status;
  }
  const uint64_t bodystart = run.inpos;

  uint16_t keyidx = 0;
  keysched(cs);
  cs.lastbyte = 0;
  const uint16_t pwlen = static_cast<uint16_t>(strlen(cs.password));
  tolvprogress(run, 120, 121);

  // An old file has no length prefix and decodes every whole window.
  int prefix = old ? 4 : 0;
  uint64_t datalen = old ? UINT64_MAX : 0;
  uint64_t written = 0;
  unsigned redraw = 0;
  for (;;) {
    if (prefix == 4 && written >= datalen) break;
    const int width = cs.maxchnl + 1;
    if (run.inpos + static_cast<uint64_t>(cs.maxchnl) >= run.insize) break;

    for (int k = 0; k < width; ++k) {
      const int c = getc_unlocked(in);
      if (c == EOF) return readfailed(in);
      cs.window[k] = static_cast<uint8_t>(c);
    }
    run.inpos += static_cast<uint64_t>(width);
    tracewindow(run);
    redraw = (redraw + 1) % 128;
    if (redraw == 0) tolvprogress(run, 122, 123);

    unsigned collected = 0;
    for (int16_t k = 0; k < 8; ++k) {
      const int16_t p = cs.chnlpos[checkchnl(cs, k, 124)];
      collected |= static_cast<unsigned>((cs.window[p] & cs.chnlmask[checkchnl(cs, k, 125)]) != 0) << k;
    }
    const uint8_t r = scramble(cs, static_cast<uint8_t>(collected ^ cs.lastbyte), keyidx);
    if (++keyidx == pwlen) keyidx = 0;

    if (prefix == 4) {
      if (putc_unlocked(r, out) == EOF) return writefailed();
      ++written;
    } else {
      datalen = (datalen << 8) | r;
      ++prefix;
    }
    cs.lastbyte = r;
    rekey(cs, keyidx, run.inpos);
  }

  tolvprogress(run, 126, 127);
  if (fflush(out) != 0) return writefailed();
  run.datalen = datalen;

  if (!old) {
    if (prefix < 4 && run.insize > bodystart) {
      fflush(stdout);
      fprintf(stderr, "Encrypted file ends inside its length prefix: 0 bytes recovered\n");
      return EXIT_TRUNCATED;
    }
    if (prefix == 4 && written < datalen) {
      fflush(stdout);
      fprintf(stderr, "Encrypted file ends early: %" PRIu64 " of %" PRIu64 " bytes recovered\n", written, datalen);
      return EXIT_TRUNCATED;
    }
  }
  return EXIT_OK;
}
