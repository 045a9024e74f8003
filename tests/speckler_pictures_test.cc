// Pictures written by independent encoders: the report agrees with what the
// encoder wrote, a message survives the whole hiding pipeline through
// tolvane for every bit count the picture allows, and the stego picture
// differs from its cover only in the selected low bits of literal bytes,
// also as an independent decoder sees it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/harness.h"
#include "tests/speckler_util.h"

namespace {

struct Picture {
  std::string file;
  int width, height, bpp, planes;
  bool palette256;
};

const std::string kPassword = "LanternHarbour";

std::string fixture(const std::string& name) { return std::string(TEST_DATA_DIR) + "/pcx/" + name; }

// Where the picture data ends: before a 256-colour palette when the marker
// is there, else at the end of the file.
size_t dataendof(const std::string& pic) {
  const auto bpp = static_cast<unsigned char>(pic[3]);
  const auto planes = static_cast<unsigned char>(pic[65]);
  if (pic[1] == 5 && bpp * planes == 8 && pic.size() >= 769 && pic[pic.size() - 769] == 0x0C) {
    return pic.size() - 768;
  }
  return pic.size();
}

void checkreport(const Picture& p, const std::string& path) {
  const ProgResult r = spk::speckler({"P", path});
  ASSERT_EQ(r.status, 0) << p.file;
  std::istringstream in(r.out);
  std::string line;
  int bpp = -1, planes = -1, w = -1, h = -1;
  long long colors = -1;
  bool palette = false;
  while (std::getline(in, line)) {
    sscanf(line.c_str(), "Bits/Pixel/Plane: %d Color Planes:%d Colors: %lld", &bpp, &planes, &colors);
    sscanf(line.c_str(), "Image Size: (%d,%d)", &w, &h);
    if (line.ends_with("PCX Pallette:  256color [Ver 5 PCX]")) palette = true;
  }
  EXPECT_EQ(bpp, p.bpp) << p.file;
  EXPECT_EQ(planes, p.planes) << p.file;
  EXPECT_EQ(colors, 1LL << (p.bpp * p.planes)) << p.file;
  EXPECT_EQ(w, p.width) << p.file;
  EXPECT_EQ(h, p.height) << p.file;
  EXPECT_EQ(palette, p.palette256) << p.file;
}

// Cover and stego agree everywhere except in the selected low bits of the
// literal bytes of the picture data.
void checkonlylowbits(const std::string& cover, const std::string& stego, int n, const std::string& what) {
  ASSERT_EQ(cover.size(), stego.size()) << what;
  std::vector<bool> literal(cover.size(), false);
  for (size_t at : spk::literals(cover, dataendof(cover))) literal[at] = true;
  const unsigned mask = (1u << n) - 1;
  size_t changed = 0;
  for (size_t i = 0; i < cover.size(); ++i) {
    const unsigned diff = static_cast<unsigned char>(cover[i] ^ stego[i]);
    if (diff == 0) continue;
    ++changed;
    ASSERT_TRUE(literal[i] && (diff & ~mask) == 0) << what << ": byte " << i << " changed by " << diff;
  }
  EXPECT_GT(changed, 0u) << what;
}

// The hiding pipeline of the manual page; returns the stego picture's path.
std::string pipeline(const TempDir& d, const std::string& cover, int n) {
  const std::string bits = std::to_string(n);
  const std::string what = cover + " with " + bits + " bits";
  EXPECT_EQ(spk::speckler({"E", cover, d / "lsb.dat", bits}).status, 0) << what;
  const size_t capacity = readfile(d / "lsb.dat").size();
  // A window of noise per message byte is six bytes at most; four more
  // windows carry the length.
  const size_t len = capacity / 8 > 4 ? capacity / 8 : 1;
  std::string message;
  for (size_t i = 0; i < len; ++i) message += static_cast<char>((i * 131 + n * 17 + 7) & 0xFF);
  writefile(d / "message.bin", message);
  ProgResult r = runprog(tolvanepath(), {"e", d / "message.bin", d / "crypt.bin", kPassword, "-n",
                                         "-rf:" + (d / "lsb.dat")});
  EXPECT_EQ(r.status, 0) << what << ": " << r.err;
  r = spk::speckler({"I", cover, d / "crypt.bin", d / "stego.pcx", bits});
  EXPECT_EQ(r.status, 0) << what << ": " << r.err;
  EXPECT_TRUE(r.out.ends_with(spk::mixdone())) << what;
  EXPECT_EQ(spk::speckler({"E", d / "stego.pcx", d / "lsb2.dat", bits}).status, 0) << what;
  r = runprog(tolvanepath(), {"d", d / "lsb2.dat", d / "message2.bin", kPassword, "-n"});
  EXPECT_EQ(r.status, 0) << what << ": " << r.err;
  EXPECT_EQ(readfile(d / "message2.bin"), message) << what;
  checkonlylowbits(readfile(cover), readfile(d / "stego.pcx"), n, what);
  return d / "stego.pcx";
}

int bitcounts(const Picture& p) { return p.bpp < 4 ? p.bpp : 4; }

TEST(SpecklerPictures, CommittedFixturesFromThreeEncoders) {
  const std::vector<Picture> pictures = {
      {"im256.pcx", 96, 64, 8, 1, true},    {"im24.pcx", 96, 64, 8, 3, false},
      {"nb1.pcx", 96, 64, 1, 1, false},     {"nb16planes.pcx", 96, 64, 1, 4, false},
      {"nb16packed.pcx", 96, 64, 4, 1, false}, {"pil1.pcx", 96, 64, 1, 1, false},
      {"pil256.pcx", 96, 64, 8, 1, true},   {"pil24.pcx", 96, 64, 8, 3, false},
  };
  TempDir d;
  for (const auto& p : pictures) {
    checkreport(p, fixture(p.file));
    for (int n = 1; n <= bitcounts(p); ++n) pipeline(d, fixture(p.file), n);
    // More bits than the picture has per pixel are refused.
    if (p.bpp < 4) {
      const ProgResult r = spk::speckler({"E", fixture(p.file), d / "lsb.dat", std::to_string(p.bpp + 1)});
      EXPECT_EQ(r.status, 1) << p.file;
    }
  }
}

class SpecklerFreshPictures : public testing::TestWithParam<std::string> {};

TEST_P(SpecklerFreshPictures, ReportPipelineAndIndependentDecoding) {
  TempDir d;
  const std::string script = std::string(TEST_SCRIPTS_DIR) + "/speckler_encoders.sh";
  const ProgResult made = runprog("/bin/sh", {script, GetParam(), d / "pics", "29"});
  if (made.status == 3) GTEST_SKIP() << "encoder not installed: " << made.out;
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const ProgResult pil = runprog("/usr/bin/python3", {"-c", "import PIL"});
  if (pil.status != 0) GTEST_SKIP() << "missing python3-pil, needed to decode the pictures";

  std::ifstream manifest(d / "pics/manifest");
  std::vector<Picture> pictures;
  Picture p;
  int pal = 0;
  while (manifest >> p.file >> p.width >> p.height >> p.bpp >> p.planes >> pal) {
    p.palette256 = pal != 0;
    pictures.push_back(p);
  }
  ASSERT_FALSE(pictures.empty());
  const std::string decodecheck = std::string(TEST_SCRIPTS_DIR) + "/speckler_decodecheck.py";
  for (const auto& pic : pictures) {
    const std::string cover = d / ("pics/" + pic.file);
    checkreport(pic, cover);
    for (int n = 1; n <= bitcounts(pic); ++n) {
      const std::string stego = pipeline(d, cover, n);
      const ProgResult r = runprog("/usr/bin/python3", {decodecheck, cover, stego, std::to_string(n),
                                                        std::to_string(pic.bpp), std::to_string(pic.planes)});
      EXPECT_EQ(r.status, 0) << pic.file << " with " << n << " bits: " << r.out << r.err;
      int w = 0, h = 0;
      sscanf(r.out.c_str(), "%d %d", &w, &h);
      EXPECT_EQ(w, pic.width) << pic.file;
      EXPECT_EQ(h, pic.height) << pic.file;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, SpecklerFreshPictures, testing::Values("imagemagick", "netpbm", "pillow"));

}  // namespace
