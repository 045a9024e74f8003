// The JPEG format layer on a 12-megapixel photograph (4000x3000, 4:2:0,
// quality 90, cropped from a mosaic of four 2560x1600 photo wallpapers of
// Debian's plasma-workspace-wallpapers, never scaled): reading the
// coefficients, the carrier walks and the identity, writing the stego file.
//
//   build/bench/jpeg_bench [--photo FILE]   (default: made in $TMPDIR)
//   build/bench/jpeg_bench --make-photo FILE
//   build/bench/jpeg_bench --child hide|reveal|info PHOTO OUT
//
// The child runs are whole processes for bench/jpeg_compare.sh, which
// times them beside jpegtran: hide reads the photo, visits its identity,
// changes every other carrier and writes the stego file (S's work around
// the key derivation); reveal reads it and visits its identity and its
// carriers (R's share); info prints the coefficient array's size.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/files.h"
#include "jpeg/jpeg.h"

extern char** environ;

namespace {

std::string photopath;
std::vector<uint8_t> photo;
JpegPicture picture;  // the photo, read

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Crops the middle 4000x3000 of a 2x2 mosaic of photo wallpapers.
bool makephoto(const std::string& path) {
  const std::string w = "/usr/share/wallpapers/";
  const std::string tail = "/contents/images/2560x1600.jpg";
  const std::vector<std::string> args = {"/usr/bin/convert",
                                         "(",
                                         w + "BytheWater" + tail,
                                         w + "EveningGlow" + tail,
                                         "+append",
                                         ")",
                                         "(",
                                         w + "FallenLeaf" + tail,
                                         w + "OneStandsOut" + tail,
                                         "+append",
                                         ")",
                                         "-append",
                                         "-gravity",
                                         "center",
                                         "-crop",
                                         "4000x3000+0+0",
                                         "+repage",
                                         "-strip",
                                         "-sampling-factor",
                                         "2x2",
                                         "-quality",
                                         "90",
                                         path};
  return run(args);
}

void dropidentity(void* ctx, const uint8_t* data, size_t len) {
  auto* sum = static_cast<uint64_t*>(ctx);
  *sum += len + data[len - 1];
}

uint64_t coefbytes(const JpegPicture& p) {
  uint64_t n = 0;
  for (int ci = 0; ci < p.ncomp; ++ci) n += p.comp[ci].coefs.size() * sizeof(int16_t);
  return n;
}

void changehalf(JpegPicture* p) {
  uint64_t i = 0;
  visitjpegcarriers(*p, [&i](int16_t& c) {
    if (i % 2 == 0) c = jpegstep(c, jpegcarrierbit(c) ^ 1, (i >> 1) % 2 == 0);
    ++i;
  });
}

// The child processes: a status, nothing else.
int child(const std::string& mode, const std::string& in, const std::string& out) {
  const std::vector<uint8_t> file = readfile(in);
  JpegPicture p;
  const char* why = nullptr;
  if (readjpeg(file.data(), file.size(), uint64_t{1} << 31, &p, &why) != JpegRead::ok) return 2;
  if (mode == "info") {
    printf("%.1f MiB of coefficients, %llu carriers, %zu bytes\n", static_cast<double>(coefbytes(p)) / (1 << 20),
           static_cast<unsigned long long>(countjpegcarriers(p)), file.size());
    return 0;
  }
  uint64_t sum = 0;
  jpegidentity(p, dropidentity, &sum);
  if (mode == "reveal") {
    visitjpegcarriers(p, [&sum](int16_t& c) { sum += static_cast<uint64_t>(jpegcarrierbit(c)); });
    return sum == 0 ? 3 : 0;
  }
  changehalf(&p);
  std::vector<uint8_t> stego;
  if (!writejpeg(p, file.data(), file.size(), &stego, &why)) return 4;
  FILE* f = fopen(out.c_str(), "wb");
  if (f == nullptr || fwrite(stego.data(), 1, stego.size(), f) != stego.size() || fclose(f) != 0) return 5;
  return 0;
}

void BM_JpegRead(benchmark::State& state) {
  JpegPicture p;
  const char* why = nullptr;
  for (auto _ : state) {
    if (readjpeg(photo.data(), photo.size(), uint64_t{1} << 31, &p, &why) != JpegRead::ok) state.SkipWithError(why);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * photo.size()));
}

void BM_JpegCountCarriers(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(countjpegcarriers(picture));
  state.counters["carriers"] = static_cast<double>(countjpegcarriers(picture));
}

void BM_JpegIdentity(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t sum = 0;
    jpegidentity(picture, dropidentity, &sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * coefbytes(picture)));
}

void BM_JpegChangeCarriers(benchmark::State& state) {
  JpegPicture p = picture;
  for (auto _ : state) changehalf(&p);
}

void BM_JpegWrite(benchmark::State& state) {
  JpegPicture p = picture;
  changehalf(&p);
  std::vector<uint8_t> out;
  const char* why = nullptr;
  for (auto _ : state) {
    if (!writejpeg(p, photo.data(), photo.size(), &out, &why)) state.SkipWithError(why);
  }
  state.counters["size_change_pct"] = 100.0 * (static_cast<double>(out.size()) / static_cast<double>(photo.size()) - 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3], argv[4]);
  if (argc == 3 && strcmp(argv[1], "--make-photo") == 0) return makephoto(argv[2]) ? 0 : 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--photo") == 0) photopath = argv[i + 1];
  }
  benchmark::Initialize(&argc, argv);
  if (photopath.empty()) {
    const char* tmp = getenv("TMPDIR");
    photopath = std::string(tmp != nullptr ? tmp : "/tmp") + "/tolvane-bench-photo-4000x3000.jpg";
    if (access(photopath.c_str(), R_OK) != 0 && !makephoto(photopath)) {
      fprintf(stderr, "jpeg_bench: no photo (needs imagemagick and plasma-workspace-wallpapers)\n");
      return 1;
    }
  }
  photo = readfile(photopath);
  const char* why = nullptr;
  if (readjpeg(photo.data(), photo.size(), uint64_t{1} << 31, &picture, &why) != JpegRead::ok) {
    fprintf(stderr, "jpeg_bench: %s: %s\n", photopath.c_str(), why);
    return 1;
  }
  benchmark::RegisterBenchmark("BM_JpegRead", BM_JpegRead)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_JpegCountCarriers", BM_JpegCountCarriers)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_JpegIdentity", BM_JpegIdentity)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_JpegChangeCarriers", BM_JpegChangeCarriers)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_JpegWrite", BM_JpegWrite)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
