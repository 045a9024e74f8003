// The encrypted file as stored: its header, its windows, how decryption
// treats files that are cut short, padded or foreign, what is kept when the
// noise runs out, and failures to read or write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "tests/tolvane_testutil.h"

namespace {

const std::string kCurrentText = "Encrypted by TOLVANE Rel 1.2     V2.1 940517\n\r";
const std::string kOldText = "Encrypted by Amber Gravel Tide.  V2.0 940322\n\r";
const std::string kBlankLine = "\r" + std::string(34, ' ') + "\n";

// Encrypts plain with the trace on and returns the trace's lines.
std::vector<TraceLine> encrypttraced(const TempDir& dir, const std::string& plain,
                                     std::vector<std::string> opts) {
  writefile(dir / "plain", plain);
  std::vector<std::string> args = {"e", "plain", "enc", "secret", "-t"};
  args.insert(args.end(), opts.begin(), opts.end());
  const ProgResult r = tolv(args, "", dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  return tracelines(r.out);
}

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

TEST(Format, HeaderFields) {
  struct Case {
    std::vector<std::string> opts;
    std::string text;
    int limit;
  } cases[] = {
      {{}, kCurrentText, 5},
      {{"-s17"}, kCurrentText, 17},
      {{"-o"}, kOldText, 5},
      {{"-o", "-s2"}, kOldText, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    TempDir dir;
    writefile(dir / "plain", "abc");
    std::vector<std::string> args = {"e", "plain", "enc", "secret"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    ASSERT_EQ(tolv(args, "", dir.path).status, 0);
    const std::string enc = readfile(dir / "enc");
    ASSERT_GT(enc.size(), 101u);
    EXPECT_EQ(enc.substr(0, 46), c.text);
    EXPECT_EQ(enc.substr(46, 4), std::string("\0\0\x1a\x04", 4));
    EXPECT_EQ(enc.substr(50, 50), std::string(50, '\0'));
    EXPECT_EQ(static_cast<unsigned char>(enc[100]), c.limit);
  }
}

// An empty input has no window at all, not even the length prefix.
TEST(Format, EmptyInputs) {
  struct Case {
    std::vector<std::string> opts;
    std::string file;
  } cases[] = {
      {{}, kCurrentText + std::string("\0\0\x1a\x04", 4) + std::string(50, '\0') + "\x05"},
      {{"-o", "-s3"}, kOldText + std::string("\0\0\x1a\x04", 4) + std::string(50, '\0') + "\x03"},
      {{"-n"}, ""},
      {{"-n", "-o"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts.empty() ? "current" : c.opts[0] + (c.opts.size() > 1 ? c.opts[1] : ""));
    TempDir dir;
    writefile(dir / "plain", "");
    std::vector<std::string> args = {"e", "plain", "enc", "secret"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    const ProgResult e = tolv(args, "", dir.path);
    EXPECT_EQ(e.status, 0);
    // A total of zero draws no meter at all.
    EXPECT_EQ(e.out.substr(e.out.find("Encrypting...\n")),
              "Encrypting...\n\n0 random bytes used to encrypt this file.\n\n0 bytes written to encrypted file.\n" +
                  kBlankLine);
    EXPECT_TRUE(readfile(dir / "enc") == c.file);

    std::vector<std::string> dargs = {"d", "enc", "back", "secret"};
    if (!c.opts.empty() && c.opts[0] == "-n") dargs.push_back("-n");
    const ProgResult d = tolv(dargs, "", dir.path);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "");
    EXPECT_TRUE(fileexists(dir / "back"));
    EXPECT_EQ(readfile(dir / "back"), "");
  }
}

// Whatever follows a complete file is ignored.
TEST(Format, TrailingBytesAreIgnored) {
  for (const bool headerless : {false, true}) {
    for (const size_t extra : {1, 5, 400}) {
      SCOPED_TRACE(std::to_string(headerless) + " " + std::to_string(extra));
      TempDir dir;
      const std::string plain = pseudobytes(50, 4);
      writefile(dir / "plain", plain);
      std::vector<std::string> args = {"e", "plain", "enc", "secret"};
      if (headerless) args.push_back("-n");
      ASSERT_EQ(tolv(args, "", dir.path).status, 0);
      writefile(dir / "enc", readfile(dir / "enc") + pseudobytes(extra, 8));
      args = {"d", "enc", "back", "secret"};
      if (headerless) args.push_back("-n");
      const ProgResult d = tolv(args, "", dir.path);
      EXPECT_EQ(d.status, 0);
      EXPECT_EQ(d.err, "");
      EXPECT_EQ(readfile(dir / "back"), plain);
    }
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
TEST(Format, TruncatedFiles) {
  TempDir dir;
  const std::string plain = pseudobytes(20, 6);
  const auto lines = encrypttraced(dir, plain, {});
  ASSERT_EQ(lines.size(), 24u);
  const std::string enc = readfile(dir / "enc");
  std::vector<size_t> end;  // offset just behind each window
  size_t at = 101;
  for (const auto& t : lines) end.push_back(at += t.window.size());
  ASSERT_EQ(end.back(), enc.size());

  struct Case {
    size_t cut;
    int status;
    size_t kept;
    std::string err;
  } cases[] = {
      {end[10], 5, 7, "Encrypted file ends early: 7 of 20 bytes recovered\n"},
      {end[10] - 1, 5, 6, "Encrypted file ends early: 6 of 20 bytes recovered\n"},
      {end[22] + 1, 5, 19, "Encrypted file ends early: 19 of 20 bytes recovered\n"},
      {end[3], 5, 0, "Encrypted file ends early: 0 of 20 bytes recovered\n"},
      {end[3] - 1, 5, 0, "Encrypted file ends inside its length prefix: 0 bytes recovered\n"},
      {102, 5, 0, "Encrypted file ends inside its length prefix: 0 bytes recovered\n"},
      // No body at all is the encryption of an empty file.
      {101, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    writefile(dir / "cut", enc.substr(0, c.cut));
    unlink((dir / "back").c_str());  // a partial result replaces no file
    const ProgResult d = tolv({"d", "cut", "back", "secret"}, "", dir.path);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.err, c.err);
    EXPECT_EQ(readfile(dir / "back"), plain.substr(0, c.kept));
  }
}

TEST(Format, TruncatedHeaderlessAndOldFiles) {
  TempDir dir;
  const std::string plain = pseudobytes(20, 6);
  auto lines = encrypttraced(dir, plain, {"-n"});
  ASSERT_EQ(lines.size(), 24u);
  std::string enc = readfile(dir / "enc");
  size_t fourth = 0;
  for (int i = 0; i < 4; ++i) fourth += lines[i].window.size();

  writefile(dir / "cut", enc.substr(0, fourth - 1));
  ProgResult d = tolv({"d", "cut", "back", "secret", "-n"}, "", dir.path);
  EXPECT_EQ(d.status, 5);
  EXPECT_EQ(d.err, "Encrypted file ends inside its length prefix: 0 bytes recovered\n");
  EXPECT_EQ(readfile(dir / "back"), "");

  writefile(dir / "cut", enc.substr(0, enc.size() - 1));
  unlink((dir / "back").c_str());  // a partial result replaces no file
  d = tolv({"d", "cut", "back", "secret", "-n"}, "", dir.path);
  EXPECT_EQ(d.status, 5);
  EXPECT_EQ(d.err, "Encrypted file ends early: 19 of 20 bytes recovered\n");
  EXPECT_EQ(readfile(dir / "back"), plain.substr(0, 19));

  // An old file has no declared length: every whole window is decoded and
  // the end is never an error.
  lines = encrypttraced(dir, plain, {"-o"});
  ASSERT_EQ(lines.size(), 20u);
  enc = readfile(dir / "enc");
  size_t seven = 101;
  for (int i = 0; i < 7; ++i) seven += lines[i].window.size();
  for (const size_t cut : {seven, seven + 1}) {
    writefile(dir / "cut", enc.substr(0, cut));
    d = tolv({"d", "cut", "back", "secret"}, "", dir.path);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(readfile(dir / "back"), plain.substr(0, 7));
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
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 4);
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

// Encrypted files larger than 4 GiB decrypt; the input is a real file
// padded with a sparse hole, so it costs no disk.
TEST(Format, DecryptsFilesLargerThanFourGiB) {
  TempDir dir;
  const std::string plain = pseudobytes(100, 13);
  for (const bool headerless : {false, true}) {
    SCOPED_TRACE(headerless);
    writefile(dir / "plain", plain);
    std::vector<std::string> args = {"e", "plain", "enc", "secret"};
    if (headerless) args.push_back("-n");
    ASSERT_EQ(tolv(args, "", dir.path).status, 0);
    ASSERT_EQ(truncate((dir / "enc").c_str(), (1LL << 32) + 123), 0);
    args = {"d", "enc", "back", "secret"};
    if (headerless) args.push_back("-n");
    const ProgResult d = tolv(args, "", dir.path);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(readfile(dir / "back"), plain);
  }
}

// A noise file is used from its first byte, each byte becoming one output
// byte with at most its data bits changed; when it runs out the run stops
// with every whole window kept.
TEST(Format, NoiseFileBytesBecomeTheOutput) {
  TempDir dir;
  const std::string noise = pseudobytes(3000, 21);
  writefile(dir / "noise", noise);
  const std::string plain = pseudobytes(100, 22);
  auto lines = encrypttraced(dir, plain, {"-n", "-rf:noise"});
  ASSERT_EQ(lines.size(), 104u);
  const std::string enc = readfile(dir / "enc");
  EXPECT_EQ(enc, tracebody(lines));
  onlydatabitschanged(noise, enc, lines);

  // With a header the windows follow it in the same way.
  lines = encrypttraced(dir, plain, {"-rf:noise"});
  const std::string withheader = readfile(dir / "enc");
  ASSERT_GT(withheader.size(), 101u);
  onlydatabitschanged(noise, withheader.substr(101), lines);
}

TEST(Format, NoiseRunningOutKeepsEveryWholeWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    size_t noisesize;
    size_t header;
  } cases[] = {
      {"noise file", {"-n", "-rf:noise"}, 1000, 0},
      {"noise file with header", {"-s31", "-rf:noise"}, 1000, 101},
      {"small file as a device", {"-n", "-rd:noise"}, 1000, 0},
      {"empty noise file", {"-n", "-rf:noise"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string noise = pseudobytes(c.noisesize, 31);
    writefile(dir / "noise", noise);
    writefile(dir / "plain", pseudobytes(1000, 32));
    std::vector<std::string> args = {"e", "plain", "enc", "secret", "-t"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    const ProgResult r = tolv(args, "", dir.path);
    EXPECT_EQ(r.status, 157);
    EXPECT_EQ(r.err, kNoiseEnd);
    const auto lines = tracelines(r.out);
    const std::string enc = readfile(dir / "enc");
    ASSERT_GE(enc.size(), c.header);
    const std::string body = enc.substr(c.header);
    EXPECT_EQ(body, tracebody(lines));
    onlydatabitschanged(noise, body, lines);
    // What is left over was too little for the next window.
    EXPECT_LT(noise.size() - body.size(), c.header ? 32u : 6u);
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
