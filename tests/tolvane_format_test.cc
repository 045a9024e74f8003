// The encrypted file as stored: its header, its windows, how decryption
// treats files that are cut short, padded or foreign, what is kept when the
// noise runs out, and failures to read or write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tolvane_testutil.h"

namespace {

const std::string kBlankLine = "\r" + std::string(34, ' ') + "\n";

// Checks that out is noise with only the traced channel bits changed.
void onlydatabitschanged(const std::string& noise, const std::string& out, const std::vector<TraceLine>& lines) {
  ASSERT_LE(out.size(), noise.size());
  size_t at = 0;
  for (const auto& t : lines) {
    for (size_t j = 0; j < t.window.size(); ++j) {
      int allowed = 0;
      for (int k = 0; k < 8; ++k) {
        if (t.chpos[k] == static_cast<int>(j)) allowed |= 1 << t.chbit[k];
      }
      const int changed = static_cast<unsigned char>(out[at + j]) ^ static_cast<unsigned char>(noise[at + j]);
      ASSERT_EQ(changed & ~allowed, 0) << "bits other than data bits changed at byte " << at + j;
    }
    at += t.window.size();
  }
  EXPECT_EQ(at, out.size());
}

// The header as built by hand; an empty input has no window at all, not
// even the length prefix.
TEST(Format, HeadersAndEmptyInputs) {
  struct Case {
    std::vector<std::string> both;
    std::vector<std::string> encrypt;
    size_t size;
    std::string header;
  } cases[] = {
      {{}, {}, 3, fileheader(false, 5)},
      {{}, {"-s17"}, 3, fileheader(false, 17)},
      {{}, {"-o"}, 3, fileheader(true, 5)},
      {{}, {"-o", "-s2"}, 3, fileheader(true, 2)},
      {{}, {}, 0, fileheader(false, 5)},
      {{}, {"-o", "-s3"}, 0, fileheader(true, 3)},
      {{"-n"}, {}, 0, ""},
      {{"-n"}, {"-o"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.encrypt) + testing::PrintToString(c.both) + std::to_string(c.size));
    TempDir dir;
    const TripRun r = roundtrip(dir, std::string("abc").substr(0, c.size), {"secret", c.both, c.encrypt});
    if (c.size == 0) {
      EXPECT_TRUE(r.file == c.header);
      // A total of zero draws no meter at all.
      EXPECT_EQ(r.enc.out.substr(r.enc.out.find("Encrypting...\n")),
                "Encrypting...\n\n0 random bytes used to encrypt this file.\n\n0 bytes written to encrypted file.\n" +
                    kBlankLine);
    } else {
      ASSERT_GT(r.file.size(), 101u);
      EXPECT_TRUE(r.file.substr(0, 101) == c.header);
    }
  }
}

// Whatever follows a complete file is ignored, up to sizes beyond 4 GiB (a
// sparse hole pads the file, so it costs no disk).
TEST(Format, WhatFollowsTheLastWindowIsIgnored) {
  const off_t kBeyond4GiB = (1LL << 32) + 123;
  struct Case {
    bool headerless;
    size_t append;  // pseudo-random bytes appended
    off_t size;     // or the size padded to
  } cases[] = {
      {false, 1, 0}, {false, 5, 0}, {false, 400, 0}, {false, 0, kBeyond4GiB},
      {true, 1, 0},  {true, 5, 0},  {true, 400, 0},  {true, 0, kBeyond4GiB},
  };
  const std::string plain = pseudobytes(100, 13);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.headerless) + " " + std::to_string(c.append) + " " + std::to_string(c.size));
    TempDir dir;
    Trip t{"secret"};
    if (c.headerless) t.both = {"-n"};
    roundtrip(dir, plain, t, [&c](const std::string& enc) {
      if (c.append != 0) writefile(enc, readfile(enc) + pseudobytes(c.append, 8));
      if (c.size != 0) {
        ASSERT_EQ(truncate(enc.c_str(), c.size), 0);
      }
    });
  }
}

// The length prefix is a 32-bit count, most significant byte first: a file
// written without header and without prefix (-n -o) is read by the
// header-less reader as if its first four bytes were that prefix.
TEST(Format, LengthPrefixIsBigEndian) {
  TempDir dir;
  writefile(dir / "plain", std::string("\0\0\0\x05", 4) + "hello world");
  ASSERT_EQ(tolv({"e", "plain", "enc", "secret", "-n", "-o"}, "", dir.path).status, 0);
  const ProgResult d = tolv({"d", "enc", "back", "secret", "-n"}, "", dir.path);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(readfile(dir / "back"), "hello");
}

// Decryption of a file cut short keeps what it decoded and says how much.
// The files are the hand-worked ones, whose windows end 5, 10, 13, 16, 19
// and 22 bytes into the body (5 and 10 without the length prefix); an old
// file has no declared length, so every whole window is decoded and the
// end is never an error.
TEST(Format, TruncatedFiles) {
  TempDir dir;
  writefile(dir / "enc", fileheader(false, 5) + handbody(kHandWindows));
  writefile(dir / "bare", handbody(kHandWindows));
  writefile(dir / "old", fileheader(true, 5) + handbody(kHandOldWindows));
  const std::string early = "Encrypted file ends early: ";
  const std::string inprefix = "Encrypted file ends inside its length prefix: 0 bytes recovered\n";
  struct Case {
    const char* file;
    size_t cut;
    int status;
    size_t kept;
    std::string err;
  } cases[] = {
      {"enc", 101 + 22, 0, 2, ""},
      {"enc", 101 + 19, 5, 1, early + "1 of 2 bytes recovered\n"},
      {"enc", 101 + 18, 5, 0, early + "0 of 2 bytes recovered\n"},
      {"enc", 101 + 20, 5, 1, early + "1 of 2 bytes recovered\n"},
      {"enc", 101 + 16, 5, 0, early + "0 of 2 bytes recovered\n"},
      {"enc", 101 + 15, 5, 0, inprefix},
      {"enc", 102, 5, 0, inprefix},
      // No body at all is the encryption of an empty file.
      {"enc", 101, 0, 0, ""},
      {"bare", 15, 5, 0, inprefix},
      {"bare", 21, 5, 1, early + "1 of 2 bytes recovered\n"},
      {"old", 101 + 5, 0, 1, ""},
      {"old", 101 + 6, 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.cut));
    writefile(dir / "cut", readfile(dir / c.file).substr(0, c.cut));
    unlink((dir / "back").c_str());  // a partial result replaces no file
    std::vector<std::string> args = {"d", "cut", "back", "secret"};
    if (std::string(c.file) == "bare") args.push_back("-n");
    const ProgResult d = tolv(args, "", dir.path);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.err, c.err);
    EXPECT_EQ(readfile(dir / "back"), std::string("Hi").substr(0, c.kept));
  }
}

// Files that are not encrypted files are refused with status 2; an
// existing output of that name keeps its contents and nothing else is left
// in the folder. A header is judged by bytes 0-46 and 100 alone.
TEST(Format, ForeignFilesAreRefused) {
  TempDir dir;
  const std::string plain = pseudobytes(30, 12);
  writefile(dir / "plain", plain);
  ASSERT_EQ(tolv({"e", "plain", "enc", "secret"}, "", dir.path).status, 0);
  const std::string good = readfile(dir / "enc");
  auto with = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  const std::string bad = "Bad max channel size value in file!\n";
  const std::string notours = "This is not a TOLVANE encrypted file.\n";
  struct Case {
    const char* name;
    std::string file;
    std::string err;  // standard error
    std::string out;  // the line on standard output
  } cases[] = {
      {"empty", "", bad, ""},
      {"shorter than the text", good.substr(0, 40), bad, ""},
      {"no byte 100", good.substr(0, 100), bad, ""},
      {"window size 1", with(100, 1), bad, ""},
      {"window size 32", with(100, 32), bad, ""},
      {"window size 128", with(100, static_cast<char>(0x80)), bad, ""},
      {"window size 255", with(100, static_cast<char>(0xFF)), bad, ""},
      {"other text", with(20, 't'), "", notours},
      {"no carriage return", with(45, ' '), "", notours},
      {"other text and bad size", with(100, 0).replace(0, 9, "Decrypted"), bad, ""},
      {"plain text", std::string(200, 'a'), bad, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writefile(dir / "in", c.file);
    const ProgResult d = tolv({"d", "in", "back", "secret"}, "", dir.path);
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.err, c.err);
    EXPECT_EQ(d.out.substr(d.out.find("Decrypting...\n")), "Decrypting...\n" + c.out + kBlankLine);
    EXPECT_FALSE(fileexists(dir / "back"));
    writefile(dir / "report.doc", "precious");
    EXPECT_EQ(tolv({"d", "in", "report.doc", "secret"}, "", dir.path).status, 2);
    EXPECT_EQ(readfile(dir / "report.doc"), "precious");
    EXPECT_EQ(entries(dir.path), 4u);
    remove((dir / "report.doc").c_str());
  }

  // Bytes 47 to 99 may hold anything.
  std::string any = good;
  for (size_t i = 47; i < 100; ++i) any[i] = static_cast<char>(0xA5);
  writefile(dir / "in", any);
  ProgResult d = tolv({"d", "in", "back", "secret"}, "", dir.path);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(readfile(dir / "back"), plain);

  // The old text is recognised and said so.
  ASSERT_EQ(tolv({"e", "plain", "enc", "secret", "-o"}, "", dir.path).status, 0);
  d = tolv({"d", "enc", "back", "secret"}, "", dir.path);
  EXPECT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("Decrypting...\nThis file was encrypted by an older version of TOLVANE (Rel 1.01)\n"),
            std::string::npos);
  EXPECT_EQ(readfile(dir / "back"), plain);
}

// A noise file is used from its first byte, each byte becoming one output
// byte with at most its data bits changed; when it runs out the run stops
// with every whole window kept. The trace says which bits carry data; the
// hand-worked files say what every byte must be without it.
TEST(Format, NoiseFileBytesBecomeTheOutput) {
  const std::string plain = pseudobytes(1000, 32);
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    std::string noise;
    std::string plain;
    int status;
    size_t header;
    std::string file;  // worked out by hand, when known
  } cases[] = {
      {"noise file", {"-n", "-rf:noise"}, pseudobytes(3000, 21), plain.substr(0, 100), 0, 0, ""},
      {"noise file with header", {"-rf:noise"}, pseudobytes(3000, 21), plain.substr(0, 100), 0, 101, ""},
      {"worked by hand", {"-rf:noise"}, handnoise(22), "Hi", 0, 101, fileheader(false, 5) + handbody(kHandWindows)},
      {"worked by hand, old", {"-o", "-rf:noise"}, handnoise(10), "Hi", 0, 101,
       fileheader(true, 5) + handbody(kHandOldWindows)},
      {"noise file runs out", {"-n", "-rf:noise"}, pseudobytes(1000, 31), plain, 157, 0, ""},
      {"noise file with header runs out", {"-s31", "-rf:noise"}, pseudobytes(1000, 31), plain, 157, 101, ""},
      {"small file as a device", {"-n", "-rd:noise"}, pseudobytes(1000, 31), plain, 157, 0, ""},
      {"empty noise file", {"-n", "-rf:noise"}, "", plain, 157, 0, ""},
      {"worked by hand, a byte short", {"-n", "-rf:noise"}, handnoise(21), "Hi", 157, 0, handbody(kHandWindows, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writefile(dir / "noise", c.noise);
    writefile(dir / "plain", c.plain);
    std::vector<std::string> args = {"e", "plain", "enc", "secret", "-t"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    const ProgResult r = tolv(args, "", dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.status == 0 ? "" : kNoiseEnd);
    const auto lines = tracelines(r.out);
    const std::string enc = readfile(dir / "enc");
    if (!c.file.empty()) {
      EXPECT_TRUE(enc == c.file) << "not the file worked out by hand";
    }
    ASSERT_GE(enc.size(), c.header);
    const std::string body = enc.substr(c.header);
    EXPECT_EQ(body, tracebody(lines));
    onlydatabitschanged(c.noise, body, lines);
    if (c.status == 0) {
      const bool old = c.opts[0] == "-o";
      EXPECT_EQ(lines.size(), c.plain.size() + (old ? 0 : 4));
    } else {
      // What is left over was too little for the next window.
      EXPECT_LT(c.noise.size() - body.size(), c.header ? 32u : 6u);
    }
  }

  // A device at its end stops in the same way.
  TempDir dir;
  writefile(dir / "plain", "abc");
  const ProgResult r = tolv({"e", "plain", "enc", "secret", "-rd:/dev/null"}, "", dir.path);
  EXPECT_EQ(r.status, 157);
  EXPECT_EQ(r.err, kNoiseEnd);
  EXPECT_EQ(readfile(dir / "enc").size(), 101u);
}

TEST(Format, WriteAndReadFailuresEndWithStatusThree) {
  TempDir dir;
  writefile(dir / "small", "abc");
  writefile(dir / "large", pseudobytes(300000, 41));
  ASSERT_EQ(tolv({"e", "small", "enc", "secret"}, "", dir.path).status, 0);
  ASSERT_EQ(tolv({"e", "large", "encl", "secret"}, "", dir.path).status, 0);
  const std::vector<std::string> runs[] = {
      {"e", "small", "/dev/full", "secret"},
      {"e", "large", "/dev/full", "secret", "-o"},
      {"d", "enc", "/dev/full", "secret"},
      {"d", "encl", "/dev/full", "secret"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const ProgResult r = tolv(args, "", dir.path);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error writing data: No space left on device\n");
    // No closing counts after a failed write.
    EXPECT_EQ(r.out.find("random bytes used"), std::string::npos);
  }

  // A file that holds less than its measured size (as some system files
  // do) fails the read.
  const char* sys = "/sys/kernel/mm/transparent_hugepage/enabled";
  const std::string content = readfile(sys);
  struct stat st;
  if (stat(sys, &st) != 0 || content.empty() || static_cast<size_t>(st.st_size) <= content.size()) {
    GTEST_SKIP() << "no file with a short read on this system";
  }
  for (const auto& args : {std::vector<std::string>{"e", sys, "out", "secret"},
                           std::vector<std::string>{"d", sys, "out", "secret", "-n", "-s2"}}) {
    SCOPED_TRACE(args[0]);
    const ProgResult r = tolv(args, "", dir.path);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind("Error reading from input file: ", 0), 0u) << r.err;
  }
}

}  // namespace
