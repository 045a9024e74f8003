// speckler S without its key derivation, against a copy of the same file:
// read the picture, open it, measure it (carriers and identity), place the
// salt, seal and hide a 1 KiB message, encode and write the stego picture.
// The derivation (half a second and 256 MiB, the same for every picture)
// is timed apart by BM_KeyDerivation in hide_bench.
//
//   build/bench/onestep_bench PICTURE...   (default: the covers of
//   bench/photos.sh in /tmp/speckler-photos, and photo.pcx beside them,
//   which bench/photos.sh does not make)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "hide/hide.h"

namespace {

// As speckler reads a picture: its size first, then one read.
bool readall(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  struct stat st;
  bool ok = fstat(fileno(f), &st) == 0;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    ok = fread(out->data(), 1, out->size(), f) == out->size();
  }
  fclose(f);
  return ok;
}

bool writeall(const std::string& path, const std::vector<uint8_t>& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
  close(fd);
  return ok;
}

std::unique_ptr<Picture> openany(std::vector<uint8_t>&& file) {
  const PictureFormat* f = pictureformat(file);
  std::unique_ptr<Picture> p;
  const char* why = nullptr;
  if (f == nullptr || f->open(std::move(file), &p, &why) != OpenEnd::ok) return nullptr;
  return p;
}

const std::string kOut = "/tmp/onestep_bench.out";

// Read and write the file: what a copy costs, fsync included as for S.
void BM_Copy(benchmark::State& state, std::string path) {
  std::vector<uint8_t> file;
  for (auto _ : state) {
    if (!readall(path, &file) || !writeall(kOut, file)) state.SkipWithError("cannot read or write");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_HideWithoutDerivation(benchmark::State& state, std::string path) {
  HideKeys keys{};
  for (int i = 0; i < 32; ++i) keys.order[i] = keys.aead[i] = keys.coins[i] = static_cast<uint8_t>(i * 7 + 1);
  snprintf(keys.cipherpw, sizeof keys.cipherpw, "%s", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  const std::vector<uint8_t> msg(1024, 'm');
  const uint8_t salt[SALT_BYTES] = {1, 2, 3};
  size_t size = 0;
  for (auto _ : state) {
    std::vector<uint8_t> file;
    if (!readall(path, &file)) {
      state.SkipWithError("cannot read the picture");
      return;
    }
    size = file.size();
    std::unique_ptr<Picture> p = openany(std::move(file));
    if (p == nullptr) {
      state.SkipWithError("not a picture these commands take");
      return;
    }
    PictureMeasure m;
    uint8_t identity[IDENTITY_BYTES];
    measurepicture(*p, &m, identity);
    std::vector<uint64_t> saltat, exclude;
    if (!saltplaces(*p, identity, m.sealed[1], &saltat, &exclude)) {
      state.SkipWithError("too few carriers");
      return;
    }
    HideSetting s;
    s.carriers = m.sealed[1];
    s.exclude = &exclude;
    s.order = makeorder(keys.order, s.carriers);
    Coins coins;
    coinsinit(&coins, keys.coins);
    if (!hidesealed(*p, s, keys, identity, msg.data(), msg.size(), &coins).fitted) {
      state.SkipWithError("the message does not fit");
      return;
    }
    writesalt(*p, saltat, salt, &coins);
    const char* why = nullptr;
    if (!p->encode(&why) || !writeall(kOut, p->file())) state.SkipWithError("cannot write");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The measuring walk alone: carriers, map and identity hash of a picture
// already open.
void BM_Measure(benchmark::State& state, std::string path) {
  std::vector<uint8_t> file;
  if (!readall(path, &file)) {
    state.SkipWithError("cannot read the picture");
    return;
  }
  const size_t size = file.size();
  std::unique_ptr<Picture> p = openany(std::move(file));
  if (p == nullptr) {
    state.SkipWithError("not a picture these commands take");
    return;
  }
  for (auto _ : state) {
    PictureMeasure m;
    uint8_t identity[IDENTITY_BYTES];
    measurepicture(*p, &m, identity);
    benchmark::DoNotOptimize(identity);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) paths.push_back(argv[i]);
  if (paths.empty()) {
    for (const char* name : {"photo.bmp", "photo.png", "photo.pcx", "photo.jpg"}) {
      const std::string path = std::string("/tmp/speckler-photos/") + name;
      if (access(path.c_str(), R_OK) == 0) paths.push_back(path);
    }
  }
  if (paths.empty()) {
    fprintf(stderr, "onestep_bench: no picture: give one, or make them with bench/photos.sh\n");
    return 1;
  }
  for (const std::string& path : paths) {
    const std::string name = path.substr(path.rfind('/') + 1);
    benchmark::RegisterBenchmark(("BM_Copy/" + name).c_str(), BM_Copy, path)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_HideWithoutDerivation/" + name).c_str(), BM_HideWithoutDerivation, path)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Measure/" + name).c_str(), BM_Measure, path)->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(kOut.c_str());
  return 0;
}
