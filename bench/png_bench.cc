// PNG covers over a photograph: decoding (the fast path, and libpng alone
// for comparison), encoding (with the cover's row filters, and with the
// adaptive choice), the deflate levels of libdeflate and zlib on the
// photograph's own filtered rows (time and size), and the walk that
// measures a cover, for the PNG and for the same picture as a 24-bit BMP.
// Sizes are counters in percent of the cover's (file, or image data).
//
//   build/bench/png_bench [benchmark options] [PHOTO.png]
//
// The photograph: the argument, else /tmp/speckler-photos/photo.png (made
// by bench/photos.sh from Debian's wallpapers), else scikit-image's
// astronaut (Debian's python3-skimage).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp/cover.h"
#include "hide/hide.h"
#include "png/cover.h"
#include "png/png.h"

namespace {

std::vector<uint8_t> photo;  // the file
PngPicture decoded;          // its samples
std::vector<uint8_t> rest;   // the file without its image data
std::vector<uint8_t> rows;   // its stored rows, filter bytes included
std::vector<uint8_t> bmp;    // the same picture as a 24-bit BMP

bool readwhole(const char* path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return !out->empty();
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

void putle(std::vector<uint8_t>* v, size_t at, uint32_t value, int n) {
  for (int k = 0; k < n; ++k) (*v)[at + static_cast<size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
}

// A bottom-up 24-bit BMP with the 40-byte header, from 8-bit RGB samples.
std::vector<uint8_t> makebmp(const PngPicture& p) {
  const size_t stride = (size_t{p.width} * 3 + 3) / 4 * 4;
  std::vector<uint8_t> b(54 + stride * p.height, 0);
  b[0] = 'B';
  b[1] = 'M';
  putle(&b, 2, static_cast<uint32_t>(b.size()), 4);
  putle(&b, 10, 54, 4);
  putle(&b, 14, 40, 4);
  putle(&b, 18, p.width, 4);
  putle(&b, 22, p.height, 4);
  putle(&b, 26, 1, 2);
  putle(&b, 28, 24, 2);
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* from = p.raster.data() + p.rowbytes * y;
    uint8_t* to = b.data() + 54 + stride * (p.height - 1 - y);
    for (uint32_t x = 0; x < p.width; ++x) {
      to[3 * x] = from[3 * x + 2];
      to[3 * x + 1] = from[3 * x + 1];
      to[3 * x + 2] = from[3 * x];
    }
  }
  return b;
}

bool load(const char* path) {
  const char* why = nullptr;
  if (!readwhole(path, &photo) || readpng(photo.data(), photo.size(), MAX_SAMPLES, &decoded, &why) != PngRead::ok) {
    return false;
  }
  rest.assign(photo.begin(), photo.begin() + static_cast<ptrdiff_t>(decoded.idatbegin));
  rest.insert(rest.end(), photo.begin() + static_cast<ptrdiff_t>(decoded.idatend), photo.end());
  std::vector<uint8_t> stream;
  for (size_t pos = decoded.idatbegin; pos < decoded.idatend; pos += 12 + be32(&photo[pos])) {
    stream.insert(stream.end(), &photo[pos + 8], &photo[pos + 8] + be32(&photo[pos]));
  }
  rows.resize(decoded.raster.size() * 2 + decoded.height);
  size_t n = 0;
  libdeflate_decompressor* z = libdeflate_alloc_decompressor();
  libdeflate_zlib_decompress(z, stream.data(), stream.size(), rows.data(), rows.size(), &n);
  libdeflate_free_decompressor(z);
  rows.resize(n);
  if (decoded.colourtype == 2 && decoded.depth == 8) bmp = makebmp(decoded);
  return true;
}

void BM_ReadPng(benchmark::State& state) {
  PngPicture p;
  const char* why = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(readpng(photo.data(), photo.size(), MAX_SAMPLES, &p, &why));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.raster.size()));
}
BENCHMARK(BM_ReadPng)->Unit(benchmark::kMillisecond);

void BM_ReadPngLibpng(benchmark::State& state) {
  PngPicture p;
  const char* why = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(readpnglibpng(photo.data(), photo.size(), MAX_SAMPLES, &p, &why));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.raster.size()));
}
BENCHMARK(BM_ReadPngLibpng)->Unit(benchmark::kMillisecond);

// A hidden message changes a low bit here and there: one sample in 1000.
void writebench(benchmark::State& state, bool coverfilters) {
  PngPicture p = decoded;
  for (size_t i = 0; i < p.raster.size(); i += 1000) p.raster[i] ^= 1;
  if (!coverfilters) p.filters.clear();
  std::vector<uint8_t> out;
  const char* why = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(writepng(p, rest.data(), rest.size(), &out, &why));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.raster.size()));
  state.counters["size%"] = 100.0 * static_cast<double>(out.size()) / static_cast<double>(photo.size());
}

void BM_WritePng(benchmark::State& state) { writebench(state, true); }
BENCHMARK(BM_WritePng)->Unit(benchmark::kMillisecond);

void BM_WritePngAdaptive(benchmark::State& state) { writebench(state, false); }
BENCHMARK(BM_WritePngAdaptive)->Unit(benchmark::kMillisecond);

// The compressors on the photograph's own stored rows; size% is of its
// image data.
void BM_Libdeflate(benchmark::State& state) {
  libdeflate_compressor* z = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(z, rows.size()));
  size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = libdeflate_zlib_compress(z, rows.data(), rows.size(), out.data(), out.size()));
  libdeflate_free_compressor(z);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
  state.counters["size%"] = 100.0 * static_cast<double>(n) / static_cast<double>(decoded.idatbytes);
}
BENCHMARK(BM_Libdeflate)->DenseRange(1, 7)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_Zlib(benchmark::State& state) {
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(rows.size())));
  uLongf n = 0;
  for (auto _ : state) {
    n = static_cast<uLongf>(out.size());
    benchmark::DoNotOptimize(compress2(out.data(), &n, rows.data(), static_cast<uLong>(rows.size()), static_cast<int>(state.range(0))));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
  state.counters["size%"] = 100.0 * static_cast<double>(n) / static_cast<double>(decoded.idatbytes);
}
BENCHMARK(BM_Zlib)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(1);

// The walk that measures a cover (carriers for every bit count, and the
// identity), over the decoded PNG and over the BMP's rows in the file.
void measurebench(benchmark::State& state, const PictureFormat& format) {
  std::vector<uint8_t> file = &format == &PNG_FORMAT ? photo : bmp;
  std::unique_ptr<Picture> c;
  const char* why = nullptr;
  if (file.empty() || format.open(std::move(file), &c, &why) != OpenEnd::ok) {
    state.SkipWithError("no such cover (the BMP needs an 8-bit RGB photograph)");
    return;
  }
  PictureMeasure m;
  uint8_t identity[IDENTITY_BYTES];
  for (auto _ : state) {
    measurepicture(*c, &m, identity);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.candidates));
}

void BM_MeasurePng(benchmark::State& state) { measurebench(state, PNG_FORMAT); }
BENCHMARK(BM_MeasurePng)->Unit(benchmark::kMillisecond);

void BM_MeasureBmp(benchmark::State& state) { measurebench(state, BMP_FORMAT); }
BENCHMARK(BM_MeasureBmp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* paths[] = {argc > 1 ? argv[1] : "/tmp/speckler-photos/photo.png",
                         "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"};
  const char* used = nullptr;
  for (const char* path : paths) {
    if (load(path)) {
      used = path;
      break;
    }
    if (argc > 1) break;
  }
  if (used == nullptr) {
    fprintf(stderr, "png_bench: no photograph: give a PNG, or make one with bench/photos.sh\n");
    return 1;
  }
  fprintf(stderr, "png_bench: %s, %ux%u, %zu bytes\n", used, decoded.width, decoded.height, photo.size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
