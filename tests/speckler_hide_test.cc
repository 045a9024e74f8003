// One-step hiding (S, R, C): round trips through the program, the classic
// mode against the separate commands, refusals that leave nothing behind,
// what a detector could see, and the sealed format pinned by known answers.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "formats/formats.h"
#include "hide/hide.h"
#include "pcx/literals.h"
#include "picture/step.h"
#include "tests/harness.h"
#include "tests/speckler_util.h"

namespace {

const std::string kPassword = "Quiet harbour 42";

std::string fixture(const std::string& name) { return std::string(TEST_DATA_DIR) + "/pcx/" + name; }

std::unique_ptr<Picture> pictureof(const std::string& bytes) {
  std::vector<uint8_t> file(bytes.begin(), bytes.end());
  std::unique_ptr<Picture> p;
  if (const PictureFormat* f = pictureformat(file)) {
    const char* why = nullptr;
    EXPECT_EQ(f->open(std::move(file), &p, &why), OpenEnd::ok) << (why != nullptr ? why : "");
  }
  EXPECT_NE(p, nullptr);
  return p;
}

std::string tostring(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

uint64_t sealedcarriers(Picture& p, int bits) {
  PictureMeasure m;
  EXPECT_EQ(measurepicture(p, &m, nullptr), VisitEnd::done);
  return m.sealed[bits];
}

// A setting with a fixed order key, so in-process tests need no key
// derivation.
HideSetting sealedsetting(Picture& p, int bits, int limit, uint8_t keybyte) {
  HideSetting s;
  s.bits = bits;
  s.limit = limit;
  s.set = CarrierSet::sealed;
  s.carriers = sealedcarriers(p, bits);
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(keybyte + 7 * i);
  s.order = makeorder(key, s.carriers);
  return s;
}

// A PCX picture's steps, walked here one byte at a time as the format
// reads: a byte with its top two bits set counts a run of the byte after
// it. The walk ends at the byte before the data's end (the palette marker,
// or the file's last byte), which is the last step's right neighbour.
struct RefPcx {
  size_t dataend = 0;
  bool samples = false;  // three or more planes of 8-bit samples
  std::vector<size_t> steps;  // offset of each step's byte (a run's value)
  std::vector<bool> literal;
  int endbyte = -1;
  bool palette = false;
};

RefPcx refpcx(const std::string& pic) {
  RefPcx r;
  const size_t size = pic.size();
  const auto at = [&](size_t i) { return static_cast<unsigned char>(pic[i]); };
  r.dataend = size;
  r.samples = at(3) == 8 && at(65) >= 3;
  if (at(1) == 5 && at(3) * at(65) == 8 && size >= 769 + 128 && at(size - 769) == 0x0C) {
    r.palette = at(3) == 8;
    r.dataend = size - 768;
  }
  size_t pos = 128;
  while (pos + 1 < r.dataend && pos + 1 < size) {
    if ((at(pos) & 0xC0) == 0xC0) {
      r.steps.push_back(pos + 1);
      r.literal.push_back(false);
      pos += 2;
    } else {
      r.steps.push_back(pos);
      r.literal.push_back(true);
      pos += 1;
    }
  }
  if (pos < size) r.endbyte = at(pos);
  return r;
}

// Which bytes of a PCX picture the sealed set for bits holds, by the rule
// stated for it: a literal whose bits above the carried ones (in pictures
// of 8-bit samples, above the low four, which a step never changes) differ
// from both neighbouring steps' bytes and, with a 256-colour palette, whose
// palette group's colours lie within 24 levels on each channel.
std::vector<bool> refcarriers(const std::string& pic, int carried) {
  const RefPcx r = refpcx(pic);
  const int bits = r.samples ? 4 : carried;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(pic[i]); };
  std::vector<bool> carrier(pic.size());
  for (size_t k = 0; k < r.steps.size(); ++k) {
    if (!r.literal[k]) continue;
    const int b = at(r.steps[k]);
    const int left = k == 0 ? -1 : at(r.steps[k - 1]);
    const int right = k + 1 < r.steps.size() ? at(r.steps[k + 1]) : r.endbyte;
    if ((left >= 0 && (left >> bits) == (b >> bits)) || (right >= 0 && (right >> bits) == (b >> bits))) continue;
    if (r.palette) {
      bool close = true;
      const int g = b >> carried << carried;
      for (int ch = 0; ch < 3; ++ch) {
        int lo = 255, hi = 0;
        for (int i = g; i < g + (1 << carried); ++i) {
          const int v = at(pic.size() - 768 + 3 * static_cast<size_t>(i) + static_cast<size_t>(ch));
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        close = close && hi - lo <= 24;
      }
      if (!close) continue;
    }
    carrier[r.steps[k]] = true;
  }
  return carrier;
}

TEST(HideOrder, IsAPermutationAndItsInverse) {
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
  for (uint64_t count : {1u, 2u, 3u, 5u, 17u, 64u, 1000u, 4097u}) {
    const CarrierOrder o = makeorder(key, count);
    std::vector<bool> seen(count);
    for (uint64_t j = 0; j < count; ++j) {
      const uint64_t i = orderat(o, j);
      ASSERT_LT(i, count);
      EXPECT_FALSE(seen[i]) << count;
      seen[i] = true;
      EXPECT_EQ(orderindex(o, i), j);
    }
  }
  // A short stream does not sit at the start: positions spread out.
  const CarrierOrder o = makeorder(key, 100000);
  uint64_t tenths = 0;
  for (uint64_t j = 0; j < 200; ++j) tenths |= uint64_t{1} << (orderat(o, j) * 10 / 100000);
  EXPECT_EQ(tenths, 0x3FFu);
}

// Adjacent steps with equal bytes where a literal is involved: what an
// encoder would never write, so hiding must not create any.
struct Pairs {
  int literals = 0;
  int withrun = 0;
};

Pairs equalneighbours(const std::string& pic) {
  const RefPcx r = refpcx(pic);
  Pairs p;
  for (size_t k = 1; k < r.steps.size(); ++k) {
    if (pic[r.steps[k]] != pic[r.steps[k - 1]]) continue;
    if (r.literal[k] && r.literal[k - 1]) {
      p.literals++;
    } else if (r.literal[k] || r.literal[k - 1]) {
      p.withrun++;
    }
  }
  return p;
}

TEST(HideStealth, CarriersKeepTheStructureAnEncoderWouldWrite) {
  struct Case {
    const char* file;
    int bits;
  };
  for (const Case& k : {Case{"im24.pcx", 1}, Case{"im24.pcx", 2}, Case{"pil24.pcx", 4}, Case{"im256.pcx", 1},
                        Case{"pil256.pcx", 1}, Case{"nb16packed.pcx", 3}}) {
    SCOPED_TRACE(std::string(k.file) + " bits " + std::to_string(k.bits));
    const std::string original = readfile(fixture(k.file));
    std::unique_ptr<Picture> c = pictureof(original);
    HideSetting s = sealedsetting(*c, k.bits, 5, 3);
    // 2 % of what the carriers hold.
    const size_t len = std::max<size_t>(1, static_cast<size_t>(streambytes(s.carriers, k.bits) / 4 / 50));
    const std::string data = pseudobytes(len, 9);
    Coins coins;
    const uint8_t coinkey[32] = {7};
    coinsinit(&coins, coinkey);
    const HideOutcome out =
        hidedata(*c, s, "0123456789abcdef", reinterpret_cast<const uint8_t*>(data.data()), len, &coins);
    ASSERT_TRUE(out.fitted);
    const std::string stego = tostring(c->file());

    const Pairs before = equalneighbours(original);
    const Pairs after = equalneighbours(stego);
    EXPECT_EQ(before.literals, after.literals);
    EXPECT_EQ(before.withrun, after.withrun);

    // Only carriers change, and changes reach every tenth of the picture
    // data. A sample moves to the nearest value with the wanted low bits
    // (by one for one bit), never across a multiple of 16; an index or a
    // packed byte takes the low bits.
    const std::vector<bool> carrier = refcarriers(original, k.bits);
    EXPECT_EQ(static_cast<uint64_t>(std::count(carrier.begin(), carrier.end(), true)), s.carriers);
    const RefPcx r = refpcx(original);
    unsigned tenths = 0;
    for (size_t i = 0; i < original.size(); ++i) {
      if (original[i] == stego[i]) continue;
      ASSERT_TRUE(carrier[i]) << "offset " << i;
      const int a = static_cast<unsigned char>(original[i]);
      const int b = static_cast<unsigned char>(stego[i]);
      if (r.samples) {
        EXPECT_EQ(a >> 4, b >> 4) << "offset " << i;
        // Nearer the wanted value lies only across a multiple of 16.
        const int low = b & ((1 << k.bits) - 1);
        for (int v = a - std::abs(a - b) + 1; v < a + std::abs(a - b); ++v) {
          EXPECT_FALSE(v >= 0 && v < 256 && (v & ((1 << k.bits) - 1)) == low && v >> 4 == a >> 4) << "offset " << i;
        }
        if (k.bits == 1) {
          EXPECT_EQ(std::abs(a - b), 1) << "offset " << i;
        }
      } else {
        EXPECT_EQ((a ^ b) & ~((1 << k.bits) - 1), 0) << "offset " << i;
      }
      tenths |= 1u << ((i - 128) * 10 / (r.dataend - 128));
    }
    if (out.changed >= 200) {
      EXPECT_EQ(tenths, 0x3FFu);
    }

    // A palette index moves only within a group of close colours.
    if (refpcx(original).palette) {
      const std::string pal = original.substr(original.size() - 768);
      for (size_t i = 0; i < original.size(); ++i) {
        if (original[i] == stego[i]) continue;
        for (int ch = 0; ch < 3; ++ch) {
          const int a = static_cast<unsigned char>(pal[3 * static_cast<unsigned char>(original[i]) + ch]);
          const int b = static_cast<unsigned char>(pal[3 * static_cast<unsigned char>(stego[i]) + ch]);
          EXPECT_LE(std::abs(a - b), 24) << "offset " << i;
        }
      }
    }
  }
}

// A picture that announces a 256-colour palette but has none: the byte
// where its marker would stand must not become one, or the stego picture
// would have other picture data, other carriers and no message.
// A bottom-up BMP of 24 or 32 bits per pixel (blue, green, red, and an unused
// byte) with the given samples, red first.
std::string bmpof(uint32_t w, uint32_t h, int bpp, const std::vector<uint8_t>& rgb) {
  const uint32_t stride = (w * static_cast<uint32_t>(bpp) / 8 + 3) & ~3u;
  std::string b(54 + static_cast<size_t>(stride) * h, '\0');
  auto put = [&b](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put(2, static_cast<uint32_t>(b.size()), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, w, 4);
  put(22, h, 4);
  put(26, 1, 2);
  put(28, static_cast<uint32_t>(bpp), 2);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t px = 54 + static_cast<size_t>(h - 1 - y) * stride + static_cast<size_t>(x) * (bpp / 8);
      for (int k = 0; k < 3; ++k) b[px + 2 - k] = static_cast<char>(rgb[(y * w + x) * 3 + k]);
    }
  }
  return b;
}

// The carriers of a colour picture are its samples whose block (offset by
// the sample's place) lies whole within 0..255, in place order, whatever
// the width (rows that end within a map word) and the byte order.
TEST(HideCover, ColourSamplesCarryWhenTheirBlockIsWhole) {
  for (const int bpp : {24, 32}) {
    for (const uint32_t w : {1u, 7u, 22u, 67u}) {
      SCOPED_TRACE(std::to_string(bpp) + " bits, width " + std::to_string(w));
      const uint32_t h = 5;
      const std::string noise = pseudobytes(static_cast<size_t>(w) * h * 3, w);
      std::vector<uint8_t> rgb(noise.begin(), noise.end());
      // Plenty of samples near both ends, where blocks are cut.
      for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = static_cast<uint8_t>(rgb[i] % 20);
      for (size_t i = 1; i < rgb.size(); i += 3) rgb[i] = static_cast<uint8_t>(236 + rgb[i] % 20);
      const std::string file = bmpof(w, h, bpp, rgb);
      const uint32_t stride = (w * static_cast<uint32_t>(bpp) / 8 + 3) & ~3u;
      std::vector<uint64_t> expected;
      for (uint64_t place = 0; place < rgb.size(); ++place) {
        if (!fullblock(rgb[place], blockoffset(place), 255)) continue;
        const uint64_t pixel = place / 3;
        const uint64_t y = pixel / w;
        const uint64_t x = pixel % w;
        expected.push_back(54 + (h - 1 - y) * stride + x * static_cast<uint64_t>(bpp / 8) + 2 - place % 3);
      }
      std::unique_ptr<Picture> p = pictureof(file);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(sealedcarriers(*p, 1), expected.size());
      std::vector<uint64_t> wanted(expected.size());
      for (size_t i = 0; i < wanted.size(); ++i) wanted[i] = i;
      std::vector<uint64_t> where(expected.size());
      CarrierQuery q;
      q.wanted = wanted.data();
      q.count = wanted.size();
      q.where = where.data();
      ASSERT_EQ(p->locate(&q, 1), VisitEnd::done);
      EXPECT_EQ(where, expected);
    }
  }
}

TEST(HideData, NoPaletteMarkerAppears) {
  spk::Header h;
  h.bpp = 8;
  h.version = 5;
  std::string pic = spk::header(h);
  for (int i = 0; i < 2000; ++i) pic += static_cast<char>(0x10 + (i * 37) % 0xA0);
  pic[pic.size() - 769] = 0x0D;
  pic[pic.size() - 770] = 0x70;
  pic[pic.size() - 768] = 0x71;
  std::unique_ptr<Picture> c = pictureof(pic);
  const size_t marker = pic.size() - 769;
  for (int bits = 1; bits <= 4; ++bits) {
    const uint64_t n = sealedcarriers(*c, bits);
    std::vector<uint64_t> wanted(n);
    std::vector<uint64_t> where(n);
    for (uint64_t i = 0; i < n; ++i) wanted[i] = i;
    CarrierQuery q{bits, CarrierSet::sealed, wanted.data(), n, where.data()};
    ASSERT_EQ(c->locate(&q, 1), VisitEnd::done);
    EXPECT_EQ(std::count(where.begin(), where.end(), marker), 0) << bits;
    // Every other carrier of the rule is there.
    std::vector<bool> want = refcarriers(pic, bits);
    want[marker] = false;
    EXPECT_EQ(static_cast<uint64_t>(std::count(want.begin(), want.end(), true)), n) << bits;
  }
}

// Every literal with its neighbours as the step-by-step walk gives them:
// the carrier rule depends on them, so the walk in blocks must meet each
// literal with exactly these (the encoder pictures, and random data full
// of counts and of run values that look like counts).
TEST(HideCover, LiteralsMeetTheirNeighboursAsStepByStep) {
  std::vector<std::string> pictures;
  for (const char* name : {"im24.pcx", "im256.pcx", "pil24.pcx", "pil256.pcx"}) pictures.push_back(readfile(fixture(name)));
  std::string noisy = readfile(fixture("im24.pcx"));
  uint32_t seed = 9;
  for (size_t i = PCX_HEADER_SIZE; i < noisy.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    noisy[i] = static_cast<char>((seed >> 16) % 3 == 0 ? 0xC0 | (seed >> 8) : seed >> 20);
  }
  pictures.push_back(noisy);
  for (std::string& pic : pictures) {
    const RefPcx r = refpcx(pic);
    const auto* d = reinterpret_cast<const uint8_t*>(pic.data());
    struct Seen {
      size_t at;
      unsigned b, left, right;
      bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> want;
    for (size_t k = 0; k < r.steps.size(); ++k) {
      if (!r.literal[k]) continue;
      const unsigned left = k == 0 ? NO_NEIGHBOUR : d[r.steps[k - 1]];
      const unsigned right = k + 1 < r.steps.size() ? d[r.steps[k + 1]]
                             : r.endbyte >= 0       ? static_cast<unsigned>(r.endbyte)
                                                    : NO_NEIGHBOUR;
      want.push_back({r.steps[k], d[r.steps[k]], left, right});
    }
    std::vector<Seen> got;
    EXPECT_TRUE(walkliterals(
        reinterpret_cast<uint8_t*>(pic.data()), pic.size(), PCX_HEADER_SIZE, r.dataend,
        [&](size_t at, unsigned b, unsigned left, unsigned right) { got.push_back({at, b, left, right}); },
        [](size_t) {}));
    ASSERT_GT(want.size(), 100u);
    EXPECT_TRUE(got == want) << got.size() << " literals met, expected " << want.size();
  }
}

// The measuring walk of 24-bit pictures takes the picture 64 bytes at a
// time: its carriers and identity (the file with the literals' low four
// bits cleared) are the step-by-step walk's, on encoder pictures and on
// random data full of counts, of count-like run values and of equal high
// halves.
TEST(HideCover, MeasuringInBlocksFindsWhatTheStepByStepWalkFinds) {
  std::vector<std::string> pictures = {readfile(fixture("im24.pcx")), readfile(fixture("pil24.pcx"))};
  for (const unsigned counts : {3u, 9u}) {
    std::string noisy = readfile(fixture("im24.pcx"));
    uint32_t seed = counts;
    for (size_t i = PCX_HEADER_SIZE; i < noisy.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      noisy[i] = static_cast<char>((seed >> 16) % counts == 0 ? 0xC0 | (seed >> 8) : (seed >> 20) & 0x3F);
    }
    pictures.push_back(noisy);
  }
  for (const std::string& pic : pictures) {
    const RefPcx r = refpcx(pic);
    ASSERT_TRUE(r.samples);
    const std::vector<bool> carrier = refcarriers(pic, 1);
    std::vector<uint64_t> want;
    for (size_t i = 0; i < carrier.size(); ++i) {
      if (carrier[i]) want.push_back(i);
    }
    std::string id = pic;
    for (size_t k = 0; k < r.steps.size(); ++k) {
      if (r.literal[k]) id[r.steps[k]] = static_cast<char>(id[r.steps[k]] & 0xF0);
    }
    uint8_t wantid[IDENTITY_BYTES];
    crypto_generichash(wantid, sizeof wantid, reinterpret_cast<const uint8_t*>(id.data()), id.size(), nullptr, 0);

    std::unique_ptr<Picture> p = pictureof(pic);
    PictureMeasure m;
    uint8_t gotid[IDENTITY_BYTES];
    ASSERT_EQ(measurepicture(*p, &m, gotid), VisitEnd::done);
    EXPECT_EQ(0, memcmp(gotid, wantid, sizeof wantid));
    ASSERT_EQ(m.sealed[1], want.size());
    std::vector<uint64_t> wanted(want.size());
    for (size_t i = 0; i < wanted.size(); ++i) wanted[i] = i;
    std::vector<uint64_t> where(want.size());
    CarrierQuery q{1, CarrierSet::sealed, wanted.data(), wanted.size(), where.data()};
    ASSERT_EQ(p->locate(&q, 1), VisitEnd::done);
    EXPECT_TRUE(where == want);
  }
}

TEST(HideData, RoundTripsInMemoryAndRefusesWhatDoesNotFit) {
  const std::string cover = readfile(fixture("im24.pcx"));
  for (int bits = 1; bits <= 4; ++bits) {
    for (int limit : {2, 5, 31}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + " limit " + std::to_string(limit));
      std::unique_ptr<Picture> work = pictureof(cover);
      HideSetting s = sealedsetting(*work, bits, limit, static_cast<uint8_t>(bits * limit));
      // Surely fits the smallest stream (bits 1, limit 31: 16 carried bytes in 32 windows of at most 32).
      const std::string data = pseudobytes(12, static_cast<uint32_t>(bits + limit));
      const HideOutcome out = hidedata(*work, s, "a cipher password", reinterpret_cast<const uint8_t*>(data.data()),
                                       data.size(), nullptr);
      ASSERT_TRUE(out.fitted);
      // Read back from the stego bytes alone, as R does.
      std::unique_ptr<Picture> stego = pictureof(tostring(work->file()));
      std::vector<uint8_t> back;
      ASSERT_TRUE(revealdata(*stego, s, "a cipher password", 0, gatherstream(*stego, s, 128), &back));
      EXPECT_EQ(tostring(back), data);
      EXPECT_FALSE(revealdata(*stego, s, "another password", 0, gatherstream(*stego, s, 128), &back) &&
                   tostring(back) == data);
    }
  }
  // Too large: nothing changes.
  std::unique_ptr<Picture> work = pictureof(cover);
  HideSetting s = sealedsetting(*work, 1, 5, 1);
  const std::string big = pseudobytes(static_cast<size_t>(streambytes(s.carriers, 1)), 4);
  const HideOutcome out = hidedata(*work, s, "a cipher password", reinterpret_cast<const uint8_t*>(big.data()),
                                   big.size(), nullptr);
  EXPECT_FALSE(out.fitted);
  EXPECT_TRUE(tostring(work->file()) == cover);
}

// The salt's carriers are left out of the message's stream, both where
// the stream's carriers are found by sorting (its start, and short
// messages) and where the order is inverted at every carrier (a message
// that takes more than two million carriers): the start R reads first must
// be the same stream that S wrote.
TEST(HideData, TheSaltsCarriersAreLeftOutOfShortAndLongStreams) {
  const std::string cover = spk::bmppicture(1100, 700);
  std::unique_ptr<Picture> work = pictureof(cover);
  uint8_t identity[IDENTITY_BYTES];
  PictureMeasure m;
  ASSERT_EQ(measurepicture(*work, &m, identity), VisitEnd::done);
  std::vector<uint64_t> saltat, exclude;
  ASSERT_TRUE(saltplaces(*work, identity, m.sealed[1], &saltat, &exclude));
  uint8_t before[SALT_BYTES];
  readsalt(*work, saltat, before);

  HideSetting s;
  s.bits = 1;
  s.limit = 2;
  s.carriers = m.sealed[1];
  s.exclude = &exclude;
  uint8_t key[32] = {9, 8, 7};
  s.order = makeorder(key, s.carriers);
  Coins coins;
  coinsinit(&coins, key);
  for (const size_t len : {size_t{100}, size_t{80000}}) {
    SCOPED_TRACE(len);
    std::unique_ptr<Picture> w = pictureof(cover);
    const std::string data = pseudobytes(len, 3);
    ASSERT_TRUE(hidedata(*w, s, "a cipher password", reinterpret_cast<const uint8_t*>(data.data()), len, &coins).fitted);
    uint8_t after[SALT_BYTES];
    readsalt(*w, saltat, after);
    EXPECT_EQ(memcmp(before, after, sizeof before), 0) << "the message took a salt carrier";
    const uint8_t salt[SALT_BYTES] = {0xA5, 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xFF};
    writesalt(*w, saltat, salt, &coins);

    std::unique_ptr<Picture> stego = pictureof(tostring(w->file()));
    uint8_t identity2[IDENTITY_BYTES];
    PictureMeasure m2;
    ASSERT_EQ(measurepicture(*stego, &m2, identity2), VisitEnd::done);
    EXPECT_EQ(memcmp(identity, identity2, sizeof identity), 0);
    std::vector<uint64_t> saltat2;
    ASSERT_TRUE(saltplaces(*stego, identity2, m2.sealed[1], &saltat2));
    EXPECT_EQ(saltat2, saltat);
    readsalt(*stego, saltat2, after);
    EXPECT_EQ(memcmp(salt, after, sizeof salt), 0);
    std::vector<uint8_t> head;
    gatherheads(*stego, &s, 1, 128, &head);
    std::vector<uint8_t> back;
    ASSERT_TRUE(revealdata(*stego, s, "a cipher password", 0, head, &back));
    EXPECT_TRUE(tostring(back) == data);
  }
}

// A picture of more carriers than 32 bits count, made up: every index is
// its own place and its low bits a function of it.
struct ManyCarriers final : Picture {
  static constexpr uint64_t kCount = uint64_t{1} << 33;
  static unsigned bitsof(uint64_t where) { return static_cast<unsigned>((where * 0x9E3779B97F4A7C15ull) >> 60); }
  int maxbits() const override { return 4; }
  int bitsperpixel() const override { return 8; }
  std::string describe() const override { return "made up"; }
  double stealthshare() const override { return 0.01; }
  VisitEnd measure(PictureMeasure* m, const IdentitySink*) override {
    *m = PictureMeasure{};
    for (int n = 1; n <= 4; ++n) m->sealed[n] = kCount;
    return VisitEnd::done;
  }
  VisitEnd locate(CarrierQuery* q, int nq) override {
    for (int t = 0; t < nq; ++t) {
      for (size_t k = 0; k < q[t].count; ++k) q[t].where[k] = q[t].wanted[k];
    }
    return VisitEnd::done;
  }
  VisitEnd visit(int, CarrierSet, const CarrierBatches&) override { return VisitEnd::done; }
  unsigned lowbits(uint64_t where, int bits) const override { return bitsof(where) & ((1u << bits) - 1); }
  bool change(uint64_t, int, CarrierSet, unsigned, unsigned) override { return false; }
  bool encode(const char**) override { return true; }
  const std::vector<uint8_t>& file() const override { return bytes; }
  std::vector<uint8_t> bytes;
};

// Carrier indices past 2^32 keep their place in the stream R reads first.
TEST(HideData, StreamsOfMoreThanFourBillionCarriers) {
  ManyCarriers p;
  uint8_t key[32] = {4, 5, 6};
  for (const int bits : {1, 3}) {
    HideSetting s;
    s.bits = bits;
    s.carriers = ManyCarriers::kCount;
    s.order = makeorder(key, s.carriers);
    std::vector<uint8_t> head;
    gatherheads(p, &s, 1, 64, &head);
    ASSERT_EQ(head.size(), 64u);
    std::vector<uint8_t> want(64);
    for (uint64_t j = 0; j * static_cast<uint64_t>(bits) < 64 * 8; ++j) {
      const unsigned low = p.lowbits(orderat(s.order, j), bits);
      for (int t = 0; t < bits; ++t) {
        const uint64_t bit = j * static_cast<uint64_t>(bits) + static_cast<uint64_t>(t);
        if (bit < 64 * 8 && ((low >> (bits - 1 - t)) & 1)) want[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
      }
    }
    EXPECT_TRUE(head == want) << bits;
    EXPECT_TRUE(gatherstream(p, s, 64) == want) << bits;
  }
}

// A made-up picture whose identity is given bytes, fed in pieces of a
// given size.
struct GivenIdentity final : Picture {
  std::string identity;
  size_t piece = 1;
  int maxbits() const override { return 1; }
  int bitsperpixel() const override { return 8; }
  std::string describe() const override { return "made up"; }
  double stealthshare() const override { return 0.01; }
  VisitEnd measure(PictureMeasure* m, const IdentitySink* sink) override {
    *m = PictureMeasure{};
    for (size_t at = 0; at < identity.size(); at += piece) {
      addidentity(sink, identity.data() + at, std::min(piece, identity.size() - at));
    }
    return VisitEnd::done;
  }
  VisitEnd locate(CarrierQuery*, int) override { return VisitEnd::done; }
  VisitEnd visit(int, CarrierSet, const CarrierBatches&) override { return VisitEnd::done; }
  unsigned lowbits(uint64_t, int) const override { return 0; }
  bool change(uint64_t, int, CarrierSet, unsigned, unsigned) override { return false; }
  bool encode(const char**) override { return true; }
  const std::vector<uint8_t>& file() const override { return bytes; }
  std::vector<uint8_t> bytes;
};

// The identity hash is BLAKE2b of the identity's bytes in order, however
// the walk hands them over: less than the hashing's slot, exactly slots,
// and more than all its slots hold at once, in pieces that straddle them.
TEST(HideData, TheIdentityIsTheHashOfItsBytesInOrder) {
  struct Case {
    size_t size, piece;
  };
  for (const Case& k : {Case{1000, 7}, Case{size_t{1} << 20, 4096}, Case{size_t{2} << 20, size_t{1} << 20},
                        Case{(size_t{5} << 20) + 123, 7777}, Case{(size_t{9} << 20) + 1, size_t{3} << 20}}) {
    SCOPED_TRACE(std::to_string(k.size) + " in pieces of " + std::to_string(k.piece));
    GivenIdentity p;
    p.identity = pseudobytes(k.size, static_cast<uint32_t>(k.size));
    p.piece = k.piece;
    PictureMeasure m;
    uint8_t got[IDENTITY_BYTES];
    ASSERT_EQ(measurepicture(p, &m, got), VisitEnd::done);
    uint8_t want[IDENTITY_BYTES];
    crypto_generichash(want, sizeof want, reinterpret_cast<const uint8_t*>(p.identity.data()), p.identity.size(),
                       nullptr, 0);
    EXPECT_EQ(0, memcmp(got, want, sizeof want));
  }
}

// ---- the program ----

ProgResult spkrun(const std::vector<std::string>& args, const std::string& input = "", const std::string& cwd = "") {
  return runprog(specklerpath(), args, input, cwd);
}

TEST(HideProgram, RoundTripsFindTheirSettings) {
  struct Case {
    const char* file;
    size_t len;
    int bits;
    int limit;
  };
  const Case cases[] = {
      {"im24.pcx", 0, 1, 5}, {"im24.pcx", 1, 2, 2},  {"pil24.pcx", 12, 4, 31},
      {"im24.pcx", 300, 4, 5}, {"im256.pcx", 1, 1, 5}, {"nb16packed.pcx", 30, 3, 5},
  };
  TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.file) + " len " + std::to_string(k.len));
    const std::string msg = pseudobytes(k.len, static_cast<uint32_t>(k.len + 1));
    writefile(dir / "msg", msg);
    std::vector<std::string> args = {"S", fixture(k.file), dir / "msg", dir / "stego", kPassword, "-f",
                                     std::to_string(k.bits), "-s" + std::to_string(k.limit)};
    const ProgResult s = spkrun(args);
    ASSERT_EQ(s.status, 0) << s.err << s.out;
    EXPECT_NE(s.out.find("Carriers changed:"), std::string::npos);
    // R finds bits and limit itself.
    const ProgResult r = spkrun({"R", dir / "stego", dir / "back", kPassword, "-f"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(readfile(dir / "back") == msg);
    EXPECT_NE(r.out.find("Revealed: " + std::to_string(k.len) + " bytes"), std::string::npos) << r.out;
  }
}

TEST(HideProgram, WrongPasswordOrDamageRevealsNothingAndKeepsTheOutput) {
  TempDir dir;
  const std::string cover = readfile(fixture("im24.pcx"));
  writefile(dir / "msg", "a message that must not leak");
  ASSERT_EQ(spkrun({"S", fixture("im24.pcx"), dir / "msg", dir / "stego", kPassword}).status, 0);
  writefile(dir / "out", "existing");

  const ProgResult wrong = spkrun({"R", dir / "stego", dir / "out", "Quiet harbour 43", "1", "-s5", "-f"});
  EXPECT_EQ(wrong.status, 13);
  EXPECT_NE(wrong.err.find("No hidden message for this password"), std::string::npos);

  // One changed carrier bit where the message lies.
  std::string stego = readfile(dir / "stego");
  size_t changed = 0;
  while (changed < stego.size() && stego[changed] == cover[changed]) ++changed;
  ASSERT_LT(changed, stego.size());
  stego[changed] ^= 1;
  writefile(dir / "damaged", stego);
  const ProgResult damaged = spkrun({"R", dir / "damaged", dir / "out", kPassword, "1", "-s5", "-f"});
  EXPECT_EQ(damaged.status, 13);
  EXPECT_EQ(readfile(dir / "out"), "existing");
}

// The classic mode is the three separate commands in one.
TEST(HideProgram, ClassicModeEqualsTheSeparateCommands) {
  TempDir dir;
  const std::string msg = "Classic hiding, the same bytes as E, tolvane and I.\n";
  writefile(dir / "msg", msg);
  struct Case {
    const char* file;
    int bits;
    int limit;
  };
  for (const Case& k : {Case{"im24.pcx", 1, 5}, Case{"im256.pcx", 3, 2}, Case{"pil24.pcx", 2, 31}}) {
    SCOPED_TRACE(std::string(k.file) + " bits " + std::to_string(k.bits));
    const std::string bits = std::to_string(k.bits);
    const std::string limit = "-s" + std::to_string(k.limit);
    ASSERT_EQ(spkrun({"E", fixture(k.file), dir / "lsb", bits}).status, 0);
    const ProgResult t =
        runprog(tolvanepath(), {"e", dir / "msg", dir / "crypt", kPassword, "-n", limit, "-rf:" + dir / "lsb"});
    ASSERT_EQ(t.status, 0) << t.err;
    ASSERT_EQ(spkrun({"I", fixture(k.file), dir / "crypt", dir / "three.pcx", bits}).status, 0);

    const ProgResult s = spkrun({"S", fixture(k.file), dir / "msg", dir / "one.pcx", kPassword, bits, limit, "-c", "-f"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(readfile(dir / "one.pcx") == readfile(dir / "three.pcx"));

    const ProgResult r = spkrun({"R", dir / "three.pcx", dir / "back", kPassword, bits, limit, "-c", "-f"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(dir / "back"), msg);
  }
}

TEST(HideProgram, TooLargeWritesNothingAndSurelyFitsFits) {
  TempDir dir;
  const ProgResult cap = spkrun({"C", fixture("im24.pcx")});
  ASSERT_EQ(cap.status, 0) << cap.err;
  std::istringstream in(cap.out);
  std::string line;
  unsigned long long surely = 0, typically = 0;
  while (std::getline(in, line)) {
    int bits;
    unsigned long long lit, classic, sealed, sure, typ, stealth;
    if (sscanf(line.c_str(), "%d %llu %llu %llu %llu %llu %llu", &bits, &lit, &classic, &sealed, &sure, &typ,
               &stealth) == 7 &&
        bits == 1) {
      surely = sure;
      typically = typ;
    }
  }
  ASSERT_GT(surely, 0u) << cap.out;
  ASSERT_GT(typically, surely);

  writefile(dir / "msg", pseudobytes(static_cast<size_t>(surely), 3));
  EXPECT_EQ(spkrun({"S", fixture("im24.pcx"), dir / "msg", dir / "stego", kPassword}).status, 0);

  writefile(dir / "big", pseudobytes(static_cast<size_t>(typically * 2), 3));
  writefile(dir / "out", "existing");
  const ProgResult big = spkrun({"S", fixture("im24.pcx"), dir / "big", dir / "out", kPassword, "-f"});
  EXPECT_EQ(big.status, 11);
  EXPECT_NE(big.err.find("Message too large: " + std::to_string(typically * 2) + " bytes; this picture carries at most about " +
                         std::to_string(typically) + " bytes with these settings"),
            std::string::npos)
      << big.err;
  EXPECT_EQ(readfile(dir / "out"), "existing");
}

TEST(HideProgram, NothingButTheStegoPictureIsWritten) {
  TempDir work;
  TempDir tmp;
  TempDir in;
  writefile(in / "msg", "only the picture may appear");
  const std::string cmd = "TMPDIR='" + tmp.path + "' exec '" + specklerpath() + "' S '" + fixture("im24.pcx") +
                          "' '" + in / "msg" + "' stego.pcx '" + kPassword + "'";
  const ProgResult r = runprog("/bin/sh", {"-c", cmd}, "", work.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(runprog("/bin/ls", {"-A", work.path}).out, "stego.pcx\n");
  EXPECT_EQ(runprog("/bin/ls", {"-A", tmp.path}).out, "");
}

TEST(HideProgram, RefusalsSayWhyAndWriteNothing) {
  TempDir dir;
  writefile(dir / "msg", "m");
  writefile(dir / "jpeg", std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF");
  writefile(dir / "text", "not a picture");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"S", dir / "jpeg", dir / "msg", dir / "out", kPassword}, 12, "Premature end of JPEG file"},
      {{"S", dir / "text", dir / "msg", dir / "out", kPassword}, 1, "not a picture this program can use"},
      {{"S", fixture("nb1.pcx"), dir / "msg", dir / "out", kPassword, "2"}, 1, "bits per pixel"},
      {{"S", fixture("im24.pcx"), dir / "msg", dir / "out", kPassword, "5"}, 1, "Bits must be 1 to 4"},
      {{"S", fixture("im24.pcx"), dir / "msg", dir / "out", kPassword, "-s40"}, 1, "Bad max size value"},
      {{"S", fixture("im24.pcx"), dir / "msg", dir / "out", "four"}, 1, "Password must be"},
      {{"S", fixture("im24.pcx"), dir / "msg", fixture("im24.pcx"), kPassword}, 1, "refusing to overwrite"},
      {{"S", fixture("im24.pcx"), dir / "msg"}, 1, "Usage: speckler S"},
      {{"S", "-f", fixture("im24.pcx"), dir / "msg", dir / "out", kPassword}, 1, "Options such as -f go after"},
      {{"S", fixture("im24.pcx"), "-s9", dir / "msg", dir / "out", kPassword}, 1, "Options such as -s9 go after"},
      {{"R", "-c", fixture("im24.pcx"), dir / "out", kPassword}, 1, "Options such as -c go after"},
      {{"R", fixture("im24.pcx"), dir / "out"}, 1, "Usage: speckler R"},
      {{"C"}, 1, "Usage: speckler C"},
      {{"R", dir / "nosuch", dir / "out", kPassword}, 1, "Couldn't open picture"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.says);
    const ProgResult r = spkrun(k.args);
    EXPECT_EQ(r.status, k.status);
    EXPECT_NE((r.err + r.out).find(k.says), std::string::npos) << r.err << r.out;
    EXPECT_FALSE(fileexists(dir / "out"));
  }
  // A picture with hardly any data carries nothing.
  const std::string pic = readfile(fixture("im24.pcx"));
  writefile(dir / "cut", pic.substr(0, 140));
  EXPECT_EQ(spkrun({"S", dir / "cut", dir / "msg", dir / "out", kPassword}).status, 11);
  EXPECT_FALSE(fileexists(dir / "out"));
}

TEST(HideProgram, PromptedPasswordHasNoLineEndAndIsAskedTwiceOnATerminal) {
  TempDir dir;
  writefile(dir / "msg", "typed at the prompt");
  // From a redirect: one line, its CR LF not part of the password.
  const ProgResult s = spkrun({"S", fixture("im24.pcx"), dir / "msg", dir / "stego", "*"}, kPassword + "\r\n");
  ASSERT_EQ(s.status, 0) << s.err;
  const ProgResult r = spkrun({"R", dir / "stego", dir / "back", kPassword, "1", "-s5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readfile(dir / "back"), "typed at the prompt");

  // On a terminal: no echo, asked twice; differing answers are refused.
  PtySession p;
  ASSERT_TRUE(ptystart(p, specklerpath(), {"S", fixture("im24.pcx"), dir / "msg", dir / "stego2", "*"}, dir.path));
  ASSERT_TRUE(ptyexpect(p, "PASSWORD:>"));
  ASSERT_TRUE(ptywaitecho(p, false));
  ptysend(p, "secret one\n");
  ASSERT_TRUE(ptyexpect(p, "PASSWORD AGAIN:>"));
  ASSERT_TRUE(ptywaitecho(p, false));
  ptysend(p, "secret two\n");
  EXPECT_EQ(ptyfinish(p), 1);
  EXPECT_EQ(p.seen.find("secret"), std::string::npos);
  EXPECT_NE(p.seen.find("The two passwords differ"), std::string::npos);
  EXPECT_FALSE(fileexists(dir / "stego2"));
}

// Every message draws its own salt: two hidings of one cover under one
// password share no keys, and their changes (the salt's own carriers
// apart, which the picture alone chooses) overlap no more than chance
// allows.
TEST(HideProgram, TwoHidingsOfOneCoverShareNothing) {
  TempDir dir;
  const std::string cover = spk::bmppicture(400, 300);
  writefile(dir / "cover.bmp", cover);
  writefile(dir / "msg", pseudobytes(1000, 8));
  std::string stego[2];
  uint8_t salt[2][SALT_BYTES];
  std::vector<uint64_t> saltat;
  for (int k = 0; k < 2; ++k) {
    const std::string out = dir / ("stego" + std::to_string(k) + ".bmp");
    const ProgResult r = spkrun({"S", dir / "cover.bmp", dir / "msg", out, kPassword});
    ASSERT_EQ(r.status, 0) << r.err;
    stego[k] = readfile(out);
    std::unique_ptr<Picture> p = pictureof(stego[k]);
    uint8_t identity[IDENTITY_BYTES];
    PictureMeasure m;
    ASSERT_EQ(measurepicture(*p, &m, identity), VisitEnd::done);
    ASSERT_TRUE(saltplaces(*p, identity, m.sealed[1], &saltat));
    readsalt(*p, saltat, salt[k]);
  }
  // A BMP's carriers lie in the file.
  for (const uint64_t at : saltat) stego[0][at] = stego[1][at] = cover[at];
  EXPECT_NE(memcmp(salt[0], salt[1], SALT_BYTES), 0);
  double changed[2] = {};
  double both = 0;
  for (size_t i = 54; i < cover.size(); ++i) {
    const bool a = stego[0][i] != cover[i];
    const bool b = stego[1][i] != cover[i];
    changed[0] += a;
    changed[1] += b;
    both += a && b;
  }
  const double samples = 400.0 * 300 * 3;
  const double chance = changed[0] * changed[1] / samples;
  EXPECT_GT(changed[0], 3000);
  EXPECT_LE(both, chance + 3 * std::sqrt(chance) + 1) << changed[0] << " and " << changed[1] << " changed";
}

// ---- the sealed format, pinned ----

// The sealed format, recomputed here from libsodium's primitives: the
// identity's hash (BLAKE2b-256 of the PCX file with every literal's low
// four bits cleared, by the test's own walk), Argon2id of the password and
// the salt, the subkeys, and the sealed message; the stego picture is
// committed, and the program reveals it.
TEST(HideKnownAnswer, TheSealedFormatFromItsPrimitives) {
  const std::string kat = std::string(TEST_DATA_DIR) + "/hide/";
  const std::string cover = readfile(fixture("im24.pcx"));
  std::unique_ptr<Picture> c = pictureof(cover);
  uint8_t identity[IDENTITY_BYTES];
  PictureMeasure m;
  ASSERT_EQ(measurepicture(*c, &m, identity), VisitEnd::done);
  std::string cleared = cover;
  const RefPcx r = refpcx(cover);
  for (size_t k = 0; k < r.steps.size(); ++k) {
    if (r.literal[k]) cleared[r.steps[k]] = static_cast<char>(cleared[r.steps[k]] & 0xF0);
  }
  uint8_t want[IDENTITY_BYTES];
  crypto_generichash(want, sizeof want, reinterpret_cast<const uint8_t*>(cleared.data()), cleared.size(), nullptr, 0);
  EXPECT_EQ(memcmp(identity, want, sizeof want), 0) << "identity";

  const uint8_t salt[SALT_BYTES] = {0x5A, 0x17, 0x00, 0xFF, 0x42, 0x99, 0x01, 0x80,
                                    0x7E, 0x3C, 0xC3, 0x10, 0x20, 0x30, 0x40, 0x55};
  const std::string pw = "Known answer 7";
  HideKeys keys;
  ASSERT_TRUE(hidekeys(pw.data(), pw.size(), salt, &keys));
  uint8_t master[32];
  ASSERT_EQ(crypto_pwhash(master, sizeof master, pw.data(), pw.size(), salt, crypto_pwhash_OPSLIMIT_MODERATE,
                          crypto_pwhash_MEMLIMIT_MODERATE, crypto_pwhash_ALG_ARGON2ID13),
            0);
  uint8_t sub[4][32];
  for (uint64_t id = 1; id <= 4; ++id) crypto_kdf_derive_from_key(sub[id - 1], 32, id, "SPKHIDE2", master);
  EXPECT_EQ(memcmp(keys.order, sub[0], 32), 0) << "order key";
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, sub[1], 32);
  EXPECT_STREQ(keys.cipherpw, hex) << "cipher password";
  EXPECT_EQ(memcmp(keys.aead, sub[2], 32), 0) << "sealing key";
  EXPECT_EQ(memcmp(keys.coins, sub[3], 32), 0) << "coin key";

  uint8_t nonce[HIDE_NONCE_BYTES];
  for (size_t i = 0; i < sizeof nonce; ++i) nonce[i] = static_cast<uint8_t>(i);
  const std::string msg = "A message pinned by its known answer.\n";
  const std::vector<uint8_t> payload =
      sealmessage(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), keys, identity, nonce);
  std::vector<uint8_t> sealed(msg.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, reinterpret_cast<const uint8_t*>(msg.data()),
                                             msg.size(), want, sizeof want, nullptr, nonce, sub[2]);
  ASSERT_EQ(payload.size(), sizeof nonce + sealed.size());
  EXPECT_EQ(memcmp(payload.data(), nonce, sizeof nonce), 0);
  EXPECT_EQ(memcmp(payload.data() + sizeof nonce, sealed.data(), sealed.size()), 0) << "sealed message";

  // The program's own steps give the committed picture.
  std::vector<uint64_t> saltat, exclude;
  ASSERT_TRUE(saltplaces(*c, identity, m.sealed[1], &saltat, &exclude));
  HideSetting s;
  s.bits = 2;
  s.limit = 5;
  s.carriers = m.sealed[2];
  s.exclude = &exclude;
  s.order = makeorder(keys.order, s.carriers);
  Coins coins;
  coinsinit(&coins, keys.coins);
  ASSERT_TRUE(hidedata(*c, s, keys.cipherpw, payload.data(), payload.size(), &coins).fitted);
  writesalt(*c, saltat, salt, &coins);
  EXPECT_TRUE(tostring(c->file()) == readfile(kat + "stego_im24_b2.pcx")) << "stego bytes changed";

  TempDir dir;
  const ProgResult rv = spkrun({"R", kat + "stego_im24_b2.pcx", dir / "back", pw});
  ASSERT_EQ(rv.status, 0) << rv.err;
  EXPECT_EQ(readfile(dir / "back"), msg);
}

}  // namespace
