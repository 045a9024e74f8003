// The encryption and decryption passes: they move bytes between the files
// and the cipher engine, one window per carried byte.
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "common/errprint.h"
#include "engine/bitfix.h"
#include "engine/chain.h"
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

namespace {

// The chain's Io for encryption: noise from the run's source, data from the
// input file, windows to the output file, with the meter, the bit fix, the
// statistics and the trace.
struct FileEncryptIo {
  TolvaneRun& run;
  Rand15 rnd;
  uint64_t written = 0;

  bool draw(uint8_t* b) {
    *b = getrnd(run.noise);
    return true;
  }
  void drawn(uint8_t b) {
    if (run.vflag) noisestats(run.stats, STREAM_IN, b, run.bflag);
  }
  bool plain(uint8_t* b) {
    const int c = getc_unlocked(run.infile);
    if (c == EOF) return false;
    ++run.inpos;
    *b = static_cast<uint8_t>(c);
    return true;
  }
  void progress() { tolvprogress(run, 108, 109); }
  void filled(CipherState& cs) {
    if (run.bflag) bitfix(cs, rnd);
    if (run.vflag) {
      for (int k = 0; k <= cs.maxchnl; ++k) noisestats(run.stats, STREAM_OUT, cs.window[k], run.bflag);
    }
    tracewindow(run);
  }
  bool put(const uint8_t* w, int n) {
    size_t done = 0;
    while (done < static_cast<size_t>(n) && putc_unlocked(w[done], run.outfile) != EOF) ++done;
    written += done;
    if (written != run.noise.rndread) {
      printf("RNDREAD:%" PRIu64 " WRITTEN:%" PRIu64 " DIFF:%" PRId64 "\n", run.noise.rndread, written,
             static_cast<int64_t>(run.noise.rndread - written));
    }
    return done == static_cast<size_t>(n);
  }
  uint64_t position() const { return run.inpos; }
};

// The chain's Io for decryption: windows from the input file, data to the
// output file, with the meter and the trace.
struct FileDecryptIo {
  TolvaneRun& run;

  bool whole(int n) const { return run.inpos + static_cast<uint64_t>(n) <= run.insize; }
  bool read(uint8_t* w, int n) {
    for (int k = 0; k < n; ++k) {
      const int c = getc_unlocked(run.infile);
      if (c == EOF) return false;
      w[k] = static_cast<uint8_t>(c);
    }
    run.inpos += static_cast<uint64_t>(n);
    return true;
  }
  void window(const CipherState&) { tracewindow(run); }
  void progress() { tolvprogress(run, 122, 123); }
  bool prefixdone(uint64_t) { return true; }
  bool put(uint8_t b) { return putc_unlocked(b, run.outfile) != EOF; }
  uint64_t position() const { return run.inpos; }
};

}  // namespace

int encryptpass(TolvaneRun& run) {
  CipherState& cs = run.cs;
  printf("Encrypting...\n");
  if (!run.nflag && !writeheader(run)) return writefailed();

  keysched(cs);
  cs.lastbyte = 0;
  tolvprogress(run, 100, 101);

  FileEncryptIo io{run, Rand15{drawrand15, &run.noise}};
  const ChainEnd end = encryptchain(cs, io, run.insize, !run.oflag);
  if (end == ChainEnd::readfail) return readfailed(run.infile);
  if (end == ChainEnd::writefail) return writefailed();

  tolvprogress(run, 118, 119);
  if (fflush(run.outfile) != 0) return writefailed();
  printf("\n%" PRIu64 " random bytes used to encrypt this file.\n", run.noise.rndread);
  printf("\n%" PRIu64 " bytes written to encrypted file.\n", io.written);
  return EXIT_OK;
}

int decryptpass(TolvaneRun& run) {
  CipherState& cs = run.cs;
  printf("Decrypting...\n");
  bool old = false;
  if (!run.nflag) {
    const int status = readheader(run, &old);
    if (status != EXIT_OK) return status;
  }
  const uint64_t bodystart = run.inpos;

  keysched(cs);
  cs.lastbyte = 0;
  tolvprogress(run, 120, 121);

  // An old file has no length prefix and decodes every whole window.
  FileDecryptIo io{run};
  const DecryptEnd r = decryptchain(cs, io, !old);
  if (r.end == ChainEnd::readfail) return readfailed(run.infile);
  if (r.end == ChainEnd::writefail) return writefailed();

  tolvprogress(run, 126, 127);
  if (fflush(run.outfile) != 0) return writefailed();
  run.datalen = r.datalen;

  if (!old) {
    if (r.prefix < 4 && run.insize > bodystart) {
      fflush(stdout);
      fprintf(stderr, "Encrypted file ends inside its length prefix: 0 bytes recovered\n");
      return EXIT_TRUNCATED;
    }
    if (r.prefix == 4 && r.written < r.datalen) {
      fflush(stdout);
      fprintf(stderr, "Encrypted file ends early: %" PRIu64 " of %" PRIu64 " bytes recovered\n", r.written,
              r.datalen);
      return EXIT_TRUNCATED;
    }
  }
  return EXIT_OK;
}
