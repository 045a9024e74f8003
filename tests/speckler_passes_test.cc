// The bit passes: the walk over the encoded picture data, extraction and
// injection of a small example picture, the copy, the capacity limit and
// what happens when a file cannot be written or read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "speckler/run.h"
#include "tests/harness.h"
#include "tests/speckler_util.h"

namespace {

using spk::bytes;
using spk::meter;
using spk::rep;

std::string plain8(const std::string& data) { return spk::header(spk::Header{}) + data; }

// What P prints for a hand-built 8-bit picture of one plane without a
// palette, up to and including the BIT INFO line of E and I.
std::string head(const std::string& file, const std::string& bitinfo) {
  return spk::banner() + "PCX File Info:\n" +
         "Manufacturer:         a          Version:       5    Encoding:    1\n"
         "Bits/Pixel/Plane:     8          Color Planes:  1    Colors:      256\n"
         "Window:               (0,0)-(7,0)                    (0,0) DPI\n"
         "Image Size:           (8,1)                     Size:(0,0) pels\n"
         "Bytes/line/plane:     8          Bytes/Line:    8\n"
         "Bytes to hold image:  8          File Size      " +
         std::to_string(file.size()) + " bytes\nRLE saved:            none       PCX Pallette:  0 type\n\n" + bitinfo;
}

struct ExtractCase {
  std::string name;
  std::string file;
  std::string count;
  std::string lsb;
};

TEST(SpecklerExtract, WalkTakesTheLowBitsOfLiteralBytesOnly) {
  std::string withpalette = spk::header(spk::Header{}) + bytes({0x02, 0x04, 0x0C}) + std::string(768, '\x01');
  const std::vector<ExtractCase> cases = {
      {"runs only", plain8(bytes({0xC2, 0x11, 0xC5, 0xFF, 0xC1, 0xC1, 0x00})), "1", ""},
      {"eight literals, one bit", plain8(bytes({1, 0, 1, 1, 0, 0, 1, 1, 0x3F})), "1", "\xB3"},
      {"two literals, four bits", plain8(bytes({0x0A, 0x35, 0x3F})), "4", "\xA5"},
      {"eight literals, three bits", plain8(bytes({7, 0, 5, 2, 3, 6, 1, 4, 0x3F})), "3", "\xE2\xA7\x8C"},
      {"thirteen literals, one bit", plain8(std::string(13, '\x01') + "\x01"), "1", "\xFF"},
      {"one data byte", plain8(bytes({0x01})), "1", ""},
      {"header only", plain8(""), "1", ""},
      {"run count before the last byte", plain8(bytes({0x01, 0x02, 0x03, 0xC1, 0x05, 0x07})), "4", "\x12"},
      {"value byte that looks like a count", plain8(bytes({0xC1, 0xC5, 0x03, 0x04, 0x00})), "4", "\x34"},
      {"palette marker ends the walk", withpalette, "4", "\x24"},
  };
  TempDir d;
  for (const auto& c : cases) {
    writefile(d / "pic.pcx", c.file);
    const ProgResult r = spk::speckler({"E", d / "pic.pcx", d / "lsb.dat", c.count});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_TRUE(r.out.ends_with(spk::extracthead() + spk::extractclear() + spk::doneline())) << c.name;
    EXPECT_EQ(readfile(d / "lsb.dat"), c.lsb) << c.name;
  }
}

TEST(SpecklerExtract, MeterRedrawsAtEveryMultipleOf512IncludingValueBytes) {
  // 1025 data bytes; a run's value byte sits at offset 511, so its read
  // reaches 512.
  std::string data(1025, '\x00');
  data[510 - 128] = static_cast<char>(0xC4);
  const std::string file = plain8(data);
  TempDir d;
  writefile(d / "pic.pcx", file);
  const ProgResult r = spk::speckler({"E", d / "pic.pcx", d / "lsb.dat"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, head(file, spk::bitinfo(1, 1, 1)) + spk::extracthead() + meter(512, 1153, 1) +
                       meter(1024, 1153, 2) + spk::extractclear() + spk::doneline());
  // 1023 literal bytes: 127 whole bytes of zero bits.
  EXPECT_EQ(readfile(d / "lsb.dat"), std::string(127, '\0'));
}

struct InjectCase {
  std::string name;
  std::string file;
  std::string crypt;
  std::string count;
  std::string stego;   // expected new picture
  std::string ending;  // what standard output ends with after the copy
  int status;
  std::string err;
};

TEST(SpecklerInject, ExamplePictureCapacityAndPartialBytes) {
  const std::string ex = spk::example();
  const std::string hdr = ex.substr(0, 128);
  const std::string mix = spk::injecthead() + spk::mixdone();
  const std::string full = spk::injecthead() + spk::injectclear();
  const std::string runsonly = plain8(bytes({0xC2, 0x11, 0xC5, 0xFF, 0x00}));
  const std::vector<InjectCase> cases = {
      {"one byte, two bits", ex, "\x9D", "2", hdr + bytes({0x06, 0xC3, 0x7A, 0x11, 0x03, 0x41, 0x2E, 0x91, 0xB4}), mix,
       0, ""},
      {"two bytes do not fit", ex, "\x9D\x5A", "2",
       hdr + bytes({0x06, 0xC3, 0x7A, 0x11, 0x03, 0x41, 0x2D, 0x91, 0xB4}), full, 11,
       "The picture is too small: 1 of the 2 bytes of the encrypted file were not injected\n"},
      {"empty encrypted file", ex, "", "2", ex, mix, 0, ""},
      {"exactly the capacity", ex, "\x41\x42\x43", "4",
       hdr + bytes({0x04, 0xC3, 0x7A, 0x11, 0x04, 0x42, 0x24, 0x93, 0xB4}), mix, 0, ""},
      {"three bits end inside a byte", ex, "\xFF", "3",
       hdr + bytes({0x07, 0xC3, 0x7A, 0x17, 0x06, 0x40, 0x2E, 0x91, 0xB4}), mix, 0, ""},
      {"runs only", runsonly, "\x01", "1", runsonly, full, 11,
       "The picture is too small: 1 of the 1 bytes of the encrypted file were not injected\n"},
  };
  TempDir d;
  for (const auto& c : cases) {
    writefile(d / "pic.pcx", c.file);
    writefile(d / "crypt.bin", c.crypt);
    const ProgResult r = spk::speckler({"I", d / "pic.pcx", d / "crypt.bin", d / "new.pcx", c.count});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(readfile(d / "new.pcx"), c.stego) << c.name;
    const auto size = static_cast<int64_t>(c.file.size());
    EXPECT_EQ(r.out, r.out.substr(0, r.out.find(spk::copyhead())) + spk::copyhead() + meter(0, size, 1) +
                         meter(size, size, 2) + spk::copyclear() + c.ending)
        << c.name;
  }
  // The first full example, printed in full, and extracted back.
  writefile(d / "pic.pcx", ex);
  writefile(d / "crypt.bin", "\x9D");
  const ProgResult r = spk::speckler({"I", d / "pic.pcx", d / "crypt.bin", d / "new.pcx", "2"});
  EXPECT_EQ(r.out, head(ex, spk::bitinfo(2, 3, 2)) + spk::copyhead() + meter(0, 137, 1) + meter(137, 137, 2) +
                       spk::copyclear() + mix);
  EXPECT_EQ(spk::speckler({"E", d / "new.pcx", d / "back.dat", "2"}).status, 0);
  EXPECT_EQ(readfile(d / "back.dat"), "\x9D");
}

TEST(SpecklerInject, CopyMovesWholeBlocksAndTheMeterCanPass100) {
  TempDir d;
  spk::Header rgb;
  rgb.planes = 3;
  for (const size_t size : {size_t{8192}, size_t{8193}}) {
    std::string file = spk::header(rgb);
    for (size_t i = file.size(); i < size; ++i) file += static_cast<char>(i * 7 % 251);
    writefile(d / "pic.pcx", file);
    writefile(d / "crypt.bin", "");
    const ProgResult r = spk::speckler({"I", d / "pic.pcx", d / "crypt.bin", d / "new.pcx"});
    EXPECT_EQ(r.status, 0) << size;
    EXPECT_EQ(readfile(d / "new.pcx"), file) << size;
    const auto n = static_cast<int64_t>(size);
    std::string meters = meter(0, n, 1) + meter(8192, n, 2);
    if (size == 8193) meters += meter(8193, n, 3);
    EXPECT_TRUE(r.out.ends_with(spk::copyhead() + meters + spk::copyclear() + spk::injecthead() + spk::mixdone()))
        << size;
  }
  // The copy reads on past the palette marker, where the data ends.
  std::string file = plain8(std::string(100, '\x01')) + "\x0C" + std::string(768, '\x22');
  writefile(d / "pic.pcx", file);
  const ProgResult r = spk::speckler({"I", d / "pic.pcx", d / "crypt.bin", d / "new.pcx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(spk::copyhead() + meter(0, 229, 1) + meter(997, 229, 2) + spk::copyclear() +
                              spk::injecthead() + spk::mixdone()));
  EXPECT_NE(r.out.find(" 435% "), std::string::npos);
}

TEST(SpecklerWriteFailure, LostOutputIsReportedWithStatus10) {
  TempDir d;
  writefile(d / "pic.pcx", spk::example());
  writefile(d / "crypt.bin", "\x9D");
  ProgResult r = spk::speckler({"E", d / "pic.pcx", "/dev/full", "2"});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.err, "Couldn't write LSB data file: No space left on device\n");
  EXPECT_TRUE(r.out.ends_with(spk::extracthead() + spk::extractclear()));

  r = spk::speckler({"I", d / "pic.pcx", d / "crypt.bin", "/dev/full", "2"});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.err, "ERROR WRITING STEGOED PCX FILE!: No space left on device\n");
  EXPECT_EQ(r.out.find("Done"), std::string::npos);
  EXPECT_EQ(r.out.find(spk::injecthead()), std::string::npos);
}

// A read-only stream over a byte string that fails with EIO once failat
// bytes have been read.
struct FailingSource {
  std::string data;
  size_t failat;
  size_t at = 0;
};

FILE* failingstream(FailingSource& src) {
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, size_t size) -> ssize_t {
    auto* s = static_cast<FailingSource*>(c);
    if (s->at >= s->failat) {
      errno = EIO;
      return -1;
    }
    size_t n = std::min({size, s->data.size() - s->at, s->failat - s->at});
    memcpy(buf, s->data.data() + s->at, n);
    s->at += n;
    return static_cast<ssize_t>(n);
  };
  io.seek = [](void* c, off64_t* off, int whence) -> int {
    auto* s = static_cast<FailingSource*>(c);
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(s->at)
                                                                     : static_cast<off64_t>(s->data.size());
    s->at = static_cast<size_t>(base + *off);
    *off = static_cast<off64_t>(s->at);
    return 0;
  };
  FILE* f = fopencookie(&src, "rb", io);
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// Runs f with standard output sent to /dev/null.
void quietly(const std::function<void()>& f) {
  fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  f();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
}

SpecklerRun passrun(FILE* pcx, int64_t size) {
  SpecklerRun run;
  run.pcxfile = pcx;
  run.filesize = run.dataend = size;
  run.lsbcount = 1;
  run.lsbmask = run.lsbhighbit = 1;
  run.nbits = 1;
  fseeko(pcx, 128, SEEK_SET);
  run.pos = 128;
  return run;
}

std::string contents(FILE* f) {
  fflush(f);
  rewind(f);
  std::string s;
  for (int c; (c = getc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

TEST(SpecklerReadFailure, WalkEndsWithoutTakingBitsFromTheFailure) {
  // Sixteen data bytes of ones; the read of the sixteenth fails. Taking the
  // failure's value as a literal would complete a second byte.
  FailingSource src{plain8(std::string(17, '\x01')), 128 + 15};
  FILE* pcx = failingstream(src);
  SpecklerRun run = passrun(pcx, static_cast<int64_t>(src.data.size()));
  run.destfile = tmpfile();
  PassEnd how{};
  quietly([&] { how = extractlsbs(run); });
  EXPECT_EQ(how, PassEnd::readfail);
  EXPECT_EQ(run.readerrno, EIO);
  EXPECT_EQ(contents(run.destfile), "\xFF");
  fclose(run.destfile);
  fclose(pcx);

  // A run whose value byte cannot be read ends the walk the same way.
  FailingSource src2{plain8(bytes({0x01, 0xC3, 0x01, 0x01})), 128 + 2};
  pcx = failingstream(src2);
  run = passrun(pcx, static_cast<int64_t>(src2.data.size()));
  run.destfile = tmpfile();
  quietly([&] { how = extractlsbs(run); });
  EXPECT_EQ(how, PassEnd::readfail);
  fclose(run.destfile);
  fclose(pcx);
}

TEST(SpecklerReadFailure, InjectionStopsOnAFailedPictureOrEncryptedFile) {
  const std::string pic = plain8(std::string(17, '\x00'));
  FailingSource src{pic, 128 + 4};
  FILE* pcx = failingstream(src);
  SpecklerRun run = passrun(pcx, static_cast<int64_t>(pic.size()));
  run.destfile = tmpfile();
  fwrite(pic.data(), 1, pic.size(), run.destfile);
  fseeko(run.destfile, 128, SEEK_SET);
  run.cryptfile = tmpfile();
  fputs("\xFF\xFF", run.cryptfile);
  PassEnd how{};
  quietly([&] { how = injectlsbs(run); });
  EXPECT_EQ(how, PassEnd::readfail);
  EXPECT_EQ(contents(run.destfile), plain8(std::string(4, '\x01') + std::string(13, '\0')));
  fclose(run.cryptfile);
  fclose(run.destfile);
  fclose(pcx);

  // The encrypted file failing after one byte is not taken for its end.
  FailingSource crypt{"\xFF\xFF\xFF", 1};
  pcx = fmemopen(const_cast<char*>(pic.data()), pic.size(), "rb");
  run = passrun(pcx, static_cast<int64_t>(pic.size()));
  run.destfile = tmpfile();
  run.cryptfile = failingstream(crypt);
  quietly([&] { how = injectlsbs(run); });
  EXPECT_EQ(how, PassEnd::cryptfail);
  fclose(run.cryptfile);
  fclose(run.destfile);
  fclose(pcx);
}

}  // namespace
