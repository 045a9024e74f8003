// The header report: its lines for representative headers, the colour
// count and palette line, where the picture data ends, and the bracketed
// texts of the report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "speckler/run.h"
#include "tests/harness.h"
#include "tests/speckler_util.h"

namespace {

using spk::rep;

// The report's values as the program holds them after reading path; the
// printed report is discarded.
SpecklerRun readheader(const std::string& path) {
  // Runs showpcxinfo with standard output sent to /dev/null: fd 1 is saved with dup, pointed at
  // /dev/null for the call, then restored, so only the fields it leaves in the run are returned.
  SpecklerRun run;
  run.pcxfile = fopen(path.c_str(), "rb");
  EXPECT_NE(run.pcxfile, nullptr);
  // Flushing before the swap keeps earlier buffered output from being lost in /dev/null; flushing
  // after it keeps the report from reaching the real output once fd 1 is restored.
  fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  showpcxinfo(run);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
  // Every case, the 10-byte file included, expects the read position just past a 128-byte header.
  EXPECT_EQ(ftello(run.pcxfile), 128);
  fclose(run.pcxfile);
  run.pcxfile = nullptr;
  return run;
}

// A marker byte and then 768 bytes of 0x55, the tail that dataend stops before when the marker is
// 0x0C and the picture has 256 colours.
std::string palette(int marker) {
  std::string p(769, '\x55');
  p[0] = static_cast<char>(marker);
  return p;
}

// dataend is the file offset readheader should report as the end of the picture data.
struct ReportCase {
  std::string name;
  std::string file;
  std::string lines;  // the report between its title and its closing line feed
  int64_t dataend;
};

TEST(SpecklerReport, LinesForRepresentativeHeaders) {
  spk::Header vga;
  vga.xmax = 319;
  vga.ymax = 199;
  vga.hdpi = vga.vdpi = 75;
  vga.bytesperline = 320;
  vga.hscreen = 320;
  vga.vscreen = 200;

  // Each field is chosen so that it reads as negative when taken as signed: 0x80 gives -128, 0xFF
  // and 0xFFFF give -1, 0x8000 gives -32768; the expected text also shows the maker printed as
  // ff80.
  spk::Header odd;  // every signed field at a negative value
  odd.manufacturer = 0x80;
  odd.version = 0xFF;
  odd.encoding = 0x80;
  odd.xmin = odd.ymin = odd.xmax = odd.ymax = 0x8000;
  odd.hdpi = odd.vdpi = 0xFFFF;
  odd.bytesperline = 0xFFFF;
  odd.hscreen = 0xFFFF;
  odd.vscreen = 300;

  // Only the first 10 bytes of this header are written, so every later field reads as zero: planes
  // 0 gives Colors 1, and xmax 99 with ymax 0 gives an image of (100,1).
  spk::Header shortone;
  shortone.xmax = 99;

  // In the first case the file is 128 + 200 + 769 = 1097 bytes, and the data ends at 1097 - 768 =
  // 329, just after the marker byte; 320 by 200 pixels need 64000 bytes.
  const std::vector<ReportCase> cases = {
      {"256 colours with palette", spk::header(vga) + std::string(200, '\x01') + palette(0x0C),
       "Manufacturer:         a          Version:       5    Encoding:    1\n"
       "Bits/Pixel/Plane:     8          Color Planes:  1    Colors:      256\n"
       "Window:               (0,0)-(319,199)" + rep(' ', 16) + "(75,75) DPI\n"
       "Image Size:           (320,200)" + rep(' ', 17) + "Size:(320,200) pels\n"
       "Bytes/line/plane:     320        Bytes/Line:    320\n"
       "Bytes to hold image:  64000      File Size      1097 bytes\n"
       "RLE saved:            62775      PCX Pallette:  256color [Ver 5 PCX]\n",
       1097 - 768},
      {"negative fields", spk::header(odd) + spk::bytes({1, 2, 3, 4}),
       "Manufacturer:       ff80          Version:      -1    Encoding:  -128\n"
       "Bits/Pixel/Plane:     8          Color Planes:  1    Colors:      256\n"
       "Window:               (-32768,-32768)-(-32768,-32768)            (-1,-1) DPI\n"
       "Image Size:           (1,1)" + rep(' ', 21) + "Size:(-1,300) pels\n"
       "Bytes/line/plane:     -1         Bytes/Line:    -1\n"
       "Bytes to hold image:  -1         File Size      132 bytes\n"
       "RLE saved:            none       ",
       132},
      {"file shorter than a header", spk::header(shortone).substr(0, 10),
       "Manufacturer:         a          Version:       5    Encoding:    1\n"
       "Bits/Pixel/Plane:     8          Color Planes:  0    Colors:      1\n"
       "Window:               (0,0)-(99,0)" + rep(' ', 19) + "(0,0) DPI\n"
       "Image Size:           (100,1)" + rep(' ', 19) + "Size:(0,0) pels\n"
       "Bytes/line/plane:     0          Bytes/Line:    0\n"
       "Bytes to hold image:  0          File Size      10 bytes\n"
       "RLE saved:            none       PCX Pallett:   NONE [monochrome]\n",
       10},
  };
  TempDir d;
  for (const auto& c : cases) {
    writefile(d / "pic.pcx", c.file);
    const ProgResult r = spk::speckler({"P", d / "pic.pcx"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, spk::banner() + "PCX File Info:\n" + c.lines + "\n" + spk::doneline()) << c.name;
    // A header of another maker is still reported, with the warning after.
    const bool maker = c.file[0] == '\x0A';
    EXPECT_EQ(r.err, maker ? "" : "Not a PCX picture: " + (d / "pic.pcx") + "\n") << c.name;
    // The negative case ends at 132, which is 128 header bytes plus four data bytes, because it
    // carries no palette tail.
    EXPECT_EQ(readheader(d / "pic.pcx").dataend, c.dataend) << c.name;
  }
}

// One case per row: header fields, the bytes placed after 1000 data bytes, and the expected Colors
// value and palette line.
struct ColourCase {
  int bpp, planes, version, paletteinfo;
  std::string tail;  // what follows the picture data
  std::string colors;
  std::string line;  // palette line, empty when none is printed
  bool marker;       // dataend stops before the palette
};

// Colors is 2 to the power bpp times planes, so 8x3 gives 16777216 and 8x4 prints 0. Only version
// 5 with bpp times planes equal to 8 and marker 0x0C stops dataend early. Palette type 16 prints
// as 10.
TEST(SpecklerReport, ColourCountPaletteLineAndDataEnd) {
  const std::string data(1000, '\x01');
  const std::vector<ColourCase> cases = {
      {1, 1, 5, 0, "", "2", "PCX Pallett:   NONE [monochrome]\n", false},
      {1, 2, 5, 0, "", "4", "PCX Pallette:  4  color [CGA]\n", false},
      {2, 1, 5, 0, "", "4", "PCX Pallette:  4  color [CGA]\n", false},
      {1, 4, 5, 0, "", "16", "PCX Pallette:  16 color [EGA]\n", false},
      {4, 1, 5, 0, "", "16", "PCX Pallette:  16 color [EGA]\n", false},
      {8, 3, 5, 0, palette(0x0C), "16777216", "", false},
      {8, 4, 5, 0, "", "0", "PCX Pallett:   NONE [monochrome]\n", false},
      {8, 1, 5, 0, palette(0x0C), "256", "PCX Pallette:  256color [Ver 5 PCX]\n", true},
      {2, 4, 5, 0, palette(0x0C), "256", "PCX Pallette:  256color [Ver 5 PCX]\n", true},
      {8, 1, 4, 0, palette(0x0C), "256", "", false},
      {8, 1, 5, 16, palette(0x0B), "256", "PCX Pallette:  10 type\n", false},
  };
  TempDir d;
  for (const auto& c : cases) {
    spk::Header h;
    h.bpp = c.bpp;
    h.planes = c.planes;
    h.version = c.version;
    h.paletteinfo = c.paletteinfo;
    const std::string file = spk::header(h) + data + c.tail;
    writefile(d / "pic.pcx", file);
    const std::string what = std::to_string(c.bpp) + "x" + std::to_string(c.planes) + " v" +
                             std::to_string(c.version) + " " + std::to_string(c.tail.size());
    const ProgResult r = spk::speckler({"P", d / "pic.pcx"});
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_NE(r.out.find("Colors:      " + c.colors + "\n"), std::string::npos) << what;
    // None of these cases prints a figure for RLE saved, so each report ends with the padded none,
    // the palette line if any, a blank line, and the closing line.
    const std::string end = "none       " + c.line + "\n" + spk::doneline();
    EXPECT_TRUE(r.out.ends_with(end)) << what << "\n" << r.out;
    const int64_t size = static_cast<int64_t>(file.size());
    EXPECT_EQ(readheader(d / "pic.pcx").dataend, c.marker ? size - 768 : size) << what;
  }
}

TEST(SpecklerReport, PaletteTestOnFilesTooShortToHoldAPalette) {
  TempDir d;
  spk::Header h;
  h.paletteinfo = 1;
  // The marker value sits where a long file's marker would be looked for
  // if the offset were taken before the start of the file.
  for (const size_t datalen : {size_t{0}, size_t{1}, size_t{300}, size_t{640}}) {
    // The totals are 128, 129, 428 and 768 bytes, all below the 769 needed for a marker and a
    // palette, so dataend stays at the file size even though every data byte equals the marker.
    const std::string file = spk::header(h) + std::string(datalen, '\x0C');
    writefile(d / "pic.pcx", file);
    const ProgResult r = spk::speckler({"P", d / "pic.pcx"});
    EXPECT_EQ(r.status, 0) << datalen;
    EXPECT_TRUE(r.out.ends_with("PCX Pallette:  1 type\n\n" + spk::doneline())) << datalen;
    EXPECT_EQ(readheader(d / "pic.pcx").dataend, static_cast<int64_t>(file.size())) << datalen;
  }
  // At 769 bytes the first byte of the file is where the marker would be.
  std::string file = spk::header(h) + std::string(641, '\x00');
  file[0] = 0x0C;
  writefile(d / "pic.pcx", file);
  // 769 - 768 = 1: the marker at offset 0 makes the data end after the first byte of the file.
  EXPECT_EQ(readheader(d / "pic.pcx").dataend, 1);
}

// The test expects a returned text to stay unchanged for seven more calls on the same ring, and to
// be overwritten by the eighth. The first call uses slot 1.
TEST(SpecklerReport, FormattedTextsStayValidForSevenMoreCalls) {
  TextRing ring;
  const char* first = formatpair(ring, 320, 200);
  EXPECT_EQ(first, ring.slot[1]);
  EXPECT_STREQ(first, "(320,200)");
  const char* second = formatpair(ring, -1, 300);
  EXPECT_STREQ(first, "(320,200)");
  EXPECT_STREQ(second, "(-1,300)");
  for (int i = 0; i < 6; ++i) formatpair(ring, i, i);
  EXPECT_STREQ(first, "(320,200)");
  formatpair(ring, 7, 7);
  EXPECT_STREQ(first, "(7,7)");

  TextRing windows;
  // This is the longest text four 16-bit values can give, 31 characters. The later check confirms
  // that cutting the INT32_MIN text to the slot size leaves it untouched.
  const char* widest = formatwindow(windows, -32768, -32768, -32768, -32768);
  EXPECT_STREQ(widest, "(-32768,-32768)-(-32768,-32768)");
  EXPECT_STREQ(formatwindow(windows, 0, 0, 319, 199), "(0,0)-(319,199)");
  // Out-of-range numbers are cut to the slot, never written past it.
  const char* cut = formatwindow(windows, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN);
  EXPECT_EQ(strlen(cut), static_cast<size_t>(TEXT_SLOT_SIZE - 1));
  EXPECT_STREQ(widest, "(-32768,-32768)-(-32768,-32768)");
}

}  // namespace
