// JPEG pictures behind the picture interface: the places a walk hands out
// are the carriers, one at a time or in batches alike; and the one-step
// hiding's core takes a salt and a message through a JPEG made at test time
// and back out of the stego bytes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hide/hide.h"
#include "jpeg/cover.h"
#include "jpeg/jpeg.h"
#include "tests/harness.h"

namespace {

// Copies the bytes into the vector that open takes by move, and checks both that the JPEG format
// recognises them and that opening ends as want. Both checks are expectations rather than
// assertions, so the caller always gets p back, even after a failed open, and must test it itself
// where it goes on to use it.
std::unique_ptr<Picture> openbytes(const std::string& bytes, OpenEnd want = OpenEnd::ok) {
  std::vector<uint8_t> file(bytes.begin(), bytes.end());
  std::unique_ptr<Picture> p;
  const char* why = nullptr;
  EXPECT_TRUE(JPEG_FORMAT.sniff(file.data(), file.size()));
  EXPECT_EQ(JPEG_FORMAT.open(std::move(file), &p, &why), want) << (why != nullptr ? why : "");
  return p;
}

std::string tostring(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// Covers made once: an ImageMagick 4:2:0 baseline file with optimised
// tables, and a cjpeg progressive one with restart markers.
class JpegCover : public testing::Test {
 protected:
  // Plasma with a fixed seed gives the same 240x160 picture on every run. The one PPM feeds both
  // encoders, so the two covers hold the same pixels and differ only in how they are coded.
  static void SetUpTestSuite() {
    dir = new TempDir;
    const std::string ppm = *dir / "base.ppm";
    const std::vector<std::string> steps[] = {
        {"/usr/bin/convert", "-size", "240x160", "-seed", "8", "plasma:fractal", ppm},
        {"/usr/bin/convert", ppm, "-quality", "85", "-sampling-factor", "2x2", *dir / "baseline.jpg"},
        {"/usr/bin/cjpeg", "-progressive", "-restart", "2B", "-outfile", *dir / "progressive.jpg", ppm},
    };
    // made starts true and becomes false at the first failing step; because of the &&, no later
    // step is run after that.
    made = true;
    for (const std::vector<std::string>& s : steps) {
      made = made && runprog(s[0], std::vector<std::string>(s.begin() + 1, s.end())).status == 0;
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // Every test is skipped, not failed, when a tool was missing and a cover could not be made.
  void SetUp() override {
    if (!made) GTEST_SKIP() << "ImageMagick or cjpeg missing";
  }
  static std::string cover(const char* name) { return readfile(*dir / name); }

  static TempDir* dir;
  static bool made;
};

TempDir* JpegCover::dir = nullptr;
bool JpegCover::made = false;

// Collects the places that visit hands out. first must equal how many places came before, so the
// batches arrive in order with no gap or overlap, whatever their size.
void takeplaces(void* ctx, uint64_t first, const uint64_t* where, size_t n) {
  auto* v = static_cast<std::vector<uint64_t>*>(ctx);
  EXPECT_EQ(first, v->size());
  v->insert(v->end(), where, where + n);
}

TEST_F(JpegCover, PlacesAreTheCarriers) {
  const std::string file = cover("baseline.jpg");
  std::unique_ptr<Picture> p = openbytes(file);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->describe(), "JPEG, 240x160, YCbCr 4:2:0, sequential, optimised Huffman tables, quality 85");
  EXPECT_EQ(p->maxbits(), 1);
  EXPECT_TRUE(p->reencodes());
  PictureMeasure m;
  ASSERT_EQ(p->measure(&m, nullptr), VisitEnd::done);
  JpegPicture ref;
  const char* why = nullptr;
  ASSERT_EQ(readjpeg(reinterpret_cast<const uint8_t*>(file.data()), file.size(), uint64_t{1} << 30, &ref, &why),
            JpegRead::ok);
  // The one-bit sealed count equals the codec's own carrier count. Nothing is counted for two
  // bits, since maxbits is 1.
  EXPECT_EQ(m.sealed[1], countjpegcarriers(ref));
  EXPECT_EQ(m.sealed[2], 0u);
  // At 240x160 with 4:2:0, luminance has 30x20 blocks and each chroma plane 15x10, and every block
  // has 63 AC coefficients: (600 + 300) * 63 = 56700.
  EXPECT_EQ(m.candidates, (30u * 20 + 2 * 15 * 10) * 63);

  std::vector<uint64_t> places;
  ASSERT_EQ(p->visit(1, CarrierSet::sealed, {takeplaces, &places}), VisitEnd::done);
  ASSERT_EQ(places.size(), m.sealed[1]);
  // Every place's bit is its carrier's, in carrier order.
  size_t i = 0;
  size_t wrong = 0;
  // Walks the carriers in the codec's order alongside the places, so the i-th place must carry the
  // low bit of the i-th carrier.
  visitjpegcarriers(ref, [&](int16_t& c) {
    wrong += p->lowbits(places[i++], 1) != static_cast<unsigned>(jpegcarrierbit(c));
  });
  EXPECT_EQ(wrong, 0u);
  // The first and last carrier indexes, a pair on either side of 64, and one deep inside. locate
  // must map each carrier index to the same place that visit gave for it.
  std::vector<uint64_t> wanted = {0, 1, 63, 64, 1000, places.size() - 1};
  std::vector<uint64_t> where(wanted.size());
  CarrierQuery q{1, CarrierSet::sealed, wanted.data(), wanted.size(), where.data()};
  ASSERT_EQ(p->locate(&q, 1), VisitEnd::done);
  for (size_t k = 0; k < wanted.size(); ++k) EXPECT_EQ(where[k], places[wanted[k]]) << wanted[k];

  // A change takes the wanted bit, and the picture written back has it.
  const unsigned bit = p->lowbits(places[1000], 1);
  // Asking for the bit the carrier already holds reports no change. Asking for the other bit
  // reports one.
  EXPECT_FALSE(p->change(places[1000], 1, CarrierSet::sealed, bit, 0));
  EXPECT_TRUE(p->change(places[1000], 1, CarrierSet::sealed, bit ^ 1, 1));
  ASSERT_TRUE(p->encode(&why)) << why;
  // Reopened from the encoded bytes alone, the picture gives the same places. Only the changed
  // carrier reads differently; its neighbour is unchanged.
  std::unique_ptr<Picture> back = openbytes(tostring(p->file()));
  std::vector<uint64_t> places2;
  back->visit(1, CarrierSet::sealed, {takeplaces, &places2});
  EXPECT_EQ(places2, places);
  EXPECT_EQ(back->lowbits(places[1000], 1), bit ^ 1);
  EXPECT_EQ(back->lowbits(places[999], 1), p->lowbits(places[999], 1));

  // What the codec refuses, the format reports: damage, or a kind it does
  // not take.
  openbytes(file.substr(0, file.size() / 2), OpenEnd::damaged);
  std::string twelve = file;
  // The frame's precision byte sits four bytes past the SOF0 marker, after the two length bytes. A
  // value of 12 means 12-bit samples, which open refuses.
  twelve[twelve.find("\xFF\xC0") + 4] = 12;
  openbytes(twelve, OpenEnd::refused);
}

uint8_t identityof(Picture& p, uint8_t identity[IDENTITY_BYTES], PictureMeasure* m) {
  EXPECT_EQ(measurepicture(p, m, identity), VisitEnd::done);
  return identity[0];
}

// The core's own round trip, as S and R run it after the key derivation.
TEST_F(JpegCover, TheCoreHidesAndRevealsThroughIt) {
  for (const char* name : {"baseline.jpg", "progressive.jpg"}) {
    SCOPED_TRACE(name);
    const std::string file = cover(name);
    std::unique_ptr<Picture> w = openbytes(file);
    ASSERT_NE(w, nullptr);
    uint8_t identity[IDENTITY_BYTES];
    PictureMeasure m;
    identityof(*w, identity, &m);
    std::vector<uint64_t> saltat, exclude;
    // The salt places come from the identity and the carrier count alone. exclude then goes into
    // the hiding setting below.
    ASSERT_TRUE(saltplaces(*w, identity, m.sealed[1], &saltat, &exclude));

    HideSetting s;
    s.bits = 1;
    s.limit = 2;
    s.carriers = m.sealed[1];
    s.exclude = &exclude;
    // The key is fixed, and the order and the coins are both derived from it, so every run makes
    // the same changes.
    uint8_t key[32] = {4, 5, 6};
    s.order = makeorder(key, s.carriers);
    Coins coins;
    coinsinit(&coins, key);
    const std::string data = pseudobytes(60, 11);
    ASSERT_TRUE(hidedata(*w, s, "a cipher password", reinterpret_cast<const uint8_t*>(data.data()), data.size(), &coins)
                    .fitted);
    const uint8_t salt[SALT_BYTES] = {0xA5, 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xFF};
    writesalt(*w, saltat, salt, &coins);
    const char* why = nullptr;
    ASSERT_TRUE(w->encode(&why)) << why;

    // Everything from here on comes from the stego bytes. Recomputing the salt places only works
    // if the identity and the carrier count are unchanged by hiding, which the two checks just
    // before it test.
    std::unique_ptr<Picture> stego = openbytes(tostring(w->file()));
    ASSERT_NE(stego, nullptr);
    uint8_t identity2[IDENTITY_BYTES];
    PictureMeasure m2;
    identityof(*stego, identity2, &m2);
    EXPECT_EQ(memcmp(identity, identity2, sizeof identity), 0);
    EXPECT_EQ(m2.sealed[1], m.sealed[1]);
    std::vector<uint64_t> saltat2;
    ASSERT_TRUE(saltplaces(*stego, identity2, m2.sealed[1], &saltat2));
    uint8_t after[SALT_BYTES];
    readsalt(*stego, saltat2, after);
    EXPECT_EQ(memcmp(salt, after, sizeof salt), 0);
    std::vector<uint8_t> head;
    gatherheads(*stego, &s, 1, 128, &head);
    std::vector<uint8_t> back;
    ASSERT_TRUE(revealdata(*stego, s, "a cipher password", 0, head, &back));
    EXPECT_TRUE(tostring(back) == data);
  }
}

// speckler S and R on a JPEG: the message survives a metadata edit and a
// lossless re-optimisation of the tables, not a re-encoding (status 13,
// nothing written); more than one bit per carrier is refused.
TEST_F(JpegCover, TheProgramHidesInJpegsAndKnowsWhatSurvives) {
  const std::string pw = "Jpeg harbour 77";
  TempDir d;
  writefile(d / "msg", "a message in the coefficients");
  for (const char* name : {"baseline.jpg", "progressive.jpg"}) {
    SCOPED_TRACE(name);
    const std::string stego = d / (std::string("stego_") + name);
    // S takes the cover, the message file, the output and the password.
    ProgResult r = runprog(specklerpath(), {"S", *dir / name, d / "msg", stego, pw});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string exif = d / "exif.jpg";
    const std::string optimised = d / "optimised.jpg";
    const std::string again = d / "again.jpg";
    ASSERT_EQ(runprog("/bin/cp", {stego, exif}).status, 0);
    r = runprog("/usr/bin/exiftool", {"-overwrite_original", "-Comment=rated by a viewer", "-Rating=4", exif});
    if (r.status != 0) GTEST_SKIP() << "exiftool missing";
    // jpegtran writes to standard output here, so a shell does the redirection.
    ASSERT_EQ(runprog("/bin/sh", {"-c", "jpegtran -copy all -optimize \"$0\" > \"$1\"", stego, optimised}).status, 0);
    // A re-encoding at another quality changes the coefficients themselves.
    ASSERT_EQ(runprog("/usr/bin/convert", {stego, "-quality", "95", again}).status, 0);
    for (const std::string& copy : {stego, exif, optimised}) {
      r = runprog(specklerpath(), {"R", copy, d / "out", pw, "-f"});
      EXPECT_EQ(r.status, 0) << copy << ": " << r.err;
      EXPECT_EQ(readfile(d / "out"), "a message in the coefficients") << copy;
    }
    r = runprog(specklerpath(), {"R", again, d / "gone", pw});
    // After the re-encoding, R ends with status 13 and leaves no output file behind.
    EXPECT_EQ(r.status, 13) << r.err;
    EXPECT_FALSE(fileexists(d / "gone"));
  }
  // Asking for two bits per carrier ends with status 1 and writes no file.
  const ProgResult two = runprog(specklerpath(), {"S", *dir / "baseline.jpg", d / "msg", d / "two.jpg", pw, "2"});
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.err.find("coefficients, which carry 1 bit each"), std::string::npos) << two.err;
  EXPECT_FALSE(fileexists(d / "two.jpg"));
}

}  // namespace
