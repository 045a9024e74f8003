// PNG and BMP covers for S, R and C, made by independent encoders at test
// time: a message goes in and comes back out at a bit count each picture
// kind allows; the stego picture keeps its format, every PNG chunk other
// than the image data byte for byte and in order, and every BMP byte except
// carriers' low bits; independent decoders see the cover's pixels except
// low bits. Broken or unsupported pictures are refused before any work.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/harness.h"
#include "tests/speckler_util.h"

namespace {

const std::string kPassword = "Quarry-Lantern-42";

std::string script() { return std::string(TEST_SCRIPTS_DIR) + "/speckler_covers.py"; }

// Makes the pictures in d/pics; false (after skipping) when a tool is missing.
bool makepictures(const TempDir& d) {
  const ProgResult pil = runprog("/usr/bin/python3", {"-c", "import PIL"});
  if (pil.status != 0) return false;
  runprog("/bin/mkdir", {d / "pics"});
  const ProgResult made = runprog("/usr/bin/python3", {script(), "make", d / "pics"});
  if (made.status == 3) return false;
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  return made.status == 0;
}

uint32_t be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(s[at + k]);
  return v;
}

// Every chunk of a PNG but the image data, whole, in file order, and the
// bytes after the end chunk.
std::vector<std::string> otherchunks(const std::string& png) {
  std::vector<std::string> out;
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const size_t len = be32(png, pos);
    const std::string type = png.substr(pos + 4, 4);
    if (type != "IDAT") out.push_back(png.substr(pos, 12 + len));
    pos += 12 + len;
    if (type == "IEND") break;
  }
  out.push_back(png.substr(pos));
  return out;
}

std::vector<std::string> chunktypes(const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    if (c.size() >= 12) out.push_back(c.substr(4, 4));
  }
  return out;
}

// Where the colour samples of a BMP lie, found the plain way: the header
// fields and, for 32 bits, the byte the alpha mask names.
std::vector<bool> bmpcarriers(const std::string& bmp) {
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(bmp[at + static_cast<size_t>(k)]);
    return v;
  };
  const uint32_t off = le(10, 4);
  const uint32_t hsize = le(14, 4);
  const bool core = hsize == 12;
  const uint32_t w = core ? le(18, 2) : le(18, 4);
  const auto h = static_cast<int32_t>(core ? le(20, 2) : le(22, 4));
  const uint32_t bpp = core ? le(24, 2) : le(28, 2);
  const uint32_t rows = static_cast<uint32_t>(h < 0 ? -h : h);
  const uint32_t stride = (w * bpp + 31) / 32 * 4;
  int alphabyte = -1;
  if (bpp == 32 && hsize >= 56) {
    const uint32_t mask = le(66, 4);
    for (int k = 0; k < 4; ++k) {
      if (mask == 0xFFu << (8 * k)) alphabyte = k;
    }
  }
  std::vector<bool> carrier(bmp.size(), false);
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint32_t x = 0; x < w * bpp / 8; ++x) {
      if (bpp == 32 && static_cast<int>(x % 4) == (alphabyte >= 0 ? alphabyte : 3)) continue;
      carrier[off + y * stride + x] = true;
    }
  }
  return carrier;
}

// Whether a BMP byte may have changed from a to b at n bits: a palette
// index takes new low bits; a colour sample steps to the nearest value with
// them within its block of 16.
bool allowedchange(const std::string& bmp, int a, int b, int n) {
  const bool palette = (static_cast<unsigned char>(bmp[28]) == 8 && static_cast<unsigned char>(bmp[14]) != 12) ||
                       (static_cast<unsigned char>(bmp[14]) == 12 && static_cast<unsigned char>(bmp[24]) == 8);
  if (palette) return ((a ^ b) >> n) == 0;
  return std::abs(a - b) < (1 << n);
}

// The figure C reports as surely fitting at n bits.
uint64_t surely(const std::string& report, int n) {
  std::istringstream in(report);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.rfind("bits ", 0) == 0) {
      table = true;
      continue;
    }
    int bits = 0;
    unsigned long long samples = 0, sealed = 0, sure = 0;
    if (table && sscanf(line.c_str(), "%d %llu %llu %llu", &bits, &samples, &sealed, &sure) == 4 && bits == n) {
      return sure;
    }
  }
  return 0;
}

// The round trips are split in three groups, so that each stays well
// within a test's time.
std::string groupof(const std::string& name) {
  if (name.starts_with("bmp_")) return "bmp";
  for (const char* kind : {"rgb16", "interlaced", "netpbm", "chunks"}) {
    if (name.find(kind) != std::string::npos) return "png-more";
  }
  return "png";
}

class SpecklerCovers : public testing::TestWithParam<std::string> {};

TEST_P(SpecklerCovers, RoundTripsKeepFormatChunksAndPixels) {
  TempDir d;
  if (!makepictures(d)) GTEST_SKIP() << "ImageMagick, netpbm or Pillow missing";
  std::ifstream manifest(d / "pics/manifest");
  std::string name;
  int n = 0;
  int count = 0;
  while (manifest >> name >> n) {
    if (groupof(name) != GetParam()) continue;
    ++count;
    const std::string what = name + " at " + std::to_string(n) + " bits";
    const std::string cover = d / ("pics/" + name);
    const std::string stego = d / ("stego_" + name);
    const ProgResult c = spk::speckler({"C", cover});
    ASSERT_EQ(c.status, 0) << what << c.err;
    const uint64_t fits = surely(c.out, n);
    ASSERT_GT(fits, 20u) << what << "\n" << c.out;
    const std::string message = pseudobytes(std::min<uint64_t>(fits, 300), static_cast<uint32_t>(count));
    writefile(d / "message", message);
    ProgResult r = spk::speckler({"S", cover, d / "message", stego, kPassword, std::to_string(n)});
    ASSERT_EQ(r.status, 0) << what << r.out << r.err;
    const bool png = name.ends_with(".png");
    EXPECT_EQ(r.out.find("Picture size:") != std::string::npos, png) << what << r.out;
    if (png) {
      EXPECT_NE(r.out.find("Picture size:     " + std::to_string(readfile(stego).size()) + " bytes (cover " +
                           std::to_string(readfile(cover).size()) + " bytes, "),
                std::string::npos)
          << what << r.out;
    }
    r = spk::speckler({"R", stego, d / "out", kPassword, "-f"});
    ASSERT_EQ(r.status, 0) << what << r.out << r.err;
    EXPECT_EQ(readfile(d / "out"), message) << what;
    EXPECT_NE(r.out.find("bits per carrier " + std::to_string(n)), std::string::npos) << what << r.out;

    const std::string a = readfile(cover);
    const std::string b = readfile(stego);
    if (png) {
      EXPECT_EQ(otherchunks(a), otherchunks(b)) << what;
    } else {
      ASSERT_EQ(a.size(), b.size()) << what;
      const std::vector<bool> carrier = bmpcarriers(a);
      for (size_t i = 0; i < a.size(); ++i) {
        const int u = static_cast<unsigned char>(a[i]);
        const int v = static_cast<unsigned char>(b[i]);
        ASSERT_TRUE(u == v || (carrier[i] && allowedchange(a, u, v, n))) << what << ": byte " << i << ": " << u << " became " << v;
      }
    }
    r = runprog("/usr/bin/python3", {script(), "check", cover, stego, std::to_string(n)});
    EXPECT_EQ(r.status, 0) << what << ": " << r.out << r.err;
    EXPECT_GT(atoi(r.out.c_str()), 0) << what << ": no sample changed";
  }
  EXPECT_GE(count, 5);
  if (GetParam() != "png-more") return;
  // The chunk-rich picture really had its chunks on both sides of the data.
  const std::vector<std::string> types = chunktypes(otherchunks(readfile(d / "stego_png_chunks.png")));
  const std::vector<std::string> want = {"IHDR", "tEXt", "gAMA", "pHYs", "prVt", "tEXt", "prVt", "IEND"};
  EXPECT_EQ(types, want);
}

// The message belongs to the pixels, not to the file that holds them: it
// survives what programs do to a picture's file without touching a pixel
// (chunks added or stripped, the image data compressed or filtered anew,
// PNG saved as BMP and back, by ImageMagick and by Pillow), and no longer
// opens when a pixel changes.
TEST(SpecklerIdentity, MessagesSurviveWhatKeepsThePixels) {
  TempDir d;
  if (!makepictures(d)) GTEST_SKIP() << "ImageMagick, netpbm or Pillow missing";
  const std::string message = "kept through every rewrite";
  writefile(d / "message", message);
  const auto py = [&](std::vector<std::string> args) {
    args.insert(args.begin(), script());
    const ProgResult r = runprog("/usr/bin/python3", args);
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.out << r.err;
  };
  const auto im = [&](const std::vector<std::string>& args) {
    const ProgResult r = runprog("/usr/bin/convert", args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  for (const char* cover : {"png_rgb.png", "bmp_24v5.bmp"}) {
    SCOPED_TRACE(cover);
    const std::string ext = std::string(cover).substr(std::string(cover).size() - 4);
    const std::string stego = d / ("stego" + ext);
    ProgResult r = spk::speckler({"S", d / ("pics/" + std::string(cover)), d / "message", stego, kPassword});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> copies;
    const auto copy = [&](const std::string& name) {
      copies.push_back(d / name);
      return d / name;
    };
    if (ext == ".png") {
      py({"addchunk", stego, copy("chunk.png")});
      py({"recompress", stego, copy("level1.png"), "1"});
      py({"recompress", stego, copy("level9.png"), "9"});
      py({"refilter", stego, copy("sub.png")});
      im({stego, "-strip", copy("strip.png")});
      im({stego, "BMP3:" + copy("im.bmp")});
      py({"convert", stego, copy("pil.bmp")});
    } else {
      im({stego, copy("im.png")});
      py({"convert", stego, copy("pil.png")});
    }
    for (const std::string& c : copies) {
      r = spk::speckler({"R", c, d / "out", kPassword});
      EXPECT_EQ(r.status, 0) << c << ": " << r.out << r.err;
      EXPECT_EQ(readfile(d / "out"), message) << c;
      runprog("/bin/rm", {"-f", d / "out"});
    }
  }
  // One pixel's high bits changed: the identity differs, nothing opens.
  std::string bmp = readfile(d / "stego.bmp");
  bmp[bmp.size() / 2] = static_cast<char>(bmp[bmp.size() / 2] ^ 0x80);
  writefile(d / "changed.bmp", bmp);
  const ProgResult r = spk::speckler({"R", d / "changed.bmp", d / "out", kPassword});
  EXPECT_EQ(r.status, 13) << r.err;
  EXPECT_FALSE(fileexists(d / "out"));
}

// Committed pictures, for machines without the encoders: a message goes in
// and comes back, and only carriers' low bits change (PNG: every chunk but
// the image data kept).
TEST(SpecklerCoverFixtures, CommittedPicturesRoundTrip) {
  const struct {
    const char* file;
    int bits;
    size_t len;
  } cases[] = {{"chunks.png", 2, 100}, {"grey16i.png", 3, 40}, {"topdown32v4.bmp", 2, 100}};
  TempDir d;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    const std::string cover = std::string(TEST_DATA_DIR) + "/covers/" + k.file;
    const std::string message = pseudobytes(k.len, static_cast<uint32_t>(k.len + k.bits));
    writefile(d / "message", message);
    ProgResult r = spk::speckler({"S", cover, d / "message", d / "stego", kPassword, std::to_string(k.bits), "-f"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = spk::speckler({"R", d / "stego", d / "out", kPassword, "-f"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readfile(d / "out"), message);
    const std::string a = readfile(cover);
    const std::string b = readfile(d / "stego");
    if (std::string(k.file).ends_with(".png")) {
      EXPECT_EQ(otherchunks(a), otherchunks(b));
      EXPECT_GE(otherchunks(a).size(), 3u);
      continue;
    }
    ASSERT_EQ(a.size(), b.size());
    const std::vector<bool> carrier = bmpcarriers(a);
    size_t changed = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const int u = static_cast<unsigned char>(a[i]);
      const int v = static_cast<unsigned char>(b[i]);
      changed += u != v;
      ASSERT_TRUE(u == v || (carrier[i] && allowedchange(a, u, v, k.bits))) << "byte " << i << ": " << u << " became " << v;
    }
    EXPECT_GT(changed, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecklerCovers, testing::Values("png", "png-more", "bmp"));

TEST(SpecklerCoverRefusals, RefusalsWriteNothing) {
  TempDir d;
  if (!makepictures(d)) GTEST_SKIP() << "ImageMagick, netpbm or Pillow missing";
  writefile(d / "message", "a short message");
  const struct {
    const char* file;
    int status;      // of S, R and C
    const char* says;  // on standard error
  } cases[] = {
      {"refused.txt", 1, "PNG, BMP, JPEG and PCX picture"},
      {"refused_rle.bmp", 1, "compressed (RLE8)"},
      {"refused_16.bmp", 1, "16 bits per pixel"},
      {"refused_truncated.png", 12, "the file ends inside a chunk"},
      {"refused_corrupt.png", 12, "Error reading picture"},
      {"refused_huge.png", 12, "too large"},
      {"refused_truncated.bmp", 12, "claims more pixels than the file holds"},
  };
  for (const auto& k : cases) {
    const std::string pic = d / (std::string("pics/") + k.file);
    const std::vector<std::vector<std::string>> runs = {
        {"S", pic, d / "message", d / "stego", kPassword},
        {"R", pic, d / "out", kPassword},
        {"C", pic},
    };
    for (const auto& args : runs) {
      const ProgResult r = spk::speckler(args);
      EXPECT_EQ(r.status, k.status) << k.file << " " << args[0] << ": " << r.err;
      EXPECT_NE(r.err.find(k.says), std::string::npos) << k.file << " " << args[0] << ": " << r.err;
    }
    EXPECT_FALSE(fileexists(d / "stego")) << k.file;
    EXPECT_FALSE(fileexists(d / "out")) << k.file;
  }

  // Grey below 8 bits: no carriers. C says so, S refuses as a message that
  // does not fit.
  const std::string grey1 = d / "pics/grey1.png";
  ProgResult r = spk::speckler({"C", grey1});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("This picture has no carriers."), std::string::npos) << r.out;
  r = spk::speckler({"S", grey1, d / "message", d / "stego", kPassword});
  EXPECT_EQ(r.status, 11);
  EXPECT_NE(r.err.find("has no carriers"), std::string::npos) << r.err;
  // -c makes the pictures of E and I: PCX only.
  r = spk::speckler({"S", d / "pics/png_rgb.png", d / "message", d / "stego", kPassword, "-c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("-c works on PCX pictures only"), std::string::npos) << r.err;
  EXPECT_FALSE(fileexists(d / "stego"));
}

}  // namespace
