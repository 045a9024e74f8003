// The passes' file blocks: input read and output written in large blocks,
// a window moved in one fixed-size copy; and the decryption passes' one
// Io, plain and sealed alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tolvane/run.h"

// Block size; the buffers have room for one more window beyond it.
inline constexpr size_t IO_BLOCK = 1 << 18;
inline constexpr size_t IO_SLACK = 32;

struct Block {
  uint8_t* data;  // IO_BLOCK + IO_SLACK bytes
  size_t pos = 0;
  size_t len = 0;
};

// The two blocks of a pass, kept off the stack; null when memory ran out.
struct Blocks {
  uint8_t* in = static_cast<uint8_t*>(calloc(1, IO_BLOCK + IO_SLACK));
  uint8_t* out = static_cast<uint8_t*>(calloc(1, IO_BLOCK + IO_SLACK));
  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks() {
    free(in);
    free(out);
  }
};

// Writes what the block holds; false when the output lost data.
inline bool drain(Block& out, FILE* f) {
  const size_t n = out.len;
  out.len = 0;
  return fwrite(out.data, 1, n, f) == n;
}

// Copies the next n bytes of f, read through the block, into w (which has
// room for IO_SLACK bytes); false when fewer than n are left. Once a
// window: kept where the passes' loops can absorb it.
[[gnu::always_inline]] inline bool readwindow(Block& in, FILE* f, uint8_t* w, int n) {
  const size_t want = static_cast<size_t>(n);
  if (in.len - in.pos < want) {
    const size_t left = in.len - in.pos;
    memmove(in.data, in.data + in.pos, left);
    in.pos = 0;
    in.len = left + fread(in.data + left, 1, IO_BLOCK - left, f);
    if (in.len < want) return false;
  }
  memcpy(w, in.data + in.pos, IO_SLACK);
  in.pos += want;
  return true;
}

// Report a failed write or read of a pass and give its status.
int writefailed();
int readfailed(FILE* f);

// The chain's Io for decryption, plain (-a not given) and sealed alike:
// windows read from run.infile through a block, with the meter and the
// trace; every decoded byte goes to the sink, which decides what becomes
// of it. The sink is held by value, so the per-byte path reaches its
// fields directly (a large sink is held through a small one that refers
// to it). Sink provides:
//   bool put(uint8_t b)                  takes a data byte; false stops
//   bool prefixdone(uint64_t len, uint64_t left)
//                                        the decoded length prefix, and the
//                                        input bytes left; false stops
//   static constexpr int16_t kSite       the meter's self-check sites are
//                                        kSite and kSite + 1
template <typename Sink>
struct DecryptIo {
  TolvaneRun& run;
  Block in;
  Sink sink;

  bool whole(int n) const { return run.inpos + static_cast<uint64_t>(n) <= run.insize; }
  bool read(uint8_t* w, int n) {
    if (!readwindow(in, run.infile, w, n)) return false;
    run.inpos += static_cast<uint64_t>(n);
    return true;
  }
  void window(const CipherState&) {
    if (run.tflag) tracewindow(run);
  }
  void progress() { tolvprogress(run, Sink::kSite, Sink::kSite + 1); }
  bool prefixdone(uint64_t len) { return sink.prefixdone(len, run.insize - run.inpos); }
  bool put(uint8_t b) { return sink.put(b); }
  uint64_t position() const { return run.inpos; }
};
