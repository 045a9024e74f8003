// The picture-data walk with extraction and injection steps, over a picture
// of 4 MiB whose data mixes runs and literal bytes as a photograph does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "speckler/run.h"
#include "pcx/walk.h"

namespace {

// The picture data runs to 4 MiB after the 128-byte header, and every benchmark here reports its
// throughput against this size.
constexpr size_t kPicture = 4u << 20;

// The data is built once into a static string, seeded so that every run sees the same bytes; each
// call writes it into a new temporary file, which the caller closes.
FILE* picturefile() {
  static std::string data;
  if (data.empty()) {
    // Zero bytes fill the 128 header bytes, and the walks start at offset 128.
    data.assign(128, '\0');
    std::mt19937 rng(7);
    // A pair can add two bytes, so the data may end one byte past kPicture; filesize and dataend
    // stop the walks at kPicture.
    while (data.size() < kPicture) {
      const unsigned v = rng() & 0xFF;
      // A value of 0xC0 or more would read as a count on its own, so it always goes as a pair of
      // count 0xC1 to 0xC8 and value; one in four lower values becomes such a run as well, and the
      // rest stay literal bytes.
      if (v >= 0xC0 || rng() % 4 == 0) {
        data += static_cast<char>(0xC1 + rng() % 8);
        data += static_cast<char>(v);
      } else {
        data += static_cast<char>(v);
      }
    }
  }
  FILE* f = tmpfile();
  fwrite(data.data(), 1, data.size(), f);
  // Flushed so that reads through the same stream see every byte; the position is left at the end,
  // and callers move it with fseeko or rewind.
  fflush(f);
  return f;
}

// The mask and the high bit follow from n, which must be at least 1: n = 2 gives lsbmask 3 and
// lsbhighbit 2.
SpecklerRun benchrun(FILE* pcx, FILE* dest, int n) {
  SpecklerRun run;
  run.pcxfile = pcx;
  run.destfile = dest;
  run.filesize = run.dataend = static_cast<int64_t>(kPicture);
  run.lsbcount = static_cast<int16_t>(n);
  run.lsbmask = static_cast<uint16_t>((1 << n) - 1);
  run.lsbhighbit = static_cast<uint16_t>(1 << (n - 1));
  run.nbits = n;
  meterinit(run.meter, true);
  run.meter.out = dest;  // the meter's redraws cost, but are not shown
  run.meter.flush = false;
  return run;
}

void BM_WalkExtract(benchmark::State& state) {
  FILE* pcx = picturefile();
  FILE* sink = fopen("/dev/null", "wb");
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    SpecklerRun run = benchrun(pcx, sink, n);
    // Each pass rebuilds the run and seeks back past the header, with pos set to the same offset,
    // so all passes walk identical data.
    fseeko(pcx, 128, SEEK_SET);
    run.pos = 128;
    walkpicture(
        run,
        [&run](int b) {
          takebits(run, b);
          return true;
        },
        [](int, int) { return true; });
    benchmark::DoNotOptimize(run.bitacc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPicture));
  fclose(sink);
  fclose(pcx);
}
BENCHMARK(BM_WalkExtract)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_WalkInject(benchmark::State& state) {
  FILE* pcx = picturefile();
  FILE* sink = fopen("/dev/null", "wb");
  FILE* crypt = tmpfile();
  // A fixed byte pattern to mix in, i * 37 mod 256: i = 7 gives 259 & 255 = 3.
  for (size_t i = 0; i < kPicture; ++i) putc(static_cast<int>(i * 37 & 0xFF), crypt);
  fflush(crypt);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    SpecklerRun run = benchrun(pcx, sink, n);
    run.cryptfile = crypt;
    fseeko(pcx, 128, SEEK_SET);
    fseeko(crypt, 0, SEEK_SET);
    run.pos = 128;
    // The first crypt byte is loaded by hand, with bitcount 8 to match the eight bits read.
    run.bitacc = static_cast<uint16_t>(getc(crypt));
    run.bitcount = 8;
    walkpicture(
        run, [&run](int b) { return mixbits(run, b); },
        [sink](int count, int value) {
          putc_unlocked(count, sink);
          putc_unlocked(value, sink);
          return true;
        });
    benchmark::DoNotOptimize(run.bitacc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPicture));
  fclose(crypt);
  fclose(sink);
  fclose(pcx);
}
BENCHMARK(BM_WalkInject)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// The picture in memory.
std::string picturebytes(benchmark::State& state) {
  FILE* pcx = picturefile();
  std::string data(kPicture, '\0');
  // picturefile leaves the position at the end of the data, so the read must start from the
  // beginning.
  rewind(pcx);
  if (fread(data.data(), 1, data.size(), pcx) != data.size()) state.SkipWithError("picture unreadable");
  fclose(pcx);
  return data;
}

// The walk alone over the picture in memory, counting what it meets.
void BM_WalkBuffer(benchmark::State& state) {
  const std::string data = picturebytes(state);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (auto _ : state) {
    size_t literals = 0;
    size_t runs = 0;
    size_t endbyte = 0;
    walkbuffer(
        bytes, data.size(), 128, data.size(), &endbyte,
        [&literals](size_t, unsigned char) {
          ++literals;
          return true;
        },
        [&runs](size_t, unsigned char, unsigned char) {
          ++runs;
          return true;
        });
    benchmark::DoNotOptimize(literals + runs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPicture));
}
BENCHMARK(BM_WalkBuffer)->Unit(benchmark::kMillisecond);

// The same walk taking 64-byte blocks, as extraction and injection do.
void BM_WalkBlocks(benchmark::State& state) {
  const std::string data = picturebytes(state);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (auto _ : state) {
    uint64_t literals = 0;
    size_t endbyte = 0;
    walkblocks(
        bytes, data.size(), 128, data.size(), &endbyte,
        [&literals](size_t, const unsigned char*, size_t, uint64_t mask) {
          literals += static_cast<uint64_t>(__builtin_popcountll(mask));
          // Each set bit of a block's mask adds one to literals, and BLOCK_GOES_ON keeps the walk
          // going to the end.
          return BLOCK_GOES_ON;
        },
        [&literals](size_t, unsigned char) {
          ++literals;
          return true;
        },
        [](size_t, unsigned char, unsigned char) { return true; });
    benchmark::DoNotOptimize(literals);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPicture));
}
BENCHMARK(BM_WalkBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
// BENCHMARK_MAIN supplies main, which parses the benchmark options and runs every registered
// benchmark.
BENCHMARK_MAIN();
