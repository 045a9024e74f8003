// One-step hiding's steps over an 8 MiB PCX picture whose data mixes runs
// and literal bytes as a photograph does: the measuring walk (identity and
// carriers), gathering a 64 KiB message's carrier stream, hiding it, and
// the key derivation on its own.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "hide/hide.h"
#include "pcx/cover.h"

namespace {

constexpr size_t kPicture = 8u << 20;

const std::vector<uint8_t>& picturebytes() {
  static std::vector<uint8_t> file;
  if (file.empty()) {
    file.assign(128, 0);
    file[0] = 0x0A;
    file[1] = 5;
    file[3] = 8;
    file[65] = 3;
    std::mt19937 rng(7);
    while (file.size() < kPicture) {
      const unsigned v = rng() & 0xFF;
      if (v >= 0xC0 || rng() % 4 == 0) {
        file.push_back(static_cast<uint8_t>(0xC1 + rng() % 8));
        file.push_back(static_cast<uint8_t>(v));
      } else {
        file.push_back(static_cast<uint8_t>(v));
      }
    }
  }
  return file;
}

std::unique_ptr<Picture> picture() {
  std::vector<uint8_t> file = picturebytes();
  std::unique_ptr<Picture> p;
  const char* why = nullptr;
  PCX_FORMAT.open(std::move(file), &p, &why);
  return p;
}

HideSetting setting(Picture& c) {
  PictureMeasure m;
  measurepicture(c, &m, nullptr);
  HideSetting s;
  s.carriers = m.sealed[1];
  uint8_t key[32] = {1, 2, 3};
  s.order = makeorder(key, s.carriers);
  return s;
}

void BM_MeasureCover(benchmark::State& state) {
  std::unique_ptr<Picture> c = picture();
  PictureMeasure m;
  uint8_t identity[IDENTITY_BYTES];
  for (auto _ : state) {
    measurepicture(*c, &m, identity);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->file().size()));
}
BENCHMARK(BM_MeasureCover)->Unit(benchmark::kMillisecond);

void BM_GatherStream64K(benchmark::State& state) {
  std::unique_ptr<Picture> c = picture();
  const HideSetting s = setting(*c);
  for (auto _ : state) benchmark::DoNotOptimize(gatherstream(*c, s, (65536 + 44) * 6));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->file().size()));
}
BENCHMARK(BM_GatherStream64K)->Unit(benchmark::kMillisecond);

void BM_Hide64K(benchmark::State& state) {
  std::unique_ptr<Picture> c = picture();
  const HideSetting s = setting(*c);
  const std::string data(65536 + 40, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Picture> work = picture();
    state.ResumeTiming();
    benchmark::DoNotOptimize(hidedata(*work, s, "0123456789abcdef0123456789abcdef",
                                      reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->file().size()));
}
BENCHMARK(BM_Hide64K)->Unit(benchmark::kMillisecond);

void BM_KeyDerivation(benchmark::State& state) {
  const uint8_t salt[SALT_BYTES] = {};
  HideKeys keys;
  for (auto _ : state) benchmark::DoNotOptimize(hidekeys("a password", 10, salt, &keys));
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
