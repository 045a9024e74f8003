// The command line as a user meets it: every refusal with its exact texts
// and status, the forms of commands and options that are accepted, and the
// run's closing and opening of files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tolvane_testutil.h"

namespace {

const std::string kInternal = "Using internal Random Number Generator\n";
const std::string kWindow5 = "Using 5 byte max window size\n";
const std::string kUsage = kUsageHead + kUsageTail;
const std::string kInText = "abc";
const std::string kNoise = pseudobytes(4096, 7);

// A scratch folder with an input, a noise file, a folder and two links to
// the input.
struct Scene {
  TempDir dir;
  Scene() {
    writefile(dir / "in", kInText);
    writefile(dir / "noise", kNoise);
    writefile(dir / "noise2", kNoise);
    mkdir((dir / "sub").c_str(), 0755);
    EXPECT_EQ(symlink("in", (dir / "link").c_str()), 0);
    EXPECT_EQ(link((dir / "in").c_str(), (dir / "hard").c_str()), 0);
  }
};

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::string input;   // standard input
  std::string out;     // standard output after the banner
  std::string err;     // standard error
  bool outcreated;     // "out" exists afterwards
};

const std::string kLong151(151, 'p');

const Refusal kRefusals[] = {
    {"no arguments", {}, "", kUsage, "", false},
    {"one argument", {"e"}, "", "Wrong number of parameters\n" + kUsage, "", false},
    {"three arguments", {"e", "in", "out"}, "", "Wrong number of parameters\n" + kUsage, "", false},
    {"question mark skips the password check", {"?", "in", "out", "abc"}, "", kUsage, "", false},
    {"help with a prefix", {"/h", "in", "out", "x"}, "", kUsage, "", false},
    {"help spelled out", {"-Help", "in", "out", "secret"}, "", kUsage, "", false},
    {"unknown command", {"x", "in", "out", "secret"}, "", kUsage, "Unrecognized command x in parameter x\n", false},
    {"unknown command after a dash", {"-x", "in", "out", "secret"}, "", kUsage,
     "Unrecognized command - in parameter -x\n", false},
    {"unknown command after a slash", {"/quit", "in", "out", "secret"}, "", kUsage,
     "Unrecognized command / in parameter /quit\n", false},
    {"four-character password", {"e", "in", "out", "abcd"}, "", kUsage,
     "Password must be at least 5 characters long!\n", false},
    {"empty password", {"d", "in", "out", ""}, "", kUsage, "Password must be at least 5 characters long!\n", false},
    {"151-character password", {"e", "in", "out", kLong151}, "", kUsage,
     "Password must be less than 150 characters long!\n", false},
    {"-s1", {"e", "in", "out", "secret", "-s1"}, "", "", "Bad max size value. Must be between 2 and 31\n", false},
    {"-s32", {"e", "in", "out", "secret", "-s32"}, "", "", "Bad max size value. Must be between 2 and 31\n", false},
    {"-s without a number", {"e", "in", "out", "secret", "-s"}, "", "",
     "Bad max size value. Must be between 2 and 31\n", false},
    {"-s with letters", {"e", "in", "out", "secret", "-s:x"}, "", "",
     "Bad max size value. Must be between 2 and 31\n", false},
    {"unknown option", {"e", "in", "out", "secret", "-q"}, "", "", "Unrecognized option Q in param -q\n", false},
    {"unknown option after a slash", {"d", "in", "out", "secret", "/zap"}, "", "",
     "Unrecognized option Z in param /zap\n", false},
    {"first refusal wins", {"e", "in", "out", "secret", "-q", "-s1"}, "", "", "Unrecognized option Q in param -q\n",
     false},
    {"unknown option after a valid noise file", {"e", "in", "out", "secret", "-rf:noise", "-k"}, "",
     "RANDOM FILE [noise] IS 4096 BYTES\n", "Unrecognized option K in param -k\n", false},
    {"-r alone", {"e", "in", "out", "secret", "-r"}, "", "", "Unrecognized option R in param -r\n", false},
    {"-r of another kind", {"e", "in", "out", "secret", "-rx:noise"}, "", "",
     "Unrecognized option R in param -rx:noise\n", false},
    {"-rf without a colon", {"e", "in", "out", "secret", "-rfnoise"}, "", "",
     "Unrecognized option R in param -rfnoise\n", false},
    {"missing noise file", {"e", "in", "out", "secret", "-rf:nofile"}, "", "",
     "Can't open random data input file/device: No such file or directory\n", false},
    {"missing noise device", {"d", "in", "out", "secret", "-RD:nodev"}, "", "",
     "Can't open random data input file/device: No such file or directory\n", false},
    {"noise file is a folder", {"e", "in", "out", "secret", "-rf:sub"}, "", "",
     "Can't open random data input file/device: Is a directory\n", false},
    {"missing input", {"e", "nofile", "out", "secret"}, "", kInternal + kWindow5,
     "Can't open input file: No such file or directory\n", false},
    {"input is a folder", {"d", "sub", "out", "secret"}, "", kInternal + kWindow5,
     "Can't open input file: Is a directory\n", false},
    {"output in a missing folder", {"e", "in", "nodir/out", "secret"}, "", kInternal + kWindow5,
     "Can't create output file: No such file or directory\n", false},
    {"output is a folder", {"e", "in", "sub", "secret"}, "", kInternal + kWindow5,
     "Can't create output file: Is a directory\n", false},
    {"output is the input", {"e", "in", "in", "secret"}, "", kInternal + kWindow5,
     "Output file in is the input file or the noise file; refusing to overwrite it\n", false},
    {"output is the input by another path", {"d", "in", "sub/../in", "secret"}, "", kInternal + kWindow5,
     "Output file sub/../in is the input file or the noise file; refusing to overwrite it\n", false},
    {"output is a symbolic link to the input", {"e", "in", "link", "secret"}, "", kInternal + kWindow5,
     "Output file link is the input file or the noise file; refusing to overwrite it\n", false},
    {"output is a hard link to the input", {"e", "hard", "in", "secret"}, "", kInternal + kWindow5,
     "Output file in is the input file or the noise file; refusing to overwrite it\n", false},
    {"output is the noise file", {"e", "in", "noise", "secret", "-rf:noise"}, "",
     "RANDOM FILE [noise] IS 4096 BYTES\n" + kWindow5,
     "Output file noise is the input file or the noise file; refusing to overwrite it\n", false},
    {"output is a replaced noise file", {"e", "in", "noise", "secret", "-rf:noise", "-rd:noise2"}, "",
     "RANDOM FILE [noise] IS 4096 BYTES\nRANDOM DEVICE DRIVER [noise2]\n" + kWindow5,
     "Output file noise is the input file or the noise file; refusing to overwrite it\n", false},
    {"output is the noise file when decrypting", {"d", "in", "./noise", "secret", "-rf:noise"}, "",
     "RANDOM FILE [noise] IS 4096 BYTES\n" + kWindow5,
     "Output file ./noise is the input file or the noise file; refusing to overwrite it\n", false},
    {"-a with -b", {"e", "in", "out", "secret", "-a", "-b"}, "", "",
     "-b cannot be used with -a: the sealed data is random, the noise keeps its balance\n", false},
    {"-b with -a when decrypting", {"d", "in", "out", "secret", "/B", "/a"}, "", "",
     "-b cannot be used with -a: the sealed data is random, the noise keeps its balance\n", false},
    {"-a with -o", {"e", "in", "out", "secret", "-o", "-A"}, "", "",
     "-o cannot be used with -a: the old version has no length prefix\n", false},
    {"prompt meets the end of input", {"e", "in", "out", "*"}, "", kInternal + kWindow5 + "PASSWORD:>\n",
     "No password was entered at the prompt\n", false},
    {"prompt reads an empty line", {"e", "in", "out", "*"}, "\nsecret\n", kInternal + kWindow5 + "PASSWORD:>\n",
     "No password was entered at the prompt\n", false},
    {"prompt reads a zero byte", {"d", "in", "out", "*"}, std::string("\0secret\n", 8),
     kInternal + kWindow5 + "PASSWORD:>\n", "No password was entered at the prompt\n", false},
};

class RefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, PrintsItsTextsAndEndsWithStatusOne) {
  const Refusal& c = GetParam();
  Scene s;
  const ProgResult r = tolv(c.args, c.input, s.dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, bannertext() + c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(fileexists(s.dir / "out"), c.outcreated);
  if (c.outcreated) {
    EXPECT_EQ(readfile(s.dir / "out"), "");
  }
  // Nothing the run was given to read is ever touched.
  EXPECT_EQ(readfile(s.dir / "in"), kInText);
  EXPECT_EQ(readfile(s.dir / "noise"), kNoise);
  EXPECT_EQ(readfile(s.dir / "noise2"), kNoise);
}

std::string casename(const testing::TestParamInfo<Refusal>& info) {
  std::string n;
  for (const char* p = info.param.name; *p != '\0'; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Cli, RefusalTest, testing::ValuesIn(kRefusals), casename);

// Forms of the command, of -s and of the password that are accepted, and
// what they set.
struct Accepted {
  std::vector<std::string> args;  // the whole command line
  std::string input;
  std::string lines;  // stdout between the banner and the pass
  int limit;          // header byte 100 of the output
};

TEST(Cli, AcceptedFormsSetCommandWindowSizeAndPassword) {
  const std::string pw150(150, 'w');
  const Accepted cases[] = {
      {{"encrypt", "in", "out", "secret"}, "", kInternal + kWindow5 + "Encrypting...\n", 5},
      {{"/E", "in", "out", "secret", "-s2"}, "", kInternal + "Using 2 byte max window size\nEncrypting...\n", 2},
      {{"-e", "in", "out", "secret", "-s:31"}, "", kInternal + "Using 31 byte max window size\nEncrypting...\n", 31},
      {{"e", "in", "out", "secret", "-s=7"}, "", kInternal + "Using 7 byte max window size\nEncrypting...\n", 7},
      {{"e", "in", "out", "secret", "/S9"}, "", kInternal + "Using 9 byte max window size\nEncrypting...\n", 9},
      {{"e", "in", "out", "secret", "s9"}, "", kInternal + "Using 9 byte max window size\nEncrypting...\n", 9},
      {{"e", "in", "out", "secret", "-s12x", "-s3", "-T"}, "",
       kInternal + "Using 3 byte max window size\nEncrypting...\n", 3},
      {{"e", "in", "out", pw150}, "", kInternal + kWindow5 + "Encrypting...\n", 5},
      {{"E", "in", "out", "*"}, "typed\n", kInternal + kWindow5 + "PASSWORD:>\nEncrypting...\n", 5},
      {{"e", "in", "out", "secret", "-rf:noise", "-rf:noise2"}, "",
       "RANDOM FILE [noise] IS 4096 BYTES\nRANDOM FILE [noise2] IS 4096 BYTES\n" + kWindow5 + "Encrypting...\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[3] + (c.args.size() > 4 ? " " + c.args[4] : ""));
    Scene s;
    const ProgResult r = tolv(c.args, c.input, s.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, bannertext().size() + c.lines.size()), bannertext() + c.lines);
    const std::string enc = readfile(s.dir / "out");
    ASSERT_GT(enc.size(), 100u);
    EXPECT_EQ(static_cast<unsigned char>(enc[100]), c.limit);
    // Every run that got as far as a pass blanks the meter's line last.
    EXPECT_EQ(r.out.substr(r.out.size() - 36), "\r" + std::string(34, ' ') + "\n");
  }
}

// Decryption prints the notices of the options it ignores, reports a noise
// file it never draws from, shows the command line's window size, and
// still decrypts with the size stored in the file.
TEST(Cli, DecryptionNoticesAndIgnoredOptions) {
  Scene s;
  const std::string plain = pseudobytes(40, 3);
  writefile(s.dir / "plain", plain);
  ASSERT_EQ(tolv({"e", "plain", "enc", "secret", "-s11"}, "", s.dir.path).status, 0);

  const ProgResult r = tolv({"d", "enc", "out", "secret", "-v", "-b", "-rf:noise", "-o", "-s3"}, "", s.dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string expected = bannertext() + "RANDOM FILE [noise] IS 4096 BYTES\n" +
                               "\nThe View statistics option can only be used durring encryption.\n"
                               "It will be ignored.\n\n"
                               "\nThe BitFix option can only be used durring encryption.\n"
                               "It will be ignored.\n\n"
                               "Using 3 byte max window size\n"
                               "Decrypting...\n";
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_EQ(readfile(s.dir / "out"), plain);
  // Nothing is drawn from the noise, so no count is printed.
  EXPECT_EQ(r.out.find("random bytes used"), std::string::npos);
}

// The length prefix holds 32 bits. A larger input is refused before the
// output exists; without a prefix (-o) the limit does not apply. The input
// is a sparse file, so it costs no disk.
TEST(Cli, InputTooLargeForTheLengthPrefix) {
  Scene s;
  ASSERT_EQ(truncate((s.dir / "in").c_str(), 4294967296LL), 0);
  writefile(s.dir / "small", pseudobytes(40, 9));

  ProgResult r = tolv({"e", "in", "out", "secret"}, "", s.dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, bannertext() + kInternal + kWindow5);
  EXPECT_EQ(r.err, "Input file is too large: 4294967296 bytes, at most 4294967295 bytes can be encrypted\n");
  EXPECT_FALSE(fileexists(s.dir / "out"));

  // The same without a header; an existing output keeps its contents.
  writefile(s.dir / "out", "kept");
  r = tolv({"e", "in", "out", "secret", "-n"}, "", s.dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Input file is too large: 4294967296 bytes, at most 4294967295 bytes can be encrypted\n");
  EXPECT_EQ(readfile(s.dir / "out"), "kept");

  // With -o it starts encrypting; a small noise file ends it at once (its
  // partial result replaces no file, so the name is freed first).
  ASSERT_EQ(unlink((s.dir / "out").c_str()), 0);
  r = tolv({"e", "in", "out", "secret", "-o", "-n", "-rf:small"}, "", s.dir.path);
  EXPECT_EQ(r.status, 157);
  EXPECT_EQ(r.err, kNoiseEnd);
  EXPECT_LE(readfile(s.dir / "out").size(), 40u);

  // One byte less is accepted (and stopped by the noise the same way).
  ASSERT_EQ(truncate((s.dir / "in").c_str(), 4294967295LL), 0);
  ASSERT_EQ(unlink((s.dir / "out").c_str()), 0);
  r = tolv({"e", "in", "out", "secret", "-n", "-rf:small"}, "", s.dir.path);
  EXPECT_EQ(r.status, 157);
  EXPECT_EQ(r.err, kNoiseEnd);
}

// With its standard streams closed the files the run opens take their
// numbers; what the program prints must still never land in its output.
TEST(Cli, ClosedStandardStreamsDoNotMixIntoTheOutput) {
  TempDir dir;
  const std::string plain = pseudobytes(300000, 14);
  writefile(dir / "plain", plain);
  ASSERT_EQ(runwithoutstdio(tolvanepath(), {"e", "plain", "enc", "secret"}, dir.path), 0);
  EXPECT_EQ(readfile(dir / "enc").find("DO NOT EXPORT"), std::string::npos);
  ASSERT_EQ(runwithoutstdio(tolvanepath(), {"d", "enc", "back", "secret"}, dir.path), 0);
  EXPECT_EQ(readfile(dir / "back").find("DO NOT EXPORT"), std::string::npos);
  EXPECT_TRUE(readfile(dir / "back") == plain);
  EXPECT_EQ(readfile(dir / "plain"), plain);
}

// The help and the version of today's command lines: no banner, no pause,
// status 0.
TEST(Cli, HelpAndVersion) {
  const ProgResult help = runprog(tolvanepath(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, readfile(std::string(TEST_DATA_DIR) + "/golden/tolvane_help.txt"));
  const ProgResult version = runprog(tolvanepath(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(holdsmatch(version.out, "^tolvane [0-9]+\\.[0-9]+\\.[0-9]+\nlibsodium [0-9.]+\n$"))
      << version.out;
}

}  // namespace
