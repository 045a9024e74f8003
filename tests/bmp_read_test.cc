// The BMP reader: pixel rows must start after the header, the bit-field
// masks and the palette, or hiding would change those bytes too and the
// stego picture would be read differently (a 32-bit picture whose masks
// were also its first pixels lost its message that way).
#include <gtest/gtest.h>

#include <string>

#include "bmp/bmp.h"
#include "tests/harness.h"
#include "tests/speckler_util.h"

namespace {

void putle(std::string& s, size_t at, uint32_t v, int n) {
  for (int k = 0; k < n; ++k) s[at + static_cast<size_t>(k)] = static_cast<char>(v >> (8 * k));
}

struct BmpShape {
  int bpp;
  int compression;  // 3: three masks after the 40-byte header, 6: four
  uint32_t used;    // palette entries declared (8 bits)
  uint32_t offset;  // of the first row
};

// A w x h picture with the 40-byte header: rows of smooth samples from
// shape.offset on, then masks and palette entries where the header says
// (over the first rows' bytes where they meet). Masks: red, green, blue,
// alpha in bytes 2, 1, 0, 3.
std::string bmpfile(const BmpShape& shape, uint32_t w, uint32_t h) {
  const size_t stride = (size_t{w} * static_cast<size_t>(shape.bpp) + 31) / 32 * 4;
  std::string s(std::max<size_t>(shape.offset, 54 + 16 + 4 * 256) + stride * h, '\0');
  s[0] = 'B';
  s[1] = 'M';
  putle(s, 2, static_cast<uint32_t>(s.size()), 4);
  putle(s, 10, shape.offset, 4);
  putle(s, 14, 40, 4);
  putle(s, 18, w, 4);
  putle(s, 22, h, 4);
  putle(s, 26, 1, 2);
  putle(s, 28, static_cast<uint32_t>(shape.bpp), 2);
  putle(s, 30, static_cast<uint32_t>(shape.compression), 4);
  putle(s, 46, shape.used, 4);
  for (size_t i = 0; i < stride * h; ++i) s[shape.offset + i] = static_cast<char>((i / 3 + i / stride) & 0xFF);
  size_t at = 54;
  if (shape.compression != 0) {
    const uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
    for (int k = 0; k < (shape.compression == 6 ? 4 : 3); ++k, at += 4) putle(s, at, masks[k], 4);
  }
  if (shape.bpp == 8) {
    for (uint32_t i = 0; i < (shape.used == 0 ? 256 : shape.used); ++i, at += 4) putle(s, at, i * 0x010101u, 4);
  }
  return s;
}

BmpRead read(const std::string& file, BmpPicture* b, const char** why) {
  return readbmp(reinterpret_cast<const uint8_t*>(file.data()), file.size(), uint64_t{1} << 31, b, why);
}

TEST(BmpRead, RowsInsideHeaderMasksOrPaletteAreRefused) {
  const struct {
    BmpShape shape;
    const char* says;  // nullptr: accepted
  } cases[] = {
      // The fuzzing finding: four masks at 54-69, rows from 54.
      {{32, 6, 0, 54}, "its pixel rows start inside its bit-field masks"},
      {{32, 3, 0, 62}, "its pixel rows start inside its bit-field masks"},
      {{24, 0, 0, 50}, "its pixel rows start inside its header"},
      {{8, 0, 16, 54 + 15 * 4}, "its pixel rows start inside its palette"},
      {{8, 0, 0, 54}, "its pixel rows start inside its palette"},
      {{32, 6, 0, 70}, nullptr},
      {{32, 3, 0, 66}, nullptr},
      {{24, 0, 0, 54}, nullptr},
      {{8, 0, 16, 54 + 16 * 4}, nullptr},
      {{8, 0, 0, 54 + 200 * 4}, nullptr},  // an unsized palette may be short
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.shape.bpp) + " bits, compression " + std::to_string(k.shape.compression) +
                 ", rows at " + std::to_string(k.shape.offset));
    BmpPicture b;
    const char* why = nullptr;
    const BmpRead r = read(bmpfile(k.shape, 8, 4), &b, &why);
    if (k.says != nullptr) {
      EXPECT_EQ(r, BmpRead::unsupported);
      EXPECT_STREQ(why, k.says);
      continue;
    }
    ASSERT_EQ(r, BmpRead::ok) << why;
    EXPECT_LE(b.tablesend, b.pixels);
    EXPECT_EQ(b.pixels, k.shape.offset);
    if (k.shape.bpp == 8) {
      EXPECT_EQ(b.npalette, k.shape.used == 0 ? 200 : 16);
    }
  }
}

TEST(BmpRead, SpecklerRefusesRowsOverMasksAndWritesNothing) {
  TempDir d;
  writefile(d / "cover.bmp", bmpfile({32, 6, 0, 54}, 128, 96));
  writefile(d / "message", "a message that must not be lost");
  const std::vector<std::vector<std::string>> runs = {
      {"S", d / "cover.bmp", d / "message", d / "stego.bmp", "Lantern-Quarry-7"},
      {"C", d / "cover.bmp"},
  };
  for (const auto& args : runs) {
    const ProgResult r = spk::speckler(args);
    EXPECT_EQ(r.status, 1) << args[0] << r.out << r.err;
    EXPECT_NE(r.err.find("cover.bmp cannot be used: its pixel rows start inside its bit-field masks."), std::string::npos)
        << args[0] << r.err;
  }
  EXPECT_FALSE(fileexists(d / "stego.bmp"));
}

}  // namespace
