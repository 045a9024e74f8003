// The command line: banner, usage text, command letters, argument counts,
// open failures, same-file refusals and the bit-count selection.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/harness.h"
#include "tests/speckler_util.h"

namespace {

using spk::banner;
using spk::bitinfo;
using spk::doneline;
using spk::usage;

// One case for the usage test: the arguments given, and the line expected between the banner and
// the usage text, which is empty for help words and wrong argument counts.
struct UsageCase {
  std::vector<std::string> args;
  std::string before;  // printed between the banner and the usage text
};

TEST(SpecklerCommandLine, UsageTextForHelpWrongCountsAndUnknownCommands) {
  const std::vector<UsageCase> cases = {
      {{}, ""},
      {{"?"}, ""},
      {{"P"}, ""},
      {{"?", "x"}, ""},
      {{"-h", "x"}, ""},
      {{"/H", "x", "y", "z"}, ""},
      {{"P", "a", "b"}, ""},
      {{"E", "a"}, ""},
      {{"e", "a", "b", "1", "extra"}, ""},
      {{"I", "a", "b"}, ""},
      {{"-i", "a", "b", "c", "1", "extra"}, ""},
      {{"Z", "x"}, "Unknown command Z\n"},
      {{"-z", "x"}, "Unknown command -z\n"},
      {{"/", "x"}, "Unknown command /\n"},
      {{"xtract", "a", "b"}, "Unknown command xtract\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets make empty or spaced arguments visible in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    const ProgResult r = spk::speckler(c.args);
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, banner() + c.before + usage()) << shown;
    EXPECT_EQ(r.err, "") << shown;
  }
}

// "Print", "-p", "/P" and "pcx" must all act as P, so case, a leading "-" or "/" and the rest of
// the word are ignored. Injecting an empty encrypted file must give back the example picture byte
// for byte.
TEST(SpecklerCommandLine, OnlyTheFirstLetterOfTheCommandWordCounts) {
  TempDir d;
  writefile(d / "pic.pcx", spk::example());
  writefile(d / "crypt.bin", "");
  for (const std::string word : {"Print", "-p", "/P", "pcx"}) {
    const ProgResult r = spk::speckler({word, d / "pic.pcx"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_NE(r.out.find("PCX File Info:\n"), std::string::npos) << word;
    // Checks that the run reached its closing line by comparing the tail of the output.
    EXPECT_EQ(r.out.substr(r.out.size() - doneline().size()), doneline()) << word;
  }
  const ProgResult e = spk::speckler({"Extract", d / "pic.pcx", d / "lsb.dat", "2"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(readfile(d / "lsb.dat"), "\x6C");
  const ProgResult i = spk::speckler({"info", d / "pic.pcx", d / "crypt.bin", d / "new.pcx"});
  EXPECT_EQ(i.status, 0);
  EXPECT_EQ(readfile(d / "new.pcx"), spk::example());
}

// One open-failure case, with its expected standard error and a file whose absence shows which
// opens never happened.
struct OpenCase {
  std::string name;
  std::vector<std::string> args;  // "@" stands for the scratch folder
  std::string err;                // expected standard error
  std::string notcreated;         // a file that must not exist afterwards
};

// Each failure prints the system's error text, exits 1 and shows only the banner on standard
// output. Inputs are opened before outputs: a missing picture or encrypted file stops the run
// before lsb.dat or new.pcx is created.
TEST(SpecklerCommandLine, FilesThatCannotBeOpenedEndTheRunInOpenOrder) {
  TempDir d;
  writefile(d / "pic.pcx", spk::example());
  writefile(d / "crypt.bin", "\x9D");
  const std::vector<OpenCase> cases = {
      {"missing picture", {"P", "@/none.pcx"}, "Couldn't open PCX file: No such file or directory\n", ""},
      {"folder as picture", {"P", "@"}, "Couldn't open PCX file: Is a directory\n", ""},
      {"missing picture before output",
       {"E", "@/none.pcx", "@/lsb.dat"},
       "Couldn't open PCX file: No such file or directory\n",
       "lsb.dat"},
      {"LSB file in missing folder",
       {"E", "@/pic.pcx", "@/no/lsb.dat"},
       "Couldn't create LSB data file: No such file or directory\n",
       ""},
      {"missing encrypted file before new picture",
       {"I", "@/pic.pcx", "@/none.bin", "@/new.pcx"},
       "Couldn't open Encrypted File: No such file or directory\n",
       "new.pcx"},
      {"new picture in missing folder",
       {"I", "@/pic.pcx", "@/crypt.bin", "@/no/new.pcx"},
       "Couldn't create new PCX file: No such file or directory\n",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (std::string a : c.args) {
      // A leading "@" is replaced by the scratch folder's path, so "@" alone names the folder
      // itself.
      if (a[0] == '@') a = d.path + a.substr(1);
      args.push_back(a);
    }
    const ProgResult r = spk::speckler(args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, banner()) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (!c.notcreated.empty()) {
      EXPECT_FALSE(fileexists(d / c.notcreated)) << c.name;
    }
  }
}

// An output is refused when it reaches an input file by the same path, by a symbolic link or by a
// hard link. The symbolic link is tried both as the output and as the picture input. The message
// names the output as given.
TEST(SpecklerCommandLine, OutputThatIsAnInputIsRefusedBeforeAnythingIsTouched) {
  TempDir d;
  const std::string pic = spk::example();
  writefile(d / "pic.pcx", pic);
  writefile(d / "crypt.bin", "\x9D\x5A");
  ASSERT_EQ(symlink((d / "pic.pcx").c_str(), (d / "piclink.pcx").c_str()), 0);
  ASSERT_EQ(link((d / "crypt.bin").c_str(), (d / "crypthard.bin").c_str()), 0);
  const std::string lsbmsg = " is the PCX file; refusing to overwrite it\n";
  const std::string newmsg = " is the PCX file or the encrypted file; refusing to overwrite it\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"E", d / "pic.pcx", d / "pic.pcx"}, "LSB data file " + (d / "pic.pcx") + lsbmsg},
      {{"E", d / "pic.pcx", d / "piclink.pcx", "2"}, "LSB data file " + (d / "piclink.pcx") + lsbmsg},
      {{"I", d / "pic.pcx", d / "crypt.bin", d / "pic.pcx"}, "New PCX file " + (d / "pic.pcx") + newmsg},
      {{"I", d / "piclink.pcx", d / "crypt.bin", d / "pic.pcx", "2"}, "New PCX file " + (d / "pic.pcx") + newmsg},
      {{"I", d / "pic.pcx", d / "crypt.bin", d / "crypthard.bin"}, "New PCX file " + (d / "crypthard.bin") + newmsg},
  };
  // After each refusal, both inputs must still hold their original bytes.
  for (const auto& [args, err] : cases) {
    const ProgResult r = spk::speckler(args);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.out, banner()) << err;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(readfile(d / "pic.pcx"), pic);
    EXPECT_EQ(readfile(d / "crypt.bin"), "\x9D\x5A");
  }
}

// Started with standard input and output closed, the files the run opens
// would take those numbers; the report must still never land in them.
TEST(SpecklerCommandLine, ClosedStandardStreamsDoNotMixIntoTheOutputs) {
  // lsb.ref comes from a normal run as the reference. The closed-stdio runs use relative names
  // inside the scratch folder, so the files they open can take descriptors 0 and 1.
  TempDir d;
  const std::string pic = readfile(std::string(TEST_DATA_DIR) + "/pcx/im256.pcx");
  ASSERT_FALSE(pic.empty());
  writefile(d / "pic.pcx", pic);
  ASSERT_EQ(spk::speckler({"E", d / "pic.pcx", d / "lsb.ref", "2"}).status, 0);
  ASSERT_EQ(runwithoutstdio(specklerpath(), {"E", "pic.pcx", "lsb.dat", "2"}, d.path), 0);
  EXPECT_EQ(readfile(d / "lsb.dat"), readfile(d / "lsb.ref"));
  writefile(d / "crypt.bin", "\x12\x34\x56");
  ASSERT_EQ(runwithoutstdio(specklerpath(), {"I", "pic.pcx", "crypt.bin", "stego.pcx", "2"}, d.path), 0);
  const std::string stego = readfile(d / "stego.pcx");
  // The injected picture keeps its size and its first 128 bytes, and holds none of the report text
  // that a misdirected stdout would have written into it.
  ASSERT_EQ(stego.size(), pic.size());
  EXPECT_EQ(stego.find("PCX File Info"), std::string::npos);
  EXPECT_EQ(stego.substr(0, 128), pic.substr(0, 128));
}

// The report of the nine-byte example picture, as the selection sees it.
std::string examplereport() {
  // File Size is 137, and the report shows no RLE saving and a palette type of 0.
  return "PCX File Info:\n"
         "Manufacturer:         a          Version:       5    Encoding:    1\n"
         "Bits/Pixel/Plane:     8          Color Planes:  1    Colors:      256\n"
         "Window:               (0,0)-(7,0)                    (0,0) DPI\n"
         "Image Size:           (8,1)                     Size:(0,0) pels\n"
         "Bytes/line/plane:     8          Bytes/Line:    8\n"
         "Bytes to hold image:  8          File Size      137 bytes\n"
         "RLE saved:            none       PCX Pallette:  0 type\n"
         "\n";
}

TEST(SpecklerLsbSelection, RefusedCountsStopAfterTheReportAndLeaveNoOutput) {
  TempDir d;
  writefile(d / "pic.pcx", spk::example());
  spk::Header mono;
  mono.bpp = 1;
  mono.planes = 4;
  writefile(d / "mono.pcx", spk::header(mono) + spk::bytes({1, 2, 3}));
  const std::string toomany =
      "Sorry, but I cannot support more than four least significant\n"
      "bits as the PCX format uses the upper two bits as part of its\n"
      "RLE data compression method.   Selecting more than four lsb's\n"
      "has been found to radically alter the picture and would give\n"
      "away the fact that it containes steganographical data.\n"
      "\n";
  const std::string toodeep =
      "I'm sorry, but the header for this picture has less bits/pixel\n"
      "than the number of bits you've requested to extract/inject, even\n"
      "though the number of color planes may be higher.  Please use a\n"
      "smaller lsb value.\n";

  ProgResult r = spk::speckler({"E", d / "pic.pcx", d / "lsb.dat", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner() + examplereport() + toomany);
  EXPECT_FALSE(fileexists(d / "lsb.dat"));

  // An existing output keeps its contents.
  writefile(d / "crypt.bin", "\x9D");
  writefile(d / "new.pcx", "precious");
  r = spk::speckler({"I", d / "pic.pcx", d / "crypt.bin", d / "new.pcx", "9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner() + examplereport() + toomany);
  EXPECT_EQ(readfile(d / "new.pcx"), "precious");

  // Planes do not raise the limit, and too many bits is checked first.
  r = spk::speckler({"E", d / "mono.pcx", d / "lsb.dat", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("PCX Pallette:  16 color [EGA]\n\n" + toodeep)) << r.out;
  r = spk::speckler({"E", d / "mono.pcx", d / "lsb.dat", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\n\n" + toomany)) << r.out;
  EXPECT_EQ(r.err, "");
}

// A missing count means 1. Counts wrap at 65536: 65537 acts as 1 and 65540 as 4. Leading spaces, a
// plus sign and trailing junk are accepted, so "  +2x" is 2. The values 0, -3 and "abc" print the
// invalid text and echo the value, with "abc" read as 0. They still exit 0 and extract the same as
// a count of 1.
TEST(SpecklerLsbSelection, CountTextsAndTheBitInfoLine) {
  TempDir d;
  writefile(d / "pic.pcx", spk::example());
  const std::string invalid =
      "You've chosen an invalid least_significant_bit value\n"
      "Valid values are 1-8, however they depend on the image\n"
      "processed.\n";
  struct Case {
    std::string count;
    std::string lines;
    std::string lsb;  // expected LSB data file of the example picture
  };
  // For counts 1 to 4, bitinfo gets the count, 2^count−1 and 2^(count−1), e.g. 3, 7, 4. The
  // expected files of the eight-pixel example hold one byte fewer than the count: 1 bit gives
  // none, 4 bits give three.
  const std::vector<Case> cases = {
      {"", bitinfo(1, 1, 1), ""},
      {"1", bitinfo(1, 1, 1), ""},
      {"2", bitinfo(2, 3, 2), "\x6C"},
      {"3", bitinfo(3, 7, 4), "\xA9\x8C"},
      {"4", bitinfo(4, 15, 8), "\x52\x30\xE1"},
      {"65537", bitinfo(1, 1, 1), ""},
      {"65540", bitinfo(4, 15, 8), "\x52\x30\xE1"},
      {"  +2x", bitinfo(2, 3, 2), "\x6C"},
      {"0", invalid + bitinfo(0, 1, 1), ""},
      {"-3", invalid + bitinfo(-3, 1, 1), ""},
      {"abc", invalid + bitinfo(0, 1, 1), ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"E", d / "pic.pcx", d / "lsb.dat"};
    if (!c.count.empty()) args.push_back(c.count);
    const ProgResult r = spk::speckler(args);
    EXPECT_EQ(r.status, 0) << c.count;
    EXPECT_EQ(r.out, banner() + examplereport() + c.lines + spk::extracthead() + spk::extractclear() + doneline())
        << c.count;
    EXPECT_EQ(readfile(d / "lsb.dat"), c.lsb) << c.count;
  }
}

// On a terminal, the help text stops at a [MORE] prompt and the program keeps waiting (still
// running after 300 ms). "q" moves on to the next prompt instead of quitting, a space lets the run
// end with status 1, and the whole screen must equal the banner followed by the usage text.
TEST(SpecklerCommandLine, UsagePausesWaitForAKeyOnTheTerminal) {
  PtySession s;
  ASSERT_TRUE(ptystart(s, specklerpath(), {"?"}));
  ASSERT_TRUE(ptyexpect(s, "[MORE]\r"));
  EXPECT_TRUE(ptyrunning(s, 300));
  // Recording how much has been seen makes the second wait look only past the first prompt, so
  // that prompt cannot match again.
  const size_t first = s.seen.size();
  ptysend(s, "q");
  ASSERT_TRUE(ptyexpect(s, "[MORE]\r", 5000, first));
  EXPECT_TRUE(ptyrunning(s, 300));
  ptysend(s, " ");
  EXPECT_EQ(ptyfinish(s), 1);
  EXPECT_EQ(s.seen, banner() + usage());
}

}  // namespace
