// Files of other kinds are not taken for pictures, and no refused or failed
// run destroys an existing output; a picture too small still keeps its copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/speckler_util.h"

namespace {

struct Foreign {
  const char* name;
  std::string bytes;
};

std::string foreign(const char* name) { return readfile(std::string(TEST_DATA_DIR) + "/foreign/" + name); }

// Real files of other kinds (see tests/data/foreign/SOURCES), each longer
// than a PCX header, and an empty one.
const Foreign kForeign[] = {
    {"jpeg", foreign("photo.jpg")},
    {"png", foreign("picture.png")},
    {"text", "Dear reader,\nthis is a message and no picture at all.\n" + std::string(200, '.')},
    {"empty", ""},
};

TEST(SpecklerNotPcx, PrintRepliesButExtractAndInjectRefuseBeforeTheirOutput) {
  for (const auto& f : kForeign) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(f.bytes.size() > 128 || std::string(f.name) == "empty");
    TempDir d;
    const std::string pic = d / "photo";
    writefile(pic, f.bytes);
    writefile(d / "crypt.bin", "\x12\x34");
    writefile(d / "lsb.dat", "precious");
    const std::string line = "Not a PCX picture: " + pic + "\n";

    ProgResult r = spk::speckler({"P", pic});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("PCX File Info:\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with(spk::doneline()));
    EXPECT_EQ(r.err, line);

    r = spk::speckler({"E", pic, d / "lsb.dat", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, spk::banner());
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(readfile(d / "lsb.dat"), "precious");

    r = spk::speckler({"I", pic, d / "crypt.bin", d / "new.pcx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, spk::banner());
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(readfile(pic), f.bytes);
    EXPECT_EQ(entries(d.path), 3u);
  }
}

TEST(SpecklerSafeOutput, FailuresKeepTheOldOutputAndAFullPictureKeepsItsCopy) {
  TempDir d;
  const std::string pic = spk::example();
  writefile(d / "pic.pcx", pic);
  writefile(d / "new.pcx", "precious");
  // The example's literal bytes hold a byte and a half at two bits each.
  writefile(d / "crypt.bin", "\x9D\x5A\x11\x22");

  // Refused bit count, missing encrypted file: the old output stays.
  EXPECT_EQ(spk::speckler({"I", d / "pic.pcx", d / "crypt.bin", d / "new.pcx", "3x", "extra"}).status, 1);
  EXPECT_EQ(spk::speckler({"I", d / "pic.pcx", d / "crypt.bin", d / "new.pcx", "7"}).status, 1);
  EXPECT_EQ(spk::speckler({"I", d / "pic.pcx", d / "none.bin", d / "new.pcx"}).status, 1);
  EXPECT_EQ(readfile(d / "new.pcx"), "precious");

  // A picture too small for the encrypted file keeps what fitted (11).
  const ProgResult r = spk::speckler({"I", d / "pic.pcx", d / "crypt.bin", d / "new.pcx", "2"});
  EXPECT_EQ(r.status, 11);
  const std::string stego = readfile(d / "new.pcx");
  EXPECT_EQ(stego.size(), pic.size());
  EXPECT_EQ(stego.substr(0, 128), pic.substr(0, 128));
  EXPECT_EQ(entries(d.path), 3u);
}

}  // namespace
