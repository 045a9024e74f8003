// Throughput of the cipher engine and of the two passes over real files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "engine/cipher.h"
#include "tolvane/run.h"

namespace {

CipherState freshstate(uint16_t limit) {
  CipherState cs{};
  cs.limitchnl = limit;
  snprintf(cs.password, sizeof cs.password, "%s", "benchmark password");
  keysched(cs);
  return cs;
}

void BM_Rekey(benchmark::State& state) {
  CipherState cs = freshstate(static_cast<uint16_t>(state.range(0)));
  uint32_t seed = 1;
  uint16_t keyidx = 0;
  for (auto _ : state) {
    for (int i = 0; i <= cs.maxchnl; ++i) {
      seed = seed * 1103515245u + 12345u;
      cs.window[i] = static_cast<uint8_t>(seed >> 16);
    }
    keyidx = static_cast<uint16_t>((keyidx + 1) % 18);
    rekey(cs, keyidx, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rekey)->Arg(5)->Arg(31);

// Runs one pass with standard output sent away, so the meter and the
// closing counts do not mix with the benchmark's table.
int quietly(int (*pass)(TolvaneRun&), TolvaneRun& run) {
  fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  const int status = pass(run);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
  return status;
}

std::string scratch(const char* name) {
  const char* base = getenv("TMPDIR");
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
  run = TolvaneRun{};
  run.cs.limitchnl = limit;
  snprintf(run.cs.password, sizeof run.cs.password, "%s", "benchmark password");
  run.infile = openread(in.c_str());
  int64_t size = 0;
  streamlength(run.infile, &size);
  run.insize = static_cast<uint64_t>(size);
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
  static TolvaneRun run;
  for (auto _ : state) {
    setup(run, plain, enc, static_cast<uint16_t>(state.range(0)));
    if (quietly(encryptpass, run) != 0) state.SkipWithError("encryption failed");
    finish(run);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  remove(plain.c_str());
  remove(enc.c_str());
}
BENCHMARK(BM_EncryptPass)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptPass(benchmark::State& state) {
  const size_t size = 8 << 20;
  const std::string plain = scratch("bench-plain"), enc = scratch("bench-enc"), dec = scratch("bench-dec");
  writerandom(plain, size);
  static TolvaneRun run;
  setup(run, plain, enc, static_cast<uint16_t>(state.range(0)));
  quietly(encryptpass, run);
  finish(run);
  for (auto _ : state) {
    setup(run, enc, dec, static_cast<uint16_t>(state.range(0)));
    if (quietly(decryptpass, run) != 0) state.SkipWithError("decryption failed");
    finish(run);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  remove(plain.c_str());
  remove(enc.c_str());
  remove(dec.c_str());
}
BENCHMARK(BM_DecryptPass)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
