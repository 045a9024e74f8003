#include "tolvane/sealed.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/errprint.h"
#include "common/password.h"
#include "engine/chain.h"
#include "seal/stream.h"
#include "tolvane/blocks.h"

// Self-check site numbers of this file: 200..299.

namespace {

const char kContext[] = "TOLVSEAL";

int sealfailed() {
  fflush(stdout);
  fprintf(stderr, "Wrong password, wrong settings or damaged file\n");
  return EXIT_SEALFAIL;
}

// Replaces the password in run.cs.password by the cipher's key and puts the
// stream's key into streamkey. The password does not outlive the call.
bool derivekeys(TolvaneRun& run, const uint8_t salt[SEAL_SALT_BYTES], SealCost cost,
                uint8_t streamkey[SEAL_KEY_BYTES]) {
  uint8_t master[SEAL_KEY_BYTES];
  const bool derived = derivemaster(run.cs.password, strlen(run.cs.password), salt, cost, master);
  wipepassword(run.cs.password, sizeof run.cs.password);
  bool ok = false;
  if (derived) {
    uint8_t cipherkey[SEAL_KEY_BYTES];
    ok = derivesubkey(master, SEALKEY_CIPHER, kContext, cipherkey, sizeof cipherkey) &&
         derivesubkey(master, SEALKEY_STREAM, kContext, streamkey, SEAL_KEY_BYTES);
    if (ok) cipherpassword(cipherkey, run.cs.password);
    wipe(cipherkey, sizeof cipherkey);
    if (!ok) errorf("Can't derive the keys from the password\n");
  } else {
    errorf("Can't derive the key from the password: not enough memory\n");
  }
  wipe(master, sizeof master);
  return ok;
}

// The sealed stream of a file, read by the encryption pass as its input:
// the stream's header, then each chunk sealed as it is needed.
struct SealSource {
  FILE* src = nullptr;
  uint64_t left = 0;  // file bytes not yet sealed
  SealPush push;
  uint8_t plain[SEAL_CHUNK_BYTES];
  uint8_t sealed[SEAL_SEALED_CHUNK_BYTES];
  size_t pos = 0;
  size_t have = 0;
  bool ended = false;  // the final chunk is out, or the file failed
  int err = 0;         // errno of a failed read
};

// Seals the next chunk; false at the end of the stream or on a failure.
bool sourcefill(SealSource& s) {
  if (s.ended) return false;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(s.left, SEAL_CHUNK_BYTES));
  errno = 0;
  if (fread(s.plain, 1, n, s.src) != n) {
    // A file that shrank ends the stream early; the pass reports it.
    s.ended = true;
    if (ferror(s.src)) s.err = errno != 0 ? errno : EIO;
    return false;
  }
  s.left -= n;
  s.ended = s.left == 0;
  const bool sealed = sealchunk(s.push, s.plain, n, s.ended, s.sealed);
  wipe(s.plain, n);
  if (!sealed) {
    s.ended = true;
    s.err = EIO;
    return false;
  }
  s.pos = 0;
  s.have = n + SEAL_TAG_BYTES;
  return true;
}

ssize_t sourceread(void* cookie, char* out, size_t size) {
  SealSource& s = *static_cast<SealSource*>(cookie);
  size_t done = 0;
  while (done < size) {
    if (s.pos == s.have && !sourcefill(s)) break;
    const size_t n = std::min(size - done, s.have - s.pos);
    memcpy(out + done, s.sealed + s.pos, n);
    s.pos += n;
    done += n;
  }
  if (done == 0 && s.err != 0) {
    errno = s.err;
    return -1;
  }
  return static_cast<ssize_t>(done);
}

int sourceclose(void* cookie) {
  SealSource* s = static_cast<SealSource*>(cookie);
  const int r = fclose(s->src);
  wipe(s, sizeof *s);
  delete s;
  return r;
}

// The sealed stream as the decryption pass decodes it, a byte at a time:
// every chunk is opened when it is complete and its data written out, so
// only verified data reaches the output.
struct SealSink {
  FILE* out = nullptr;
  uint8_t key[SEAL_KEY_BYTES];
  SealPull pull;
  uint8_t sealed[SEAL_SEALED_CHUNK_BYTES];
  uint8_t plain[SEAL_CHUNK_BYTES];
  size_t have = 0;
  bool started = false;  // the stream's header is in
  bool final = false;    // the final chunk verified
  bool bad = false;      // something did not verify
  int writeerr = 0;      // errno of a failed write to out
  uint64_t written = 0;
};

bool sinkchunk(SealSink& s) {
  bool final = false;
  if (!openchunk(s.pull, s.sealed, s.have, s.plain, &final)) {
    s.bad = true;
    return false;
  }
  const size_t n = s.have - SEAL_TAG_BYTES;
  s.have = 0;
  s.final = final;
  errno = 0;
  const bool ok = fwrite(s.plain, 1, n, s.out) == n;
  if (!ok) s.writeerr = errno != 0 ? errno : EIO;
  wipe(s.plain, n);
  s.written += n;
  return ok;
}

// Takes one decoded byte; false stops the pass.
bool sinkput(SealSink& s, uint8_t b) {
  if (s.final) {
    s.bad = true;  // nothing may follow the final chunk
    return false;
  }
  s.sealed[s.have++] = b;
  if (!s.started) {
    if (s.have < SEAL_HEADER_BYTES) return true;
    s.started = openstart(s.pull, s.key, s.sealed);
    wipe(s.key, sizeof s.key);
    s.have = 0;
    s.bad = !s.started;
    return s.started;
  }
  return s.have < SEAL_SEALED_CHUNK_BYTES || sinkchunk(s);
}

// The stream has ended: opens its last, short chunk; true when the final
// chunk verified.
bool sinkend(SealSink& s) {
  if (s.bad || !s.started) return false;
  if (s.have > 0 && !sinkchunk(s)) return false;
  return s.final;
}

// The chain's Io for sealed decryption: windows from the input file, the
// decoded stream into the sink, with the meter and the trace.
struct SealedDecryptIo {
  TolvaneRun& run;
  SealSink& sink;
  Block in;

  bool whole(int n) const { return run.inpos + static_cast<uint64_t>(n) <= run.insize; }
  bool read(uint8_t* w, int n) {
    if (!readwindow(in, run.infile, w, n)) return false;
    run.inpos += static_cast<uint64_t>(n);
    return true;
  }
  void window(const CipherState&) { tracewindow(run); }
  void progress() { tolvprogress(run, 202, 203); }
  // A length no sealed stream has, or more bytes than windows can be left,
  // means the keys are wrong: stop at once.
  bool prefixdone(uint64_t len) { return sealedsizevalid(len) && len <= run.insize - run.inpos; }
  bool put(uint8_t b) { return sinkput(sink, b); }
  uint64_t position() const { return run.inpos; }
};

}  // namespace

uint64_t sealedmaxplain() { return sealedplainlimit(MAX_PLAIN_SIZE); }

int sealedencrypt(TolvaneRun& run, SealCost cost) {
  if (!sealinit()) {
    errorf("Can't start the cryptography library\n");
    return EXIT_USAGE;
  }
  uint8_t salt[SEAL_SALT_BYTES];
  randombytes_buf(salt, sizeof salt);
  SealSource* s = new SealSource;
  uint8_t streamkey[SEAL_KEY_BYTES];
  bool derived = derivekeys(run, salt, cost, streamkey);
  if (derived && !sealstart(s->push, streamkey, s->sealed)) {
    errorf("Can't start the cryptography library\n");
    derived = false;
  }
  s->have = SEAL_HEADER_BYTES;
  wipe(streamkey, sizeof streamkey);
  s->src = run.infile;
  s->left = run.insize;
  FILE* stream = derived ? fopencookie(s, "rb", {sourceread, nullptr, nullptr, sourceclose}) : nullptr;
  if (stream == nullptr) {
    if (derived) errprint("Can't open input file");
    wipe(s, sizeof *s);
    delete s;
    return derived ? EXIT_IO : EXIT_USAGE;
  }
  setvbuf(stream, nullptr, _IOFBF, SEAL_CHUNK_BYTES);
  run.infile = stream;
  run.insize = sealedsize(s->left);

  // The header, then the salt; the pass writes windows only.
  if (!run.nflag && !writeheader(run)) return writefailed();
  if (fwrite(salt, 1, sizeof salt, run.outfile) != sizeof salt) return writefailed();
  const bool nflag = run.nflag;
  run.nflag = true;
  const int status = encryptpass(run);
  run.nflag = nflag;
  return status;
}

int sealeddecrypt(TolvaneRun& run, SealCost cost) {
  printf("Decrypting...\n");
  if (!run.nflag && checkheader(run) != HeaderKind::current) return sealfailed();
  uint8_t salt[SEAL_SALT_BYTES];
  if (fread(salt, 1, sizeof salt, run.infile) != sizeof salt) return ferror(run.infile) ? readfailed(run.infile) : sealfailed();
  run.inpos += sizeof salt;

  std::unique_ptr<SealSink> sink(new SealSink);
  sink->out = run.outfile;
  if (!derivekeys(run, salt, cost, sink->key)) {
    wipe(sink->key, sizeof sink->key);
    return EXIT_USAGE;
  }
  CipherState& cs = run.cs;
  keysched(cs);
  cs.lastbyte = 0;
  tolvprogress(run, 200, 201);

  const Blocks blocks;
  if (blocks.in == nullptr) {
    wipe(sink.get(), sizeof *sink);
    errprint("There isn't enough memory");
    return EXIT_IO;
  }
  SealedDecryptIo io{run, *sink, Block{blocks.in}};
  const DecryptEnd r = decryptchain(cs, io, true);
  int status = EXIT_OK;
  if (r.end == ChainEnd::readfail) {
    status = readfailed(run.infile);
  } else {
    // Only a stream decoded to its declared length can end in the final
    // chunk; opening the last chunk may still write.
    const bool whole = r.end == ChainEnd::done && r.prefix == 4 && r.written == r.datalen;
    const bool verified = whole && sinkend(*sink);
    if (sink->writeerr != 0) {
      errno = sink->writeerr;
      status = writefailed();
    } else if (!verified) {
      status = sealfailed();
    } else {
      tolvprogress(run, 204, 205);
      if (fflush(run.outfile) != 0) status = writefailed();
    }
  }
  run.datalen = sink->written;
  wipe(sink.get(), sizeof *sink);
  return status;
}
