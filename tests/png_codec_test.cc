// The PNG codec: the fast decoding gives libpng's samples, and the stego
// picture is stored the way the cover was (zlib header, row filters, chunk
// size), so it does not tell which program wrote it last. Covers are
// written here with libpng at the settings under test; their stored rows
// and filter bytes are read back with zlib, apart from the code tested.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "png/png.h"
#include "tests/harness.h"
#include "tests/speckler_util.h"

namespace {

// The sample limit given to both readers. It is far above every cover made here, so no test runs
// into it.
constexpr uint64_t kMaxSamples = uint64_t{1} << 31;

struct CoverSpec {
  const char* name;
  int colourtype;
  int depth;
  int interlace;
  int level;      // zlib's
  int window;     // zlib's window bits; 0: libpng's choice
  // png_set_compression_buffer_size sets how much compressed data libpng gathers before it writes
  // an IDAT chunk, so every IDAT chunk but the last has this length.
  size_t chunk;   // libpng's buffer, the image data chunk size
  int filters = PNG_ALL_FILTERS;  // those libpng may choose from
};

// PNG colour types: 2 (RGB) has 3 channels, 4 (grey with alpha) has 2, 6 (RGBA) has 4. Grey (0)
// and palette (3) have 1.
int channels(int colourtype) { return colourtype == 2 ? 3 : colourtype == 4 ? 2 : colourtype == 6 ? 4 : 1; }

// Samples as PngPicture holds them: smooth, with a little noise.
std::vector<uint8_t> samples(const CoverSpec& s, uint32_t w, uint32_t h) {
  // Sixteen-bit samples take two bytes. Samples below 8 bits take one byte each, kept within
  // 0..top; writecover packs them. The linear-congruential noise starts from a fixed seed, so the
  // raster is the same on every run.
  const size_t perpixel = static_cast<size_t>(channels(s.colourtype)) * (s.depth == 16 ? 2 : 1);
  std::vector<uint8_t> v(perpixel * w * h);
  const unsigned top = s.depth >= 8 ? 255 : (1u << s.depth) - 1;
  uint32_t noise = 12345;
  for (size_t i = 0; i < v.size(); ++i) {
    noise = noise * 1103515245u + 12345u;
    const size_t pixel = i / perpixel;
    const unsigned smooth = static_cast<unsigned>((pixel % w) * 3 + (pixel / w) * 2 + i % perpixel * 40);
    // Each byte is a ramp plus 0..7 of noise, wrapped at top + 1. For grey1, top is 1 and every
    // byte is 0 or 1. For palette4, top is 15 and every byte indexes the 16-entry palette. At
    // depth 8 or 16, top is 255 and each byte wraps on its own.
    v[i] = static_cast<uint8_t>((smooth + (noise >> 29)) % (top + 1));
  }
  return v;
}

// Appends each block libpng writes to the vector given to png_set_write_fn. Flushing has nothing
// to do, because the output is in memory.
void onwrite(png_structp png, png_bytep data, size_t len) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}
void onflush(png_structp) {}

bool writecover(png_structp png, png_infop info, const CoverSpec& s, uint32_t w, uint32_t h, std::vector<uint8_t>* raster,
                std::vector<uint8_t>* out) {
  // libpng jumps back here on any error, and the cover is then reported as not written.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, onwrite, onflush);
  png_set_IHDR(png, info, w, h, s.depth, s.colourtype, s.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (s.colourtype == PNG_COLOR_TYPE_PALETTE) {
    png_color pal[256];
    for (int i = 0; i < 256; ++i) pal[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i), 90};
    // All 256 entries are built, but only 1 << depth are stored, for example 16 at depth 4.
    png_set_PLTE(png, info, pal, 1 << s.depth);
  }
  // The zlib level, the window and the chunk size are all set before png_write_info starts the
  // output.
  png_set_compression_level(png, s.level);
  if (s.window != 0) png_set_compression_window_bits(png, s.window);
  png_set_compression_buffer_size(png, s.chunk);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, s.filters);
  png_write_info(png, info);
  // The raster holds one sample per byte; packing has libpng squeeze samples below 8 bits into
  // depth bits on write.
  if (s.depth < 8) png_set_packing(png);
  // Rows are always full-image rows, also when interlaced, since png_write_image makes the passes
  // itself.
  const size_t rowbytes = raster->size() / h;
  std::vector<png_bytep> rows(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = raster->data() + rowbytes * y;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

// A cover as libpng writes it at s, and its samples.
std::vector<uint8_t> makecover(const CoverSpec& s, uint32_t w, uint32_t h, std::vector<uint8_t>* raster) {
  *raster = samples(s, w, h);
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  EXPECT_TRUE(writecover(png, info, s, w, h, raster, &out));
  png_destroy_write_struct(&png, &info);
  return out;
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The image data as stored: the zlib stream, and each chunk's length.
struct Stored {
  std::vector<uint8_t> stream;
  std::vector<size_t> chunks;
};

// Walks the chunks after the 8-byte signature. Each chunk is a length, a type, its data and a CRC,
// so the next chunk starts 12 + length bytes on. The IDAT data, joined in order, is the zlib
// stream.
Stored storedof(const std::vector<uint8_t>& file) {
  Stored s;
  for (size_t pos = 8; pos + 12 <= file.size(); pos += 12 + be32(&file[pos])) {
    if (memcmp(&file[pos + 4], "IDAT", 4) != 0) continue;
    s.chunks.push_back(be32(&file[pos]));
    s.stream.insert(s.stream.end(), &file[pos + 8], &file[pos + 8] + be32(&file[pos]));
  }
  return s;
}

// The filter byte of every row of a picture that is not interlaced, read
// with zlib.
std::vector<uint8_t> filterbytes(const std::vector<uint8_t>& stream, const CoverSpec& s, uint32_t w, uint32_t h) {
  // Bytes per stored row: the packed samples rounded up to whole bytes, plus the filter byte. For
  // rgb8 at 61 wide this is 61 * 24 bits = 183 bytes, plus 1 = 184. For grey1 it is (61 + 7) / 8 =
  // 8, plus 1 = 9.
  const size_t row = (size_t{w} * static_cast<size_t>(channels(s.colourtype) * s.depth) + 7) / 8 + 1;
  std::vector<uint8_t> rows(row * h);
  uLongf n = static_cast<uLongf>(rows.size());
  // Inflates into exactly h rows. This only fits pictures that are not interlaced, whose rows all
  // have this length.
  EXPECT_EQ(uncompress(rows.data(), &n, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
  std::vector<uint8_t> types;
  for (uint32_t y = 0; y < h; ++y) types.push_back(rows[row * y]);
  return types;
}

// The file with the image data span [idatbegin, idatend) cut out. writepng is given this rest and
// puts the new image data in its place.
std::vector<uint8_t> withoutidat(const std::vector<uint8_t>& file, const PngPicture& p) {
  std::vector<uint8_t> rest(file.begin(), file.begin() + static_cast<ptrdiff_t>(p.idatbegin));
  rest.insert(rest.end(), file.begin() + static_cast<ptrdiff_t>(p.idatend), file.end());
  return rest;
}

// libpngalone picks the libpng-only reader instead of the fast path, so the tests can compare the
// two.
PngPicture decoded(const std::vector<uint8_t>& file, bool libpngalone) {
  PngPicture p;
  const char* why = nullptr;
  const PngRead r = libpngalone ? readpnglibpng(file.data(), file.size(), kMaxSamples, &p, &why)
                                : readpng(file.data(), file.size(), kMaxSamples, &p, &why);
  EXPECT_EQ(r, PngRead::ok) << why;
  return p;
}

// Filters the stego picture would not choose by itself, and libpng's
// adaptive choice, which it would.
const CoverSpec kCovers[] = {
    {"rgb8 level 1", 2, 8, 0, 1, 0, 1000},
    {"rgba16 level 6, up", 6, 16, 0, 6, 0, 4096, PNG_FILTER_UP},
    {"grey8 level 9, paeth", 0, 8, 0, 9, 0, 1000, PNG_FILTER_PAETH},
    {"greyalpha8 level 3, sub and average", 4, 8, 0, 3, 0, 700, PNG_FILTER_SUB | PNG_FILTER_AVG},
    {"palette4 level 9", 3, 4, 0, 9, 0, 300},
    {"grey1 level 6, average", 0, 1, 0, 6, 0, 100, PNG_FILTER_AVG},
    {"rgb8 interlaced level 9", 2, 8, 1, 9, 0, 1000},
    {"rgb16 interlaced", 2, 16, 1, 6, 0, 1000},
};

TEST(PngCodec, StegoKeepsTheCoverZlibHeaderFiltersAndChunks) {
  const uint32_t w = 61;
  const uint32_t h = 37;
  for (const CoverSpec& s : kCovers) {
    SCOPED_TRACE(s.name);
    std::vector<uint8_t> raster;
    const std::vector<uint8_t> cover = makecover(s, w, h, &raster);
    const Stored before = storedof(cover);
    // The small chunk sizes give every cover more than one IDAT chunk, so the chunk-size check
    // below has something to compare.
    ASSERT_GT(before.chunks.size(), 1u);
    PngPicture p = decoded(cover, false);
    ASSERT_EQ(p.raster, raster);
    EXPECT_EQ(p.raster, decoded(cover, true).raster);
    EXPECT_EQ(memcmp(p.zlibheader, before.stream.data(), 2), 0);
    if (s.interlace == 0) {
      EXPECT_EQ(p.filters, filterbytes(before.stream, s, w, h));
    }

    // Low bits changed as hiding does.
    for (size_t i = 0; i < p.raster.size(); i += 5) p.raster[i] ^= 1;
    const std::vector<uint8_t> rest = withoutidat(cover, p);
    std::vector<uint8_t> stego;
    const char* why = nullptr;
    ASSERT_TRUE(writepng(p, rest.data(), rest.size(), &stego, &why)) << why;
    const Stored after = storedof(stego);
    EXPECT_EQ(memcmp(after.stream.data(), before.stream.data(), 2), 0) << std::hex << int{after.stream[0]} << " "
                                                                      << int{after.stream[1]};
    if (s.interlace == 0) {
      EXPECT_EQ(filterbytes(after.stream, s, w, h), p.filters);
    }
    ASSERT_GT(after.chunks.size(), 1u);
    // Every chunk but the last must have the cover's first chunk length; the last chunk holds what
    // remains.
    for (size_t k = 0; k + 1 < after.chunks.size(); ++k) EXPECT_EQ(after.chunks[k], before.chunks[0]);
    EXPECT_EQ(decoded(stego, true).raster, p.raster);
    EXPECT_EQ(decoded(stego, false).raster, p.raster);
  }
}

// A window smaller than the rows (which the fast path leaves to libpng):
// the stego stream needs a full window, and keeps the cover's level bits.
TEST(PngCodec, SmallWindowBecomesFullKeepingTheLevel) {
  const CoverSpec s = {"rgb8 window 512", 2, 8, 0, 9, 9, 1000};
  std::vector<uint8_t> raster;
  const std::vector<uint8_t> cover = makecover(s, 61, 37, &raster);
  const Stored before = storedof(cover);
  // By the zlib header format, 0x18 is deflate with a 512-byte window, and 0x78 is deflate with
  // the full 32K window.
  ASSERT_EQ(before.stream[0], 0x18);
  const PngPicture p = decoded(cover, false);
  ASSERT_EQ(p.raster, raster);
  const std::vector<uint8_t> rest = withoutidat(cover, p);
  std::vector<uint8_t> stego;
  const char* why = nullptr;
  ASSERT_TRUE(writepng(p, rest.data(), rest.size(), &stego, &why)) << why;
  const Stored after = storedof(stego);
  EXPECT_EQ(after.stream[0], 0x78);
  // Only the top two bits of the second header byte, the level field, are compared. Its low check
  // bits change with the first byte.
  EXPECT_EQ(after.stream[1] >> 6, before.stream[1] >> 6);
  EXPECT_EQ(decoded(stego, true).raster, raster);
}

// Whatever the fast path does not take is libpng's to decide, in its words.
TEST(PngCodec, DamagedImageDataGetsLibpngVerdict) {
  const CoverSpec s = kCovers[0];
  std::vector<uint8_t> raster;
  const std::vector<uint8_t> cover = makecover(s, 61, 37, &raster);
  const PngPicture p = decoded(cover, false);
  const size_t first = p.idatbegin;
  const uint32_t len = be32(&cover[first]);
  // Recomputes the first IDAT chunk's CRC, which covers its type and data, and stores it
  // big-endian right after the data.
  auto fixcrc = [&](std::vector<uint8_t>& f) {
    const uLong crc = crc32(0, &f[first + 4], len + 4);
    for (int k = 0; k < 4; ++k) f[first + 8 + len + static_cast<size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  };
  std::vector<uint8_t> badcrc = cover;
  badcrc[first + 8 + len / 2] ^= 0x55;
  // badcrc has a byte in the middle of the data changed and its CRC left wrong. baddata has the
  // same change with a valid CRC, so only decoding the data can catch it.
  std::vector<uint8_t> baddata = badcrc;
  fixcrc(baddata);
  std::vector<uint8_t> short1 = cover;  // the last image data chunk dropped
  // Steps on while the chunk after the current one is also IDAT; 12 + length + 4 bytes past a
  // chunk's start is the next chunk's type. The result is where the last IDAT chunk starts.
  const size_t lastidat = [&] {
    size_t at = first;
    while (be32(&short1[at + 12 + be32(&short1[at]) + 4]) == be32(reinterpret_cast<const uint8_t*>("IDAT"))) {
      at += 12 + be32(&short1[at]);
    }
    return at;
  }();
  short1.erase(short1.begin() + static_cast<ptrdiff_t>(lastidat),
               short1.begin() + static_cast<ptrdiff_t>(lastidat + 12 + be32(&short1[lastidat])));
  for (const auto* file : {&badcrc, &baddata, &short1}) {
    PngPicture a;
    PngPicture b;
    const char* whya = nullptr;
    const char* whyb = nullptr;
    // On each damaged file, both readers must end with corrupt and give the same reason, and the
    // fast reader must leave no raster behind.
    const PngRead ra = readpng(file->data(), file->size(), kMaxSamples, &a, &whya);
    std::string saida = whya != nullptr ? whya : "";
    const PngRead rb = readpnglibpng(file->data(), file->size(), kMaxSamples, &b, &whyb);
    EXPECT_EQ(ra, PngRead::corrupt);
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(saida, whyb != nullptr ? whyb : "");
    EXPECT_TRUE(a.raster.empty());
  }
}

struct Seen {
  uint64_t last = 0;
  uint64_t total = 0;
  int calls = 0;
  bool ordered = true;
};

void onprogress(void* context, uint64_t done, uint64_t total) {
  auto* s = static_cast<Seen*>(context);
  // ordered stays true only while done never falls, never passes total, and total keeps the value
  // from the first call.
  s->ordered = s->ordered && done >= s->last && done <= total && (s->calls == 0 || total == s->total);
  s->last = done;
  s->total = total;
  ++s->calls;
}

TEST(PngCodec, ProgressRisesToTheEnd) {
  const CoverSpec s = kCovers[0];
  std::vector<uint8_t> raster;
  // The 300x600 cover is big enough that each pass reports progress more than twice.
  const std::vector<uint8_t> cover = makecover(s, 300, 600, &raster);
  Seen reading;
  const PngProgress readp{onprogress, &reading};
  PngPicture p;
  const char* why = nullptr;
  ASSERT_EQ(readpng(cover.data(), cover.size(), kMaxSamples, &p, &why, &readp), PngRead::ok);
  Seen writing;
  const PngProgress writep{onprogress, &writing};
  const std::vector<uint8_t> rest = withoutidat(cover, p);
  std::vector<uint8_t> stego;
  ASSERT_TRUE(writepng(p, rest.data(), rest.size(), &stego, &why, &writep));
  for (const Seen* seen : {&reading, &writing}) {
    EXPECT_TRUE(seen->ordered);
    EXPECT_GT(seen->calls, 2);
    EXPECT_GT(seen->total, 0u);
    // The last report must show the work complete.
    EXPECT_EQ(seen->last, seen->total);
  }
}

// Through the program: S writes the stego picture the cover's way.
TEST(PngCodec, SpecklerKeepsTheCoverForm) {
  const CoverSpec s = {"rgb8 level 9", 2, 8, 0, 9, 0, 2000};
  std::vector<uint8_t> raster;
  const std::vector<uint8_t> cover = makecover(s, 120, 80, &raster);
  TempDir d;
  writefile(d / "cover.png", std::string(cover.begin(), cover.end()));
  writefile(d / "message", "kept the way it came");
  const ProgResult r = spk::speckler({"S", d / "cover.png", d / "message", d / "stego.png", "Harbour-Lantern-9", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string file = readfile(d / "stego.png");
  const Stored before = storedof(cover);
  const Stored after = storedof(std::vector<uint8_t>(file.begin(), file.end()));
  // The stego picture keeps both zlib header bytes, every row's filter byte and the chunk length
  // of the cover that libpng wrote.
  EXPECT_EQ(after.stream[0], before.stream[0]);
  EXPECT_EQ(after.stream[1], before.stream[1]);
  EXPECT_EQ(filterbytes(after.stream, s, 120, 80), filterbytes(before.stream, s, 120, 80));
  EXPECT_EQ(after.chunks[0], before.chunks[0]);
}

}  // namespace
