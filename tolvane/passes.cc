// The encryption and decryption passes: they move bytes between the files
// and the cipher engine, one window per carried byte.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "common/errprint.h"
#include "engine/bitfix.h"
#include "engine/chain.h"
#include "tolvane/blocks.h"
#include "tolvane/run.h"

// Self-check site numbers of this file: 100..199.

namespace {

// The bit fix draws from the same internal generator as the noise.
int drawrand15(void* ctx) { return poolrand15(static_cast<NoiseSource*>(ctx)->pool); }

int nomemory() {
  errprint("There isn't enough memory");
  return EXIT_IO;
}

}  // namespace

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
  Block in;
  Block out;
  uint64_t written = 0;
  bool outfailed = false;

  // Whole windows at once, the usual case.
  bool drawwindow(uint8_t* w, int n) {
    if (!getrndwindow(run.noise, w, n)) return false;
    if (run.vflag) {
      for (int k = 0; k < n; ++k) noisestats(run.stats, STREAM_IN, w[k], run.bflag);
    }
    return true;
  }
  bool draw(uint8_t* b) {
    // The noise may end at this draw, and its stop keeps what the output
    // file holds: so every whole window is handed to it first.
    if (out.len != 0 && !drain(out, run.outfile)) outfailed = true;
    *b = getrnd(run.noise);
    return true;
  }
  void drawn(uint8_t b) {
    if (run.vflag) noisestats(run.stats, STREAM_IN, b, run.bflag);
  }
  bool plain(uint8_t* b) {
    if (in.pos == in.len) {
      in.pos = 0;
      in.len = fread(in.data, 1, IO_BLOCK, run.infile);
      if (in.len == 0) return false;
    }
    ++run.inpos;
    *b = in.data[in.pos++];
    return true;
  }
  void progress() { tolvprogress(run, 108, 109); }
  void filled(CipherState& cs) {
    if (run.bflag || run.vflag || run.tflag) [[unlikely]]
      options(cs);
  }
  void options(CipherState& cs) {
    if (run.bflag) bitfix(cs, rnd);
    if (run.vflag) {
      for (int k = 0; k <= cs.maxchnl; ++k) noisestats(run.stats, STREAM_OUT, cs.window[k], run.bflag);
    }
    if (run.tflag) tracewindow(run);
  }
  bool put(const uint8_t* w, int n) {
    memcpy(out.data + out.len, w, IO_SLACK);
    out.len += static_cast<size_t>(n);
    written += static_cast<uint64_t>(n);
    if (written != run.noise.rndread) {
      printf("RNDREAD:%" PRIu64 " WRITTEN:%" PRIu64 " DIFF:%" PRId64 "\n", run.noise.rndread, written,
             static_cast<int64_t>(run.noise.rndread - written));
    }
    if (out.len >= IO_BLOCK && !drain(out, run.outfile)) outfailed = true;
    return !outfailed;
  }
  uint64_t position() const { return run.inpos; }
};

// Where plain decryption puts its bytes: the output file, through a block.
struct FileSink {
  static constexpr int16_t kSite = 122;
  Block out;
  TolvaneRun& run;

  bool put(uint8_t b) {
    out.data[out.len++] = b;
    return out.len < IO_BLOCK || drain(out, run.outfile);
  }
  bool prefixdone(uint64_t, uint64_t) { return true; }
};

}  // namespace

int encryptpass(TolvaneRun& run) {
  CipherState& cs = run.cs;
  printf("Encrypting...\n");
  if (!run.nflag && !writeheader(run)) return writefailed();

  keysched(cs);
  cs.lastbyte = 0;
  tolvprogress(run, 100, 101);

  Blocks blocks;
  if (blocks.in == nullptr || blocks.out == nullptr) return nomemory();
  FileEncryptIo io{run, Rand15{drawrand15, &run.noise}, Block{blocks.in}, Block{blocks.out}};
  const ChainEnd end = encryptchain(cs, io, run.insize, !run.oflag);
  if (end == ChainEnd::writefail || !drain(io.out, run.outfile)) return writefailed();
  if (end == ChainEnd::readfail) return readfailed(run.infile);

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
  Blocks blocks;
  if (blocks.in == nullptr || blocks.out == nullptr) return nomemory();
  DecryptIo<FileSink> io{run, Block{blocks.in}, FileSink{Block{blocks.out}, run}};
  const DecryptEnd r = decryptchain(cs, io, !old);
  if (r.end == ChainEnd::writefail || !drain(io.sink.out, run.outfile)) return writefailed();
  if (r.end == ChainEnd::readfail) return readfailed(run.infile);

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
