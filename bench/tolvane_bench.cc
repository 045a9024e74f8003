// Throughput of the cipher engine and of the two passes over real files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "engine/chain.h"
#include "engine/cipher.h"
#include "tolvane/run.h"

namespace {

// Builds a keyed state the same way each time: the limit and a fixed password go in, then keysched
// runs. Each benchmark that compares or repeats runs therefore starts from the same schedule.
CipherState freshstate(uint16_t limit) {
  CipherState cs{};
  cs.limitchnl = limit;
  snprintf(cs.password, sizeof cs.password, "%s", "benchmark password");
  keysched(cs);
  return cs;
}

// Deterministic bytes from a fixed seed, so two calls with the same n return equal vectors;
// BM_DecryptChain relies on this to compare its output with the plaintext it regenerates.
std::vector<uint8_t> pseudorandom(size_t n) {
  std::vector<uint8_t> bytes(n);
  uint32_t seed = 3;
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, because the low bits of a power-of-two-modulus linear
    // congruential generator repeat with short periods.
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

void BM_Rekey(benchmark::State& state) {
  CipherState cs = freshstate(static_cast<uint16_t>(state.range(0)));
  uint32_t seed = 1;
  uint16_t keyidx = 0;
  for (auto _ : state) {
    // Refills window indices 0 through maxchnl with fresh bytes before each rekey, so every call
    // sees a different window.
    for (int i = 0; i <= cs.maxchnl; ++i) {
      seed = seed * 1103515245u + 12345u;
      cs.window[i] = static_cast<uint8_t>(seed >> 16);
    }
    // Cycles the key index through the 18 values 0 to 17.
    keyidx = static_cast<uint16_t>((keyidx + 1) % 18);
    rekey(cs, keyidx, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rekey)->Arg(5)->Arg(31);

void BM_Scramble(benchmark::State& state) {
  const CipherState cs = freshstate(5);
  uint8_t x = 0;
  uint16_t keyidx = 0;
  for (auto _ : state) {
    // Feeds each result back in, plus one, so each call depends on the previous one and the loop
    // cannot be hoisted.
    x = scramble(cs, static_cast<uint8_t>(x + 1), keyidx);
    keyidx = static_cast<uint16_t>((keyidx + 1) % 18);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Scramble);

// The window sum alone, over windows of the argument's length.
void BM_WindowSum(benchmark::State& state) {
  const std::vector<uint8_t> noise = pseudorandom(1 << 16);
  const int16_t maxchnl = static_cast<int16_t>(state.range(0));
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(windowsum(noise.data() + at, maxchnl));
    // Steps 7 bytes and masks to 0x7FFF, keeping the start below 32768, so even a 31-byte window
    // stays well inside the 65536-byte buffer.
    at = (at + 7) & 0x7FFF;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WindowSum)->Arg(3)->Arg(16)->Arg(31);

// The chain over memory: noise, plain bytes and windows in buffers, so
// what is measured is the cipher's work per carried byte, each direction.
struct MemoryEncryptIo {
  const uint8_t* noise;
  size_t noiselen;
  size_t used = 0;
  const uint8_t* data;
  size_t taken = 0;
  std::vector<uint8_t>& out;

  // Copies a full 32 bytes but advances only by n, so the unused tail is handed out again by later
  // draws; it fails while fewer than 32 bytes remain, even when n is smaller.
  bool drawwindow(uint8_t* w, int n) {
    if (used + 32 > noiselen) return false;
    memcpy(w, noise + used, 32);
    used += static_cast<size_t>(n);
    return true;
  }
  bool draw(uint8_t* b) {
    if (used == noiselen) return false;
    *b = noise[used++];
    return true;
  }
  void drawn(uint8_t) {}
  // Reads with no bound; the chain is told the plaintext length, and position reports how far it
  // has got.
  bool plain(uint8_t* b) {
    *b = data[taken++];
    return true;
  }
  void progress() {}
  void filled(CipherState&) {}
  bool put(const uint8_t* w, int n) {
    out.insert(out.end(), w, w + n);
    return true;
  }
  uint64_t position() const { return taken; }
};

struct MemoryDecryptIo {
  const std::vector<uint8_t>& in;
  size_t at = 0;
  std::vector<uint8_t>& out;

  // Reports whether n more bytes remain; read itself copies without checking.
  bool whole(int n) const { return at + static_cast<size_t>(n) <= in.size(); }
  bool read(uint8_t* w, int n) {
    memcpy(w, in.data() + at, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return true;
  }
  void window(const CipherState&) {}
  void progress() {}
  bool prefixdone(uint64_t) { return true; }
  bool put(uint8_t b) {
    out.push_back(b);
    return true;
  }
  uint64_t position() const { return at; }
};

constexpr size_t kChainBytes = 1 << 20;

std::vector<uint8_t> encryptmemory(uint16_t limit, const std::vector<uint8_t>& plain,
                                   const std::vector<uint8_t>& noise) {
  std::vector<uint8_t> out;
  // Reserves the noise length as a guess at the output size, to keep reallocation out of the
  // timing.
  out.reserve(noise.size());
  CipherState cs = freshstate(limit);
  MemoryEncryptIo io{noise.data(), noise.size(), 0, plain.data(), 0, out};
  encryptchain(cs, io, plain.size(), true);
  return out;
}

void BM_EncryptChain(benchmark::State& state) {
  const uint16_t limit = static_cast<uint16_t>(state.range(0));
  const std::vector<uint8_t> plain = pseudorandom(kChainBytes);
  // Noise of limit + 2 bytes per plain byte, e.g. 7 MiB at limit 5; drawwindow and draw return
  // false once it runs out.
  const std::vector<uint8_t> noise = pseudorandom(kChainBytes * (limit + 2u));
  for (auto _ : state) benchmark::DoNotOptimize(encryptmemory(limit, plain, noise).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChainBytes));
}
BENCHMARK(BM_EncryptChain)->Arg(5)->Arg(31)->Unit(benchmark::kMillisecond);

void BM_DecryptChain(benchmark::State& state) {
  const uint16_t limit = static_cast<uint16_t>(state.range(0));
  const std::vector<uint8_t> plain = pseudorandom(kChainBytes);
  // The ciphertext is made once, outside the timed loop.
  const std::vector<uint8_t> enc = encryptmemory(limit, plain, pseudorandom(kChainBytes * (limit + 2u)));
  std::vector<uint8_t> out;
  out.reserve(kChainBytes);
  for (auto _ : state) {
    out.clear();
    // Built anew each iteration, so every decryption starts from the key schedule the encryption
    // used; out is cleared but keeps its reserved capacity.
    CipherState cs = freshstate(limit);
    MemoryDecryptIo io{enc, 0, out};
    decryptchain(cs, io, true);
    // The round-trip check is part of each timed iteration.
    if (out != plain) state.SkipWithError("decryption differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChainBytes));
}
BENCHMARK(BM_DecryptChain)->Arg(5)->Arg(31)->Unit(benchmark::kMillisecond);

// Noise from the internal generator, a window at a time.
void BM_InternalNoise(benchmark::State& state) {
  // Static, so the generator keeps its state across iterations and across both runs of the
  // benchmark.
  static NoiseSource ns;
  uint8_t w[32];
  for (auto _ : state) {
    // Falls back to a single byte when a window cannot be had, yet 4 bytes are still counted
    // below.
    if (!getrndwindow(ns, w, 4)) w[0] = getrnd(ns);
    benchmark::DoNotOptimize(w[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4));
}
BENCHMARK(BM_InternalNoise);

// Runs one pass with standard output sent away, so the meter and the
// closing counts do not mix with the benchmark's table.
int quietly(int (*pass)(TolvaneRun&), TolvaneRun& run) {
  // Flushes first, so output already buffered reaches the real stdout before fd 1 is redirected.
  fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  const int status = pass(run);
  // Flushes again before restoring, so anything the pass buffered is discarded rather than printed
  // later.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
  return status;
}

std::string scratch(const char* name) {
  const char* base = getenv("TMPDIR");
  // Uses TMPDIR when set, else /tmp.
  return std::string(base != nullptr ? base : "/tmp") + "/" + name;
}

void writerandom(const std::string& path, size_t size) {
  std::vector<unsigned char> data(size);
  uint32_t seed = 7;
  for (auto& b : data) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 16);
  }
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

void setup(TolvaneRun& run, const std::string& in, const std::string& out, uint16_t limit) {
  // Resets every field, so nothing from the previous iteration's pass carries over.
  run = TolvaneRun{};
  run.cs.limitchnl = limit;
  snprintf(run.cs.password, sizeof run.cs.password, "%s", "benchmark password");
  run.infile = openread(in.c_str());
  int64_t size = 0;
  streamlength(run.infile, &size);
  run.insize = static_cast<uint64_t>(size);
  // The whole input is the data to process.
  run.datalen = run.insize;
  createfile(out.c_str(), false, nullptr, 0, &run.outfile);
  meterinit(run.meter, false);
}

void finish(TolvaneRun& run) {
  fclose(run.infile);
  closefile(run.outfile);
}

// Plaintext bytes per second through the whole encryption pass, internal
// generator, -s given by the argument; the file lives in TMPDIR.
void BM_EncryptPass(benchmark::State& state) {
  const size_t size = 8 << 20;
  const std::string plain = scratch("bench-plain"), enc = scratch("bench-enc");
  writerandom(plain, size);
  // One static object reused by each iteration; setup resets it each time.
  static TolvaneRun run;
  for (auto _ : state) {
    setup(run, plain, enc, static_cast<uint16_t>(state.range(0)));
    if (quietly(encryptpass, run) != 0) state.SkipWithError("encryption failed");
    finish(run);
  }
  // Counts plaintext bytes, 8 MiB per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  remove(plain.c_str());
  remove(enc.c_str());
}
// Wall-clock time, since the pass spends time in file I/O.
BENCHMARK(BM_EncryptPass)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptPass(benchmark::State& state) {
  const size_t size = 8 << 20;
  const std::string plain = scratch("bench-plain"), enc = scratch("bench-enc"), dec = scratch("bench-dec");
  writerandom(plain, size);
  static TolvaneRun run;
  // Produces the ciphertext once, untimed; the loop below only decrypts it.
  setup(run, plain, enc, static_cast<uint16_t>(state.range(0)));
  quietly(encryptpass, run);
  finish(run);
  for (auto _ : state) {
    setup(run, enc, dec, static_cast<uint16_t>(state.range(0)));
    if (quietly(decryptpass, run) != 0) state.SkipWithError("decryption failed");
    finish(run);
  }
  // Counted against the 8 MiB plaintext, so the figure is comparable with BM_EncryptPass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  remove(plain.c_str());
  remove(enc.c_str());
  remove(dec.c_str());
}
BENCHMARK(BM_DecryptPass)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
