// The JPEG format layer over covers made at test time by independent
// encoders: written back unchanged it gives the same coefficients; with
// carriers changed, only carriers change and only by one in magnitude, the
// identity stays, every segment but the Huffman tables and the scans is the
// cover's byte for byte, and Pillow decodes the result. Lossless edits by
// other tools keep the identity; damaged and unsupported files are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "jpeg/jpeg.h"
#include "tests/harness.h"

namespace {

constexpr uint64_t kMaxCoefs = uint64_t{1} << 31;

std::string script() { return std::string(TEST_SCRIPTS_DIR) + "/jpeg_covers.py"; }

JpegRead readbytes(const std::string& file, JpegPicture* p, const char** why = nullptr, uint64_t max = kMaxCoefs) {
  const char* ignored = nullptr;
  return readjpeg(reinterpret_cast<const uint8_t*>(file.data()), file.size(), max, p, why != nullptr ? why : &ignored);
}

std::string writeback(const JpegPicture& p, const std::string& cover) {
  std::vector<uint8_t> out;
  const char* why = nullptr;
  EXPECT_TRUE(writejpeg(p, reinterpret_cast<const uint8_t*>(cover.data()), cover.size(), &out, &why)) << why;
  return {out.begin(), out.end()};
}

void collect(void* ctx, const uint8_t* data, size_t len) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), len);
}

std::string identity(const JpegPicture& p) {
  std::string s;
  jpegidentity(p, collect, &s);
  return s;
}

bool samecoefs(const JpegPicture& a, const JpegPicture& b) {
  if (a.ncomp != b.ncomp) return false;
  for (int ci = 0; ci < a.ncomp; ++ci) {
    if (a.comp[ci].coefs != b.comp[ci].coefs) return false;
  }
  return true;
}

// Every segment of a JPEG file but the Huffman tables, the scan headers and
// their data, whole and in order, and what follows the end marker: read
// here by markers alone, apart from the code under test.
std::vector<std::string> othersegments(const std::string& f) {
  std::vector<std::string> out;
  size_t pos = 2;
  while (pos + 1 < f.size()) {
    while (pos + 1 < f.size() && static_cast<uint8_t>(f[pos + 1]) == 0xFF) ++pos;
    const auto m = static_cast<uint8_t>(f[pos + 1]);
    if (m == 0xD9) {
      out.push_back(f.substr(pos));
      break;
    }
    const size_t len = static_cast<size_t>(static_cast<uint8_t>(f[pos + 2])) << 8 | static_cast<uint8_t>(f[pos + 3]);
    size_t end = pos + 2 + len;
    if (m == 0xDA) {
      // Scan data runs to the first marker that is neither a stuffed zero
      // nor a restart marker.
      for (;; ++end) {
        if (static_cast<uint8_t>(f[end]) != 0xFF) continue;
        const auto b = static_cast<uint8_t>(f[end + 1]);
        if (b != 0x00 && b != 0xFF && (b < 0xD0 || b > 0xD7)) break;
      }
    } else if (m != 0xC4) {
      out.push_back(f.substr(pos, end - pos));
    }
    pos = end;
  }
  return out;
}

struct Progress {
  int calls = 0;
  uint64_t last = 0;
  bool backwards = false;  // or past the total
};

void noteprogress(void* ctx, uint64_t done, uint64_t total) {
  auto* p = static_cast<Progress*>(ctx);
  ++p->calls;
  p->backwards |= done < p->last || done > total;
  p->last = done;
}

// Gives every carrier a pseudo-random bit, stepping in a pseudo-random
// direction; returns how many changed.
size_t changecarriers(JpegPicture* p, uint32_t seed) {
  const std::string r = pseudobytes(countjpegcarriers(*p), seed);
  size_t i = 0;
  size_t changed = 0;
  visitjpegcarriers(*p, [&](int16_t& c) {
    const auto v = static_cast<uint8_t>(r[i++]);
    const int16_t before = c;
    c = jpegstep(c, v & 1, (v >> 1) & 1);
    changed += c != before;
  });
  return changed;
}

// The change rule, coefficient by coefficient: DC and non-carriers as they
// were, carriers with their sign, at most one apart in magnitude, still
// carriers.
void expectrules(const JpegPicture& cover, const JpegPicture& stego) {
  ASSERT_EQ(cover.ncomp, stego.ncomp);
  size_t dc = 0;
  size_t noncarrier = 0;
  size_t badstep = 0;
  size_t changed = 0;
  for (int ci = 0; ci < cover.ncomp; ++ci) {
    const std::vector<int16_t>& a = cover.comp[ci].coefs;
    const std::vector<int16_t>& b = stego.comp[ci].coefs;
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      if (i % 64 == 0) {
        dc += a[i] != b[i];
      } else if (!jpegcarrier(a[i])) {
        noncarrier += a[i] != b[i];
      } else {
        badstep += (a[i] < 0) != (b[i] < 0) || !jpegcarrier(b[i]) || std::abs(std::abs(a[i]) - std::abs(b[i])) > 1;
        changed += a[i] != b[i];
      }
    }
  }
  EXPECT_EQ(dc, 0u);
  EXPECT_EQ(noncarrier, 0u);
  EXPECT_EQ(badstep, 0u);
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(countjpegcarriers(cover), countjpegcarriers(stego));
}

bool havetools(std::initializer_list<const char*> tools) {
  for (const char* t : tools) {
    if (!fileexists(t)) return false;
  }
  return runprog("/usr/bin/python3", {"-c", "import PIL"}).status == 0;
}

// The covers, made once for all the tests in d/covers.
class JpegCodec : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    made = false;
    if (!havetools({"/usr/bin/cjpeg"})) return;
    runprog("/bin/mkdir", {*dir / "covers"});
    const ProgResult r = runprog("/usr/bin/python3", {script(), "make", *dir / "covers"});
    made = r.status == 0;
    if (r.status != 3) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!made) GTEST_SKIP() << "ImageMagick, cjpeg or Pillow missing";
  }
  static std::string cover(const char* name) { return readfile(*dir / "covers/" + name); }
  static std::string path(const std::string& name) { return *dir / name; }

  static TempDir* dir;
  static bool made;
};

TempDir* JpegCodec::dir = nullptr;
bool JpegCodec::made = false;

struct CoverCase {
  const char* name;
  bool progressive;
  unsigned restart;
  int ncomp;
  int hsamp;  // of the first component
  int vsamp;
  int quality;
};

const CoverCase kCovers[] = {
    {"im_420.jpg", false, 0, 3, 2, 2, 85},
    {"im_444.jpg", false, 0, 3, 1, 1, 92},
    {"im_grey.jpg", false, 0, 1, 1, 1, 80},
    {"im_progressive.jpg", true, 0, 3, 2, 2, 88},
    {"cj_restart.jpg", false, 3, 3, 2, 2, 75},
    {"cj_progressive_restart.jpg", true, 1, 3, 2, 2, 75},
    {"pil_meta.jpg", false, 0, 3, 2, 1, 80},  // EXIF, ICC profile, comment; 4:2:2
    {"pil_progressive.jpg", true, 0, 3, 2, 2, 70},
};

TEST_F(JpegCodec, CoversComeBackWithOnlyCarriersChanged) {
  std::vector<std::string> written;
  for (const CoverCase& cc : kCovers) {
    SCOPED_TRACE(cc.name);
    const std::string file = cover(cc.name);
    JpegPicture p;
    const char* why = nullptr;
    ASSERT_EQ(readbytes(file, &p, &why), JpegRead::ok) << why;
    EXPECT_EQ(p.progressive, cc.progressive);
    EXPECT_EQ(p.restartinterval, cc.restart);
    ASSERT_EQ(p.ncomp, cc.ncomp);
    EXPECT_EQ(p.comp[0].hsamp, cc.hsamp);
    EXPECT_EQ(p.comp[0].vsamp, cc.vsamp);
    EXPECT_EQ(p.width, 101u);
    EXPECT_EQ(p.comp[0].widthblocks, 13u);
    EXPECT_EQ(p.comp[0].heightblocks, 10u);
    const JpegQuality q = jpegquality(p);
    EXPECT_EQ(q.quality, cc.quality);
    EXPECT_TRUE(q.exact);

    const std::string same = writeback(p, file);
    JpegPicture back;
    ASSERT_EQ(readbytes(same, &back, &why), JpegRead::ok) << why;
    EXPECT_TRUE(samecoefs(p, back));
    EXPECT_EQ(othersegments(same), othersegments(file));

    JpegPicture changed = p;
    changecarriers(&changed, 19);
    std::vector<uint8_t> out;
    Progress seen;
    ASSERT_TRUE(writejpeg(changed, reinterpret_cast<const uint8_t*>(file.data()), file.size(), &out, &why, noteprogress,
                          &seen))
        << why;
    EXPECT_GT(seen.calls, 0);
    EXPECT_FALSE(seen.backwards);
    const std::string stego(out.begin(), out.end());
    JpegPicture s;
    ASSERT_EQ(readbytes(stego, &s, &why), JpegRead::ok) << why;
    EXPECT_TRUE(samecoefs(changed, s));
    expectrules(p, s);
    EXPECT_EQ(identity(s), identity(p));
    EXPECT_EQ(othersegments(stego), othersegments(file));
    EXPECT_EQ(s.progressive, p.progressive);
    EXPECT_EQ(s.scans.size(), p.scans.size());
    EXPECT_LT(std::abs(static_cast<double>(stego.size()) - static_cast<double>(file.size())), 0.05 * file.size());
    written.push_back(path(std::string("stego_") + cc.name));
    writefile(written.back(), stego);
  }
  std::vector<std::string> args = {script(), "check"};
  args.insert(args.end(), written.begin(), written.end());
  const ProgResult pil = runprog("/usr/bin/python3", args);
  EXPECT_EQ(pil.status, 0) << pil.out << pil.err;
}

TEST_F(JpegCodec, MetadataSurvivesInPlace) {
  const std::string file = cover("pil_meta.jpg");
  JpegPicture p;
  ASSERT_EQ(readbytes(file, &p), JpegRead::ok);
  changecarriers(&p, 5);
  const std::vector<std::string> segs = othersegments(writeback(p, file));
  // SOI is not listed: APP0 JFIF, APP1 EXIF, APP2 ICC, COM, the tables and
  // the frame, as Pillow wrote them.
  std::string kinds;
  for (const std::string& s : segs) kinds += std::to_string(static_cast<uint8_t>(s[1])) + " ";
  EXPECT_EQ(kinds, "224 225 226 254 219 219 192 217 ");
  EXPECT_EQ(segs[1].substr(4, 6), std::string("Exif\0\0", 6));
  EXPECT_EQ(segs[2].substr(4, 11), "ICC_PROFILE");
  EXPECT_EQ(segs[3].substr(4), "a comment that must survive");
}

// What other tools do to a stego file without decoding it: a lossless
// re-coding with optimised tables, a change to progressive, a metadata edit.
TEST_F(JpegCodec, IdentitySurvivesLosslessEdits) {
  if (!havetools({"/usr/bin/jpegtran", "/usr/bin/exiftool"})) GTEST_SKIP() << "jpegtran or exiftool missing";
  const char* names[] = {"im_420.jpg", "cj_restart.jpg"};  // optimised tables, standard ones
  JpegPicture p[2];
  std::vector<std::string> edited = {"-q", "-overwrite_original", "-Rating=4", "-Comment=edited", "-Artist=someone"};
  for (int i = 0; i < 2; ++i) {
    const std::string file = cover(names[i]);
    ASSERT_EQ(readbytes(file, &p[i]), JpegRead::ok);
    changecarriers(&p[i], 7);
    const std::string stego = path(std::string("stego_") + names[i]);
    writefile(stego, writeback(p[i], file));
    for (const char* how : {"-optimize", "-progressive"}) {
      const ProgResult r =
          runprog("/usr/bin/jpegtran", {"-copy", "all", how, "-outfile", path(how + std::string(names[i])), stego});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    writefile(path(std::string("-edited") + names[i]), readfile(stego));
    edited.push_back(path(std::string("-edited") + names[i]));
  }
  const ProgResult r = runprog("/usr/bin/exiftool", edited);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (int i = 0; i < 2; ++i) {
    const std::string stego = readfile(path(std::string("stego_") + names[i]));
    for (const char* how : {"-optimize", "-progressive", "-edited"}) {
      SCOPED_TRACE(how + std::string(names[i]));
      const std::string f = readfile(path(how + std::string(names[i])));
      // libjpeg re-optimising tables libjpeg optimised may change nothing.
      if (strcmp(how, "-optimize") != 0 || i == 1) {
        EXPECT_TRUE(f != stego);
      }
      JpegPicture q;
      ASSERT_EQ(readbytes(f, &q), JpegRead::ok);
      EXPECT_TRUE(samecoefs(p[i], q));
      EXPECT_EQ(identity(q), identity(p[i]));
    }
  }
}

TEST_F(JpegCodec, IdentityDependsOnWhatHidingKeeps) {
  JpegPicture p;
  ASSERT_EQ(readbytes(cover("im_420.jpg"), &p), JpegRead::ok);
  const std::string base = identity(p);
  std::vector<int16_t>& c = p.comp[1].coefs;
  size_t zero = 1;
  while (c[zero] != 0 || zero % 64 == 0) ++zero;
  size_t carrier = 1;
  while (!jpegcarrier(c[carrier]) || carrier % 64 == 0) ++carrier;
  // A carrier's low bit, even from 3 to 4, leaves it alone; anything else
  // that hiding keeps changes it.
  const struct {
    size_t at;
    int16_t to;
    bool same;
  } cases[] = {
      {carrier, static_cast<int16_t>(c[carrier] < 0 ? c[carrier] - 1 : c[carrier] + 1), true},
      {carrier, static_cast<int16_t>(-c[carrier]), false},
      {zero, 1, false},
      {zero, -1, false},
      {0, static_cast<int16_t>(c[0] + 1), false},
  };
  for (const auto& k : cases) {
    const int16_t was = c[k.at];
    c[k.at] = k.to;
    EXPECT_EQ(identity(p) == base, k.same) << k.at << ": " << was << " to " << k.to;
    c[k.at] = was;
  }
  p.comp[0].quant[5] ^= 1;
  EXPECT_NE(identity(p), base);
}

std::string patched(std::string f, const std::string& find, const std::string& put, size_t offset = 0) {
  const size_t at = f.find(find);
  EXPECT_NE(at, std::string::npos) << "no " << find.size() << "-byte pattern";
  if (at != std::string::npos) f.replace(at + offset, put.size(), put);
  return f;
}

TEST_F(JpegCodec, RefusesDamagedAndUnsupportedFiles) {
  if (!havetools({"/usr/bin/jpegtran"})) GTEST_SKIP() << "jpegtran missing";
  const std::string base = cover("im_420.jpg");
  const size_t sos = base.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);

  const std::string im420 = path("covers/im_420.jpg");
  ASSERT_EQ(runprog("/usr/bin/jpegtran", {"-arithmetic", "-outfile", path("arith.jpg"), im420}).status, 0);
  ASSERT_EQ(runprog("/usr/bin/convert", {path("covers/im_444.jpg"), "-colorspace", "CMYK", path("cmyk.jpg")}).status,
            0);
  // Luminance AC sent only to its second bit: legal, but its low bits are
  // missing.
  writefile(path("scans.txt"), "0,1,2: 0-0, 0, 0;\n0: 1-63, 0, 1;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n");
  ASSERT_EQ(runprog("/usr/bin/jpegtran", {"-scans", path("scans.txt"), "-outfile", path("partial.jpg"), im420}).status,
            0);
  // A restart interval set anew before the second scan.
  std::string rst = cover("cj_progressive_restart.jpg");
  rst.insert(rst.find("\xFF\xDA", rst.find("\xFF\xDA") + 2), "\xFF\xDD\x00\x04\x00\x05", 6);
  // A long run of one bits is no Huffman code.
  std::string badcode = base;
  for (size_t i = 0; i < 16; i += 2) badcode.replace(sos + 40 + i, 2, std::string("\xFF\x00", 2));

  const struct {
    const char* what;
    std::string file;
    JpegRead want;
    const char* why;  // a part of the reason, when it matters
  } cases[] = {
      {"empty", "", JpegRead::corrupt, "Empty input file"},
      {"a PNG", readfile(std::string(TEST_DATA_DIR) + "/foreign/picture.png"), JpegRead::corrupt, "Not a JPEG file"},
      {"cut in its header", base.substr(0, 100), JpegRead::corrupt, "Premature end of JPEG file"},
      {"cut in its scan", base.substr(0, sos + (base.size() - sos) / 2), JpegRead::corrupt,
       "Premature end of JPEG file"},
      {"an unknown marker", patched(base, "\xFF\xDB", "\xFF\x02"), JpegRead::corrupt, "marker"},
      {"a restart marker outside a scan", std::string(base).insert(sos, "\xFF\xD3"), JpegRead::corrupt, "restart"},
      {"a bad Huffman code", badcode, JpegRead::corrupt, "Corrupt JPEG data"},
      {"arithmetic coding", readfile(path("arith.jpg")), JpegRead::unsupported, "arithmetic"},
      {"CMYK", readfile(path("cmyk.jpg")), JpegRead::unsupported, "CMYK"},
      {"12-bit samples", patched(base, "\xFF\xC0", "\x0C", 4), JpegRead::unsupported, "12-bit"},
      {"lossless", patched(base, "\xFF\xC0", "\xFF\xC3"), JpegRead::unsupported, "lossless"},
      {"a huge frame", patched(base, "\xFF\xC0", "\xFD\xE8\xFD\xE8", 5), JpegRead::toolarge, "too large"},
      {"a progression cut short", readfile(path("partial.jpg")), JpegRead::unsupported, "unsent"},
      {"a restart interval that changes", rst, JpegRead::unsupported, "restart interval"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    JpegPicture p;
    const char* why = nullptr;
    EXPECT_EQ(readbytes(k.file, &p, &why), k.want);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(strstr(why, k.why), nullptr) << why;
    for (const JpegComponent& c : p.comp) EXPECT_TRUE(c.coefs.empty());
  }
  // The size limit counts coefficients as libjpeg holds them.
  JpegPicture p;
  const char* why = nullptr;
  EXPECT_EQ(readbytes(base, &p, &why, 101 * 75 * 3 / 2), JpegRead::toolarge);
  EXPECT_EQ(readbytes(base, &p, &why, 112 * 80 * 3 / 2), JpegRead::ok) << why;
}

// libjpeg reads a few scan scripts it does not write (point transforms
// above 10); the stego file then has libjpeg's own script and the same
// coefficients. A component order libjpeg refuses stands in for them.
TEST_F(JpegCodec, WritesLibjpegsScriptWhenItRefusesTheCovers) {
  for (const char* name : {"im_444.jpg", "cj_progressive_restart.jpg"}) {
    SCOPED_TRACE(name);
    const std::string file = cover(name);
    JpegPicture p;
    const char* why = nullptr;
    ASSERT_EQ(readbytes(file, &p, &why), JpegRead::ok) << why;
    ASSERT_EQ(p.scans[0].ncomp, 3);
    std::swap(p.scans[0].comp[1], p.scans[0].comp[2]);
    const std::string out = writeback(p, file);
    JpegPicture q;
    ASSERT_EQ(readbytes(out, &q, &why), JpegRead::ok) << why;
    EXPECT_TRUE(samecoefs(p, q));
    EXPECT_EQ(q.scans[0].comp[1], 1);
    EXPECT_EQ(q.progressive, p.progressive);
    EXPECT_EQ(othersegments(out), othersegments(file));
  }
}

TEST(JpegStep, KeepsCarriersCarrying) {
  const struct {
    int16_t c;
    int bit;
    bool up;
    int16_t want;
  } cases[] = {
      {2, 0, true, 2},    {2, 1, false, 3},   {2, 1, true, 3},    {-2, 1, false, -3},   {3, 0, true, 4},
      {3, 0, false, 2},   {-3, 0, true, -4},  {-3, 0, false, -2}, {4, 1, false, 3},     {-7, 1, true, -7},
      {1022, 1, true, 1023}, {1023, 0, true, 1022}, {-1023, 0, true, -1022}, {-1022, 1, true, -1023},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(jpegstep(k.c, k.bit, k.up), k.want) << k.c << " " << k.bit << " " << k.up;
  }
}

// A small stego JPEG pinned: its cover's identity bytes, and the
// coefficients after a fixed set of changes in carrier order.
TEST(JpegKnownAnswer, PinsIdentityAndChanges) {
  const std::string dir = std::string(TEST_DATA_DIR) + "/jpeg/";
  const std::string file = readfile(dir + "kat_cover.jpg");
  JpegPicture p;
  ASSERT_EQ(readbytes(file, &p), JpegRead::ok);
  EXPECT_EQ(identity(p), readfile(dir + "kat_identity.bin"));
  EXPECT_EQ(countjpegcarriers(p), 137u);
  uint64_t i = 0;
  visitjpegcarriers(p, [&i](int16_t& c) {
    c = jpegstep(c, (0x9E3779B97F4A7C15u >> (i % 64)) & 1, i % 3 == 0);
    ++i;
  });
  JpegPicture want;
  ASSERT_EQ(readbytes(readfile(dir + "kat_stego.jpg"), &want), JpegRead::ok);
  EXPECT_TRUE(samecoefs(p, want));
  JpegPicture got;
  ASSERT_EQ(readbytes(writeback(p, file), &got), JpegRead::ok);
  EXPECT_TRUE(samecoefs(got, want));
}

}  // namespace
