// Sealed mode in process, with a cheap key derivation so that many files
// can be tried: every bit flip of a file, and streams that are not whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "seal/stream.h"
#include "tests/sealed_testutil.h"

namespace {

// No change to a sealed file gives other data: each single flipped bit,
// anywhere in the file, either fails to verify or leaves what is decrypted
// exactly the same (a noise bit that steers nothing, the header's padding).
// Most are caught.
TEST(SealedInProcess, EveryFlippedBitFailsOrChangesNothing) {
  TempDir dir;
  const std::string plain = pseudobytes(20, 51);
  writefile(dir / "plain", plain);
  for (const Setting& s : {Setting{false, 5, ""}, Setting{true, 2, ""}}) {
    SCOPED_TRACE(s.limit);
    size_t failed = 0, flips = 0;
    {
      Quiet quiet;
      ASSERT_EQ(sealpass('E', dir / "plain", dir / "enc", "flip test", s), 0);
      const std::string enc = readfile(dir / "enc");
      for (size_t at = 0; at < enc.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
          std::string bad = enc;
          bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
          writefile(dir / "bad", bad);
          const int st = sealpass('D', dir / "bad", dir / "out", "flip test", s);
          ++flips;
          if (st == EXIT_SEALFAIL) {
            ++failed;
            continue;
          }
          ASSERT_EQ(st, 0) << at << ":" << bit;
          ASSERT_TRUE(readfile(dir / "out") == plain) << at << ":" << bit;
        }
      }
    }
    EXPECT_GT(failed, flips / 2);

    // Bytes after the last window are ignored, as without -a: the rest of
    // a picture's low bits follows the file in the picture pipeline.
    writefile(dir / "bad", readfile(dir / "enc") + pseudobytes(500, 3));
    {
      Quiet quiet;
      EXPECT_EQ(sealpass('D', dir / "bad", dir / "out", "flip test", s), 0);
    }
    EXPECT_TRUE(readfile(dir / "out") == plain);
  }
}

}  // namespace

namespace {

// What the library refuses reaches the caller, and a refused subkey leaves
// no key material behind.
TEST(SealLibrary, RefusalsReachTheCaller) {
  const uint8_t master[SEAL_KEY_BYTES] = {1, 2, 3};
  for (size_t len : {15, 16, 64, 65}) {
    uint8_t out[80];
    memset(out, 0xAA, sizeof out);
    const bool ok = derivesubkey(master, 1, "TOLVSEAL", out, len);
    EXPECT_EQ(ok, len >= 16 && len <= 64) << len;
    if (!ok) {
      EXPECT_EQ(std::count(out, out + len, 0), static_cast<long>(len)) << len;
    }
  }
  uint8_t key[SEAL_KEY_BYTES] = {};
  uint8_t header[SEAL_HEADER_BYTES];
  SealPush push;
  ASSERT_TRUE(sealstart(push, key, header));
  std::vector<uint8_t> in(SEAL_CHUNK_BYTES + 1), out(SEAL_SEALED_CHUNK_BYTES + 1);
  EXPECT_FALSE(sealchunk(push, in.data(), in.size(), true, out.data()));
  EXPECT_TRUE(sealchunk(push, in.data(), SEAL_CHUNK_BYTES, true, out.data()));
}

// A sealed stream built chunk by chunk, with any tags in any order.
struct Chunk {
  size_t size;
  bool final;
};

// Writes a file as the program would make it with -a -n, except that its
// sealed stream is the given chunks of data under the keys of pw and salt.
void forge(const TempDir& dir, const std::string& path, const std::string& data, const std::vector<Chunk>& chunks,
           const std::vector<int>& order, const std::string& pw, const std::string& extra = "") {
  uint8_t salt[SEAL_SALT_BYTES];
  for (size_t i = 0; i < sizeof salt; ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t master[SEAL_KEY_BYTES], cipherkey[SEAL_KEY_BYTES], streamkey[SEAL_KEY_BYTES];
  ASSERT_TRUE(derivemaster(pw.c_str(), pw.size(), salt, kCheap, master));
  ASSERT_TRUE(derivesubkey(master, SEALKEY_CIPHER, "TOLVSEAL", cipherkey, sizeof cipherkey));
  ASSERT_TRUE(derivesubkey(master, SEALKEY_STREAM, "TOLVSEAL", streamkey, sizeof streamkey));

  uint8_t header[SEAL_HEADER_BYTES];
  SealPush push;
  ASSERT_TRUE(sealstart(push, streamkey, header));
  std::vector<std::string> sealed;
  size_t at = 0;
  for (const Chunk& c : chunks) {
    std::string out(c.size + SEAL_TAG_BYTES, '\0');
    ASSERT_TRUE(sealchunk(push, reinterpret_cast<const uint8_t*>(data.data()) + at, c.size, c.final,
                          reinterpret_cast<uint8_t*>(out.data())));
    sealed.push_back(out);
    at += c.size;
  }
  std::string stream(reinterpret_cast<const char*>(header), sizeof header);
  for (int i : order) stream += sealed[static_cast<size_t>(i)];
  writefile(dir / "stream", stream + extra);

  // The cipher carries the stream under the derived password, after the
  // salt, as the sealed pass would.
  auto run = std::make_unique<TolvaneRun>();
  run->cmd = 'E';
  run->nflag = true;
  run->cs.limitchnl = 5;
  meterinit(run->meter, false);
  cipherpassword(cipherkey, run->cs.password);
  run->infile = openread((dir / "stream").c_str());
  run->insize = stream.size() + extra.size();
  run->outfile = fopen(path.c_str(), "wb");
  fwrite(salt, 1, sizeof salt, run->outfile);
  ASSERT_EQ(encryptpass(*run), 0);
  fclose(run->infile);
  fclose(run->outfile);
}

// Files whose cipher layer is intact, made with the right keys, but whose
// sealed stream is not whole: only a stream that ends in its final chunk,
// with nothing after it, in the order it was sealed, gives data.
TEST(SealedInProcess, OnlyAWholeStreamInOrderOpens) {
  TempDir dir;
  const std::string data = pseudobytes(2 * 65536 + 100, 61);
  const std::string pw = "forged stream";
  const Chunk full{65536, false};
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<int> order;
    std::string extra;
    bool opens;
  } cases[] = {
      {"whole", {full, full, {100, true}}, {0, 1, 2}, "", true},
      {"last chunk full and final", {full, {65536, true}}, {0, 1}, "", true},
      {"no final tag", {full, full, {100, false}}, {0, 1, 2}, "", false},
      {"cut after a whole chunk", {full, full, {100, true}}, {0, 1}, "", false},
      {"chunks reordered", {full, full, {100, true}}, {1, 0, 2}, "", false},
      {"a chunk twice", {full, full, {100, true}}, {0, 0, 1, 2}, "", false},
      {"bytes after the final chunk", {full, full, {100, true}}, {0, 1, 2}, std::string(20, 'x'), false},
      {"a chunk after the final one", {full, {65536, true}, {100, false}}, {0, 1, 2}, "", false},
      {"the stream's header alone", {}, {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forge(dir, dir / "enc", data, c.chunks, c.order, pw, c.extra);
    int status;
    {
      Quiet quiet;
      status = sealpass('D', dir / "enc", dir / "out", pw, Setting{true, 5, ""});
    }
    EXPECT_EQ(status, c.opens ? 0 : EXIT_SEALFAIL);
    if (c.opens) {
      size_t n = 0;
      for (const Chunk& k : c.chunks) n += k.size;
      EXPECT_TRUE(readfile(dir / "out") == data.substr(0, n));
    }
  }
}

}  // namespace
