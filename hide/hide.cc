#include "hide/hide.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/errprint.h"
#include "common/files.h"
#include "common/password.h"
#include "engine/chain.h"

namespace {

// Subkeys of a sealed picture's master key.
const char kKeyContext[8] = {'S', 'P', 'K', 'L', 'H', 'I', 'D', 'E'};
constexpr uint64_t kOrderKey = 1;
constexpr uint64_t kCipherKey = 2;
constexpr uint64_t kSealKey = 3;

// Up to this many carriers are found by sorting their positions and
// walking once; more are found by inverting the order at every carrier,
// which needs no memory.
constexpr uint64_t kSortedMax = uint64_t{1} << 21;

// Bytes per carried byte the cipher's windows average, measured at these
// window limits over a megabyte of random data (text gives the same).
constexpr struct {
  int limit;
  double bytes;
} kAverageWindow[] = {{2, 3.00}, {3, 3.00}, {4, 3.26}, {5, 3.60}, {6, 4.01},
                      {8, 4.89}, {12, 6.75}, {16, 8.70}, {24, 12.61}, {31, 16.08}};

double averagewindow(int limit) {
  for (size_t k = 1; k < sizeof kAverageWindow / sizeof kAverageWindow[0]; ++k) {
    const auto& a = kAverageWindow[k - 1];
    const auto& b = kAverageWindow[k];
    if (limit <= b.limit) return a.bytes + (b.bytes - a.bytes) * (limit - a.limit) / (b.limit - a.limit);
  }
  return kAverageWindow[sizeof kAverageWindow / sizeof kAverageWindow[0] - 1].bytes;
}

// Carriers changed per carried byte, by bits per carrier, measured by
// hiding 2000 random bytes in a 512x512 true-colour picture at the default
// limit: about four of a window's eight data bits differ from the noise
// they replace, and with more bits per carrier some share a carrier.
constexpr double kChangedPerByte[5] = {0, 4.0, 3.6, 3.25, 2.9};

// Calls f(j, byte) for every carrier whose stream position j is below
// need, in walk order. With at, records where each found carrier lies
// (at[j], offsets from carrierbase) when that needs no more memory than the
// search itself; at stays empty otherwise.
template <typename F>
VisitEnd visitstream(Cover& c, const HideSetting& s, uint64_t need, F&& f, std::vector<size_t>* at = nullptr) {
  need = std::min(need, s.carriers);
  if (at != nullptr) at->clear();
  if (need == 0) return VisitEnd::done;
  uint64_t i = 0;
  if (s.set == CarrierSet::classic) {
    return visitcarriers(c, s.bits, s.set, [&](uint8_t& b) {
      if (i < need) f(i, b);
      ++i;
    });
  }
  if (need <= kSortedMax) {
    std::vector<uint64_t> where(need);
    for (uint64_t j = 0; j < need; ++j) where[j] = orderat(s.order, j) << 32 | j;
    std::sort(where.begin(), where.end());
    if (at != nullptr) at->resize(need);
    const uint8_t* d = carrierbase(c);
    size_t k = 0;
    uint64_t next = where[0] >> 32;  // the next wanted carrier's index
    return visitcarriers(c, s.bits, s.set, [&](uint8_t& b, bool carrier) {
      if (carrier & (i == next)) [[unlikely]] {
        const uint64_t j = where[k] & 0xFFFFFFFFu;
        if (at != nullptr) (*at)[j] = static_cast<size_t>(&b - d);
        f(j, b);
        ++k;
        next = k < where.size() ? where[k] >> 32 : UINT64_MAX;
      }
      i += carrier;
    });
  }
  return visitcarriers(c, s.bits, s.set, [&](uint8_t& b) {
    const uint64_t j = orderindex(s.order, i++);
    if (j < need) f(j, b);
  });
}

uint64_t carriersfor(uint64_t nbytes, int bits) { return (nbytes * 8 + static_cast<uint64_t>(bits) - 1) / bits; }

// The chain's Io over memory: noise from the carrier stream, data from a
// buffer, windows written back over the stream where they were drawn.
struct MemEncryptIo {
  uint8_t* stream;
  size_t streamlen;
  const uint8_t* data;
  size_t datalen;
  size_t used = 0;
  size_t taken = 0;
  size_t written = 0;

  bool draw(uint8_t* b) {
    if (used == streamlen) return false;
    *b = stream[used++];
    return true;
  }
  void drawn(uint8_t) {}
  bool plain(uint8_t* b) {
    if (taken == datalen) return false;
    *b = data[taken++];
    return true;
  }
  void progress() {}
  void filled(CipherState&) {}
  bool put(const uint8_t* w, int n) {
    memcpy(stream + written, w, static_cast<size_t>(n));
    written += static_cast<size_t>(n);
    return true;
  }
  uint64_t position() const { return taken; }
};

struct MemDecryptIo {
  const uint8_t* stream;
  size_t streamlen;
  std::vector<uint8_t>* out;  // nullptr: stop at the prefix
  uint64_t maxlen;
  size_t pos = 0;

  bool whole(int n) const { return pos + static_cast<size_t>(n) <= streamlen; }
  bool read(uint8_t* w, int n) {
    memcpy(w, stream + pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return true;
  }
  void window(const CipherState&) {}
  void progress() {}
  bool prefixdone(uint64_t len) { return out != nullptr && len <= maxlen; }
  bool put(uint8_t b) {
    out->push_back(b);
    return true;
  }
  uint64_t position() const { return pos; }
};

void cipherstate(CipherState& cs, const char* password, int limit) {
  cs = CipherState{};
  snprintf(cs.password, sizeof cs.password, "%s", password);
  cs.limitchnl = static_cast<uint16_t>(limit);
  keysched(cs);
}

// Decrypts stream[0..len) under the setting. With out null only the
// length prefix is decoded into *datalen.
DecryptEnd decryptstream(const uint8_t* stream, size_t len, const char* password, int limit, uint64_t maxlen,
                         std::vector<uint8_t>* out) {
  CipherState cs;
  cipherstate(cs, password, limit);
  MemDecryptIo io{stream, len, out, maxlen};
  const DecryptEnd r = decryptchain(cs, io, true);
  wipe(&cs, sizeof cs);
  return r;
}

}  // namespace

bool hidekeys(const char* password, size_t len, const uint8_t salt[COVER_SALT_BYTES], HideKeys* keys) {
  static_assert(COVER_SALT_BYTES == SEAL_SALT_BYTES);
  uint8_t master[SEAL_KEY_BYTES];
  if (!derivemaster(password, len, salt, sealcost(), master)) return false;
  uint8_t cipherkey[SEAL_KEY_BYTES];
  const bool ok = derivesubkey(master, kOrderKey, kKeyContext, keys->order, sizeof keys->order) &&
                  derivesubkey(master, kCipherKey, kKeyContext, cipherkey, sizeof cipherkey) &&
                  derivesubkey(master, kSealKey, kKeyContext, keys->aead, sizeof keys->aead);
  if (ok) cipherpassword(cipherkey, keys->cipherpw);
  wipe(master, sizeof master);
  wipe(cipherkey, sizeof cipherkey);
  return ok;
}

std::vector<uint8_t> sealmessage(const uint8_t* msg, size_t len, const HideKeys& keys,
                                 const uint8_t salt[COVER_SALT_BYTES], const uint8_t nonce[HIDE_NONCE_BYTES]) {
  static_assert(HIDE_NONCE_BYTES == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  static_assert(HIDE_TAG_BYTES == crypto_aead_xchacha20poly1305_ietf_ABYTES);
  std::vector<uint8_t> out(HIDE_NONCE_BYTES + len + HIDE_TAG_BYTES);
  memcpy(out.data(), nonce, HIDE_NONCE_BYTES);
  unsigned long long sealed = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + HIDE_NONCE_BYTES, &sealed, msg, len, salt,
                                             COVER_SALT_BYTES, nullptr, nonce, keys.aead);
  return out;
}

bool openmessage(const uint8_t* payload, size_t len, const HideKeys& keys, const uint8_t salt[COVER_SALT_BYTES],
                 std::vector<uint8_t>* msg) {
  if (len < HIDE_OVERHEAD) return false;
  msg->resize(len - HIDE_OVERHEAD);
  unsigned long long got = 0;
  const int r = crypto_aead_xchacha20poly1305_ietf_decrypt(msg->data(), &got, nullptr, payload + HIDE_NONCE_BYTES,
                                                           len - HIDE_NONCE_BYTES, salt, COVER_SALT_BYTES, payload,
                                                           keys.aead);
  if (r != 0) msg->clear();
  return r == 0;
}

namespace {

// Appends carrier j's n low bits to the stream at bit j * n, from bit 7 of
// each stream byte on, as extraction packs them.
inline void gatherbits(uint8_t* stream, uint64_t nbits, uint64_t j, int n, unsigned b) {
  for (int t = 0; t < n; ++t) {
    const uint64_t bit = j * static_cast<uint64_t>(n) + static_cast<uint64_t>(t);
    if (bit < nbits && ((b >> (n - 1 - t)) & 1)) stream[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
  }
}

}  // namespace

std::vector<uint8_t> gatherstream(Cover& c, const HideSetting& s, size_t nbytes, std::vector<size_t>* at) {
  nbytes = static_cast<size_t>(std::min<uint64_t>(nbytes, streambytes(s.carriers, s.bits)));
  std::vector<uint8_t> stream(nbytes);
  const uint64_t nbits = static_cast<uint64_t>(nbytes) * 8;
  visitstream(
      c, s, carriersfor(nbytes, s.bits), [&](uint64_t j, uint8_t& b) { gatherbits(stream.data(), nbits, j, s.bits, b); },
      at);
  return stream;
}

void gatherheads(Cover& c, const HideSetting* s, int count, size_t nbytes, std::vector<uint8_t>* heads) {
  // The one walk knows the picture-data rule of PCX pictures only.
  if (c.format != CoverFormat::pcx) {
    for (int t = 0; t < count; ++t) heads[t] = gatherstream(c, s[t], nbytes);
    return;
  }
  // Four heads (every bit count) to a walk.
  constexpr int MAXHEADS = 4;
  if (count > MAXHEADS) {
    gatherheads(c, s + MAXHEADS, count - MAXHEADS, nbytes, heads + MAXHEADS);
    count = MAXHEADS;
  }
  struct Want {
    std::vector<uint64_t> where;  // carrier index << 32 | stream position
    size_t k = 0;
    bool usable[256];
    uint64_t nbits = 0;
  };
  Want wants[MAXHEADS];
  // Per head: its bit count, the carriers met so far and the index of the
  // next one it wants; every literal is tested for every head, so these
  // few stay at hand and a wanted carrier is the rare case.
  int bits[MAXHEADS] = {};
  uint64_t met[MAXHEADS] = {};
  uint64_t next[MAXHEADS] = {};
  const auto nextwanted = [](const Want& w) { return w.k < w.where.size() ? w.where[w.k] >> 32 : UINT64_MAX; };
  for (int t = 0; t < count; ++t) {
    Want& w = wants[t];
    const size_t len = static_cast<size_t>(std::min<uint64_t>(nbytes, streambytes(s[t].carriers, s[t].bits)));
    heads[t].assign(len, 0);
    w.nbits = static_cast<uint64_t>(len) * 8;
    const uint64_t need = std::min(carriersfor(len, s[t].bits), s[t].carriers);
    for (uint64_t j = 0; j < need; ++j) w.where.push_back(orderat(s[t].order, j) << 32 | j);
    std::sort(w.where.begin(), w.where.end());
    coverdetail::usablegroups(c, s[t].bits, w.usable);
    bits[t] = s[t].bits;
    next[t] = nextwanted(w);
  }
  const size_t keepat = c.keepat;
  // Inlined into the walk, with no branch on whether a literal carries.
  coverdetail::walkliterals(c, [&](size_t at, unsigned b, unsigned left, unsigned right) __attribute__((always_inline)) {
    const bool kept = at != keepat;
    for (int t = 0; t < count; ++t) {
      Want& w = wants[t];
      const bool carrier = coverdetail::sealedcarrier(b, left, right, bits[t], w.usable) & kept;
      if (carrier & (met[t] == next[t])) [[unlikely]] {
        gatherbits(heads[t].data(), w.nbits, w.where[w.k] & 0xFFFFFFFFu, bits[t], b);
        ++w.k;
        next[t] = nextwanted(w);
      }
      met[t] += carrier;
    }
  });
}

HideOutcome hidedata(Cover& c, const HideSetting& s, const char* password, const uint8_t* data, size_t len) {
  HideOutcome r;
  // The stream a message typically needs, with a margin; the rare message
  // that needs more is carried again over all the stream it could need.
  const uint64_t carried = static_cast<uint64_t>(len) + HIDE_PREFIX;
  const uint64_t most = std::min(carried * static_cast<uint64_t>(s.limit + 1), streambytes(s.carriers, s.bits));
  const auto typical = static_cast<uint64_t>(static_cast<double>(carried) * averagewindow(s.limit) * 1.1) + 256;
  std::vector<size_t> at;
  std::vector<uint8_t> stream;
  MemEncryptIo io{nullptr, 0, data, len};
  ChainEnd end = ChainEnd::noise;
  for (uint64_t nbytes = std::min(typical, most); end == ChainEnd::noise; nbytes = most) {
    stream = gatherstream(c, s, static_cast<size_t>(nbytes), &at);
    CipherState cs;
    cipherstate(cs, password, s.limit);
    io = MemEncryptIo{stream.data(), stream.size(), data, len};
    end = encryptchain(cs, io, len, true);
    wipe(&cs, sizeof cs);
    if (nbytes == most) break;
  }
  if (end != ChainEnd::done) return r;
  r.fitted = true;

  // The classic carriers take the output as a bit file injected from the
  // first literal on: bits of the last carrier past the output's end are
  // cleared. Sealed carriers keep theirs, which is what the stream held.
  const bool cleartail = s.set == CarrierSet::classic;
  const uint64_t nbits = static_cast<uint64_t>(io.written) * 8;
  const int n = s.bits;
  r.used = carriersfor(io.written, n);
  auto put = [&](uint64_t j, uint8_t& b) {
    unsigned v = b;
    for (int t = 0; t < n; ++t) {
      const uint64_t bit = j * n + t;
      const unsigned place = 1u << (n - 1 - t);
      if (bit < nbits) {
        v = (stream[bit >> 3] & (0x80u >> (bit & 7))) ? v | place : v & ~place;
      } else if (cleartail) {
        v &= ~place;
      }
    }
    if (v != b) ++r.changed;
    b = static_cast<uint8_t>(v);
  };
  // Where the gathering noted the carriers, no second walk is needed.
  if (at.size() >= r.used) {
    uint8_t* const d = carrierbase(c);
    for (uint64_t j = 0; j < r.used; ++j) put(j, d[at[j]]);
  } else {
    visitstream(c, s, r.used, put);
  }
  return r;
}

bool revealdata(Cover& c, const HideSetting& s, const char* password, uint64_t minlen,
                const std::vector<uint8_t>& head, std::vector<uint8_t>* data) {
  const uint64_t stream = streambytes(s.carriers, s.bits);
  const DecryptEnd prefix = decryptstream(head.data(), head.size(), password, s.limit, 0, nullptr);
  // Every carried byte takes one noise byte at the least.
  if (prefix.prefix != 4 || prefix.datalen < minlen || prefix.datalen + HIDE_PREFIX > stream) return false;
  // As in hiding: the stream a message typically takes first, all it could
  // take only when that was not enough.
  const uint64_t carried = prefix.datalen + HIDE_PREFIX;
  const uint64_t most = std::min(carried * static_cast<uint64_t>(s.limit + 1), stream);
  const auto typical = static_cast<uint64_t>(static_cast<double>(carried) * averagewindow(s.limit) * 1.1) + 256;
  for (uint64_t nbytes = std::min(typical, most);; nbytes = most) {
    const std::vector<uint8_t> part = gatherstream(c, s, static_cast<size_t>(nbytes));
    data->clear();
    const DecryptEnd r = decryptstream(part.data(), part.size(), password, s.limit, stream, data);
    if (r.prefix == 4 && r.written == r.datalen) return true;
    if (nbytes == most) return false;
  }
}

namespace {

// ---- command lines ----

struct HideArgs {
  int bits = 0;   // 0: not given
  int limit = 0;  // 0: not given
  bool classic = false;
};

bool parsehideargs(char** args, int nargs, HideArgs* h) {
  for (int i = 0; i < nargs; ++i) {
    const char* a = args[i];
    const char* p = a;
    if (*p == '-' || *p == '/') {
      ++p;
      const char opt = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
      if (opt == 'C' && p[1] == '\0') {
        h->classic = true;
        continue;
      }
      if (opt == 'S') {
        const char* v = p + 1;
        if (*v == ':' || *v == '=') ++v;
        char* stop = nullptr;
        const long n = strtol(v, &stop, 10);
        if (stop == v || *stop != '\0' || n < 2 || n > 31) {
          errorf("Bad max size value. Must be between 2 and 31\n");
          return false;
        }
        h->limit = static_cast<int>(n);
        continue;
      }
      errorf("Unrecognized option %s\n", a);
      return false;
    }
    char* stop = nullptr;
    const long n = strtol(a, &stop, 10);
    if (stop == a || *stop != '\0' || n < 1 || n > 4) {
      errorf("Bits must be 1 to 4, not %s\n", a);
      return false;
    }
    h->bits = static_cast<int>(n);
  }
  return true;
}

// Takes the password, the last of the fixed arguments, into pw (blanking it
// in the argument list) and the optional arguments after it. False after
// the usage or the refusal was printed.
bool takeargs(int nargs, char** args, int fixed, const char* usage, char pw[PASSWORD_MAX + 1], HideArgs* h) {
  if (nargs < fixed || nargs > fixed + 3) {
    if (nargs >= fixed) takepassword(nullptr, 0, args[fixed - 1]);
    printf("%s\n", usage);
    return false;
  }
  takepassword(pw, PASSWORD_MAX + 1, args[fixed - 1]);
  if (parsehideargs(args + fixed, nargs - fixed, h)) return true;
  wipepassword(pw, PASSWORD_MAX + 1);
  return false;
}

// Checks a password taken from the command line, or reads it at the prompt
// when it is "*". False after saying why it was refused; pw is wiped then.
bool checkpassword(char pw[PASSWORD_MAX + 1], bool confirm) {
  const char* why = nullptr;
  if (strcmp(pw, "*") != 0) {
    const size_t len = strlen(pw);
    if (len < PASSWORD_MIN || len > PASSWORD_MAX) why = "length";
  } else {
    switch (promptnewpassword(pw, confirm)) {
      case PromptEnd::ok:
        if (strlen(pw) < PASSWORD_MIN) why = "length";
        break;
      case PromptEnd::empty:
        why = "No password was entered at the prompt\n";
        break;
      case PromptEnd::toolong:
        why = "length";
        break;
      case PromptEnd::mismatch:
        why = "The two passwords differ\n";
        break;
    }
  }
  if (why == nullptr) return true;
  wipepassword(pw, PASSWORD_MAX + 1);
  if (strcmp(why, "length") == 0) {
    errorf("Password must be %zu to %zu characters long!\n", PASSWORD_MIN, PASSWORD_MAX);
  } else {
    errorf("%s", why);
  }
  return false;
}

// Reads a whole file. Returns SPK_OK, SPK_USAGE (cannot open, after the
// open message) or SPK_READFAIL (after the read message); *id is its
// identity, for the same-file refusal.
int readwhole(const char* path, const char* openmsg, const char* readmsg, std::vector<uint8_t>* data, FileId* id) {
  errno = 0;
  FILE* f = openread(path);
  if (f == nullptr) {
    errprint(openmsg);
    return SPK_USAGE;
  }
  *id = fileidof(f);
  int64_t size = 0;
  int status = SPK_OK;
  if (streamlength(f, &size)) {
    data->resize(static_cast<size_t>(size));
    errno = 0;
    const size_t got = fread(data->data(), 1, data->size(), f);
    if (got != data->size()) {
      // A file that shrank since it was measured is as bad as a failed read.
      if (ferror(f)) {
        errprint(readmsg);
      } else {
        errprintwhy(readmsg, "the file ended before its measured size");
      }
      status = SPK_READFAIL;
    }
  } else {
    // Not seekable (a pipe): read to its end.
    int ch;
    data->clear();
    while ((ch = getc_unlocked(f)) != EOF) data->push_back(static_cast<uint8_t>(ch));
    if (ferror(f)) {
      errprint(readmsg);
      status = SPK_READFAIL;
    }
  }
  fclose(f);
  return status;
}

const char* kFormats = "PNG, BMP and PCX";

// Loads and checks a picture for S, R and C.
int loadpicture(const char* path, Cover& c, FileId* id) {
  const int status = readwhole(path, "Couldn't open picture", "Error reading picture", &c.file, id);
  if (status != SPK_OK) return status;
  c.format = coverformat(c.file.data(), c.file.size());
  if (c.format == CoverFormat::jpeg) {
    errorf("%s is a JPEG picture: its lossy compression would destroy hidden bits. Convert it to PNG first.\n",
           path);
    return SPK_USAGE;
  }
  if (c.format == CoverFormat::unknown) {
    errorf("%s is not a picture this program can use (it takes %s pictures)\n", path, kFormats);
    return SPK_USAGE;
  }
  if (!opencover(c)) {
    if (c.refused) {
      errorf("%s cannot be used: %s\n", path, c.why);
      return SPK_USAGE;
    }
    errprintwhy("Error reading picture", c.why != nullptr ? c.why : "the file ended before its picture data");
    return SPK_READFAIL;
  }
  return SPK_OK;
}

// Checks the picture's walk; reports a picture cut short.
bool wholepicture(VisitEnd end) {
  if (end == VisitEnd::done) return true;
  errprintwhy("Error reading picture", "the file ended before its picture data");
  return false;
}

void clearmeter(const Cover& c) {
  if (c.meter != nullptr) printf("\r%59s\r", "");
}

// Writes data as the output path, beside its name first.
int writeoutput(const char* path, const uint8_t* data, size_t len, const FileId* avoid, int navoid, const char* what,
                const char* inputs) {
  OutputFile out;
  errno = 0;
  const CreateResult made = createoutput(path, false, avoid, navoid, &out);
  if (made == CreateResult::samefile) {
    errorf("%s %s is %s; refusing to overwrite it\n", what, path, inputs);
    return SPK_USAGE;
  }
  if (made != CreateResult::ok) {
    errprint("Couldn't create output file");
    return SPK_USAGE;
  }
  errno = 0;
  // An empty message has no buffer to hand over.
  const bool wrote = len == 0 || fwrite(data, 1, len, out.f) == len;
  if (!wrote) {
    const int err = errno;
    dropoutput(out);
    errno = err;
    errprint("Couldn't write output file");
    return SPK_WRITEFAIL;
  }
  if (!keepoutput(out)) {
    errprint("Couldn't write output file");
    return SPK_WRITEFAIL;
  }
  return SPK_OK;
}

// Refuses an output that is one of the inputs before any work is done.
bool outputallowed(const char* path, const FileId* avoid, int navoid, const char* what, const char* inputs) {
  struct stat st;
  if (stat(path, &st) != 0) return true;
  for (int i = 0; i < navoid; ++i) {
    if (avoid[i].valid && st.st_dev == avoid[i].dev && st.st_ino == avoid[i].ino) {
      errorf("%s %s is %s; refusing to overwrite it\n", what, path, inputs);
      return false;
    }
  }
  return true;
}

// -c makes the pictures of E and I, which are PCX pictures.
bool classicallowed(const Cover& c, bool classic) {
  if (!classic || c.format == CoverFormat::pcx) return true;
  errorf("-c works on PCX pictures only (it makes the pictures of E and I)\n");
  return false;
}

bool bitsallowed(const Cover& c, int bits) {
  if (bits <= maxbits(c)) return true;
  errorf("This picture has %d bits per pixel; it cannot carry %d bits per byte\n", c.bitsperpixel, bits);
  return false;
}

uint64_t fitsurely(uint64_t stream, int limit, size_t overhead) {
  const uint64_t carried = stream / static_cast<uint64_t>(limit + 1);
  return carried > overhead + HIDE_PREFIX ? carried - overhead - HIDE_PREFIX : 0;
}

uint64_t fitstypically(uint64_t stream, int limit, size_t overhead) {
  const auto carried = static_cast<uint64_t>(static_cast<double>(stream) / averagewindow(limit));
  return carried > overhead + HIDE_PREFIX ? carried - overhead - HIDE_PREFIX : 0;
}

// A re-compressed picture's size beside its cover's.
void sizechange(size_t cover, size_t stego) {
  const double change = cover == 0 ? 0.0 : 100.0 * (static_cast<double>(stego) - static_cast<double>(cover)) / static_cast<double>(cover);
  printf("Picture size:     %zu bytes (cover %zu bytes, %+.2f %%)\n", stego, cover, change);
}

// The first line of C's report for a PNG or BMP picture.
std::string describecover(const Cover& c) {
  static const char* const kPngTypes[] = {"grey", "", "RGB", "palette", "grey and alpha", "", "RGBA"};
  char text[200];
  const SampleLayout& l = c.layout;
  int at = 0;
  if (c.format == CoverFormat::png) {
    const PngPicture& p = c.png;
    at = snprintf(text, sizeof text, "PNG, %ux%u, %s, %d bits per %s%s", p.width, p.height,
                  p.colourtype <= 6 ? kPngTypes[p.colourtype] : "?", p.depth, l.index ? "index" : "sample",
                  p.interlace != 0 ? ", interlaced" : "");
    if (l.index) at += snprintf(text + at, sizeof text - static_cast<size_t>(at), ", %d-colour palette", p.npalette);
  } else {
    const BmpPicture& b = c.bmp;
    at = snprintf(text, sizeof text, "BMP, %ux%u, %d bits per pixel, %s, %d-byte header", b.width, b.height,
                  b.bitsperpixel, b.topdown ? "top-down" : "bottom-up", b.headersize);
    if (l.index) at += snprintf(text + at, sizeof text - static_cast<size_t>(at), ", %d-colour palette", b.npalette);
  }
  if (l.index) at += snprintf(text + at, sizeof text - static_cast<size_t>(at), " (close colours only)");
  if (l.alpha >= 0 || l.haskey) snprintf(text + at, sizeof text - static_cast<size_t>(at), ", transparent pixels left out");
  return text;
}

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

int hidecommand(SpecklerRun& run, int nargs, char** args) {
  char pw[PASSWORD_MAX + 1];
  HideArgs h;
  if (!takeargs(nargs, args, 4, "Usage: SPECKLER S COVER MESSAGE STEGO PASSWORD {bits} {-sN} {-c}", pw, &h)) {
    return SPK_USAGE;
  }
  HideSetting s;
  s.bits = h.bits != 0 ? h.bits : 1;
  s.limit = h.limit != 0 ? h.limit : 5;
  s.set = h.classic ? CarrierSet::classic : CarrierSet::sealed;

  Cover c;
  FileId avoid[2];
  int status = loadpicture(args[0], c, &avoid[0]);
  std::vector<uint8_t> msg;
  if (status == SPK_OK) status = readwhole(args[1], "Couldn't open message file", "Error reading message file", &msg, &avoid[1]);
  if (status == SPK_OK && !outputallowed(args[2], avoid, 2, "Stego picture", "the cover or the message")) {
    status = SPK_USAGE;
  }
  if (status == SPK_OK && !classicallowed(c, h.classic)) status = SPK_USAGE;
  if (status == SPK_OK && maxbits(c) < 1) {
    errorf("This picture has no carriers (grey below 8 bits per sample); nothing can be hidden in it\n");
    status = SPK_OVERFLOW;
  }
  if (status == SPK_OK && !bitsallowed(c, s.bits)) status = SPK_USAGE;
  if (status != SPK_OK) {
    wipepassword(pw, sizeof pw);
    return status;
  }
  if (!checkpassword(pw, true)) return SPK_USAGE;
  if (stdoutisterminal()) c.meter = &run.meter;

  printf("Measuring the cover's carriers...\n");
  CoverMeasure measure;
  const VisitEnd end = measurecover(c, &measure, s.set == CarrierSet::sealed);
  const uint8_t* salt = measure.salt;
  s.carriers = s.set == CarrierSet::sealed ? measure.sealed[s.bits] : measure.literals;
  clearmeter(c);
  if (!wholepicture(end)) {
    wipepassword(pw, sizeof pw);
    return SPK_READFAIL;
  }
  const size_t overhead = s.set == CarrierSet::sealed ? HIDE_OVERHEAD : 0;
  const uint64_t stream = streambytes(s.carriers, s.bits);
  auto toolarge = [&]() {
    errorf("Message too large: %zu bytes; this picture carries at most about %" PRIu64
           " bytes with these settings\n",
           msg.size(), fitstypically(stream, s.limit, overhead));
    wipepassword(pw, sizeof pw);
    return SPK_OVERFLOW;
  };
  // At least one noise byte per carried byte: what cannot fit even so is
  // refused before the key derivation.
  if (msg.size() + overhead + HIDE_PREFIX > stream || s.carriers >= (uint64_t{1} << 32)) return toolarge();

  std::vector<uint8_t> payload;
  const char* cipherpw = pw;
  HideKeys keys{};
  if (s.set == CarrierSet::sealed) {
    printf("Deriving the key...\n");
    fflush(stdout);
    if (!hidekeys(pw, strlen(pw), salt, &keys)) {
      wipepassword(pw, sizeof pw);
      errorf("Not enough memory for the key derivation\n");
      return SPK_NOMEMORY;
    }
    s.order = makeorder(keys.order, s.carriers);
    uint8_t nonce[HIDE_NONCE_BYTES];
    randombytes_buf(nonce, sizeof nonce);
    payload = sealmessage(msg.data(), msg.size(), keys, salt, nonce);
    cipherpw = keys.cipherpw;
  } else {
    payload = msg;
  }

  printf("Hiding the message...\n");
  fflush(stdout);
  const HideOutcome out = hidedata(c, s, cipherpw, payload.data(), payload.size());
  clearmeter(c);
  wipe(&keys, sizeof keys);
  wipepassword(pw, sizeof pw);
  sodium_memzero(payload.data(), payload.size());
  if (!out.fitted) return toolarge();
  sodium_memzero(msg.data(), msg.size());

  const size_t coversize = c.readsize;
  if (!encodecover(c)) {
    errorf("Couldn't encode the stego picture: %s\n", c.why);
    return SPK_WRITEFAIL;
  }
  status = writeoutput(args[2], c.file.data(), c.file.size(), avoid, 2, "Stego picture", "the cover or the message");
  if (status != SPK_OK) return status;
  printf("Hidden: %zu bytes in %s\n", msg.size(), args[2]);
  if (c.format == CoverFormat::png) sizechange(coversize, c.file.size());
  printf("Bits per carrier: %d    Window limit: %d    Carriers: %s\n", s.bits, s.limit,
         s.set == CarrierSet::sealed ? "sealed" : "classic");
  printf("Carriers used:    %" PRIu64 " of %" PRIu64 " (%.2f %%)\n", out.used, s.carriers,
         percent(out.used, s.carriers));
  printf("Carriers changed: %" PRIu64 " (%.2f %% of the picture's carriers)\n", out.changed,
         percent(out.changed, s.carriers));
  return SPK_OK;
}

int revealcommand(SpecklerRun& run, int nargs, char** args) {
  char pw[PASSWORD_MAX + 1];
  HideArgs h;
  if (!takeargs(nargs, args, 3, "Usage: SPECKLER R STEGO MESSAGE PASSWORD {bits} {-sN} {-c}", pw, &h)) {
    return SPK_USAGE;
  }
  Cover c;
  FileId avoid[1];
  int status = loadpicture(args[0], c, &avoid[0]);
  if (status == SPK_OK && !outputallowed(args[1], avoid, 1, "Message file", "the picture")) status = SPK_USAGE;
  if (status == SPK_OK && !classicallowed(c, h.classic)) status = SPK_USAGE;
  if (status == SPK_OK && h.bits != 0 && !bitsallowed(c, h.bits)) status = SPK_USAGE;
  if (status != SPK_OK) {
    wipepassword(pw, sizeof pw);
    return status;
  }
  if (!checkpassword(pw, false)) return SPK_USAGE;
  if (stdoutisterminal()) c.meter = &run.meter;

  const CarrierSet set = h.classic ? CarrierSet::classic : CarrierSet::sealed;
  CoverMeasure measure;
  const VisitEnd end = measurecover(c, &measure, set == CarrierSet::sealed);
  const uint8_t* salt = measure.salt;
  clearmeter(c);
  if (!wholepicture(end)) {
    wipepassword(pw, sizeof pw);
    return SPK_READFAIL;
  }
  HideKeys keys{};
  const char* cipherpw = pw;
  if (set == CarrierSet::sealed) {
    printf("Deriving the key...\n");
    fflush(stdout);
    const bool derived = hidekeys(pw, strlen(pw), salt, &keys);
    wipepassword(pw, sizeof pw);
    if (!derived) {
      errorf("Not enough memory for the key derivation\n");
      return SPK_NOMEMORY;
    }
    cipherpw = keys.cipherpw;
  }

  // The settings to try: those given, else every bit count and the usual
  // limit first. Classic pictures cannot be recognised, so they take the
  // defaults.
  int bitlist[4];
  int nbits = 0;
  if (h.bits != 0 || set == CarrierSet::classic) {
    bitlist[nbits++] = h.bits != 0 ? h.bits : 1;
  } else {
    for (int b = 1; b <= maxbits(c); ++b) bitlist[nbits++] = b;
  }
  int limits[30];
  int nlimits = 0;
  if (h.limit != 0 || set == CarrierSet::classic) {
    limits[nlimits++] = h.limit != 0 ? h.limit : 5;
  } else {
    limits[nlimits++] = 5;
    for (int l = 2; l <= 31; ++l) {
      if (l != 5) limits[nlimits++] = l;
    }
  }

  printf("Looking for a message...\n");
  fflush(stdout);
  HideSetting settings[4];
  std::vector<uint8_t> heads[4];
  std::vector<uint8_t> msg;
  bool found = false;
  HideSetting got;
  for (int bi = 0; bi < nbits; ++bi) {
    HideSetting& s = settings[bi];
    s.bits = bitlist[bi];
    s.set = set;
    s.carriers = set == CarrierSet::sealed ? measure.sealed[s.bits] : measure.literals;
    if (set == CarrierSet::sealed) s.order = makeorder(keys.order, s.carriers);
  }
  // The prefix needs four windows at the most; one walk finds the start of
  // every bit count's stream.
  if (set == CarrierSet::sealed) {
    gatherheads(c, settings, nbits, 4 * 32, heads);
  } else {
    heads[0] = gatherstream(c, settings[0], 4 * 32);
  }
  for (int li = 0; li < nlimits && !found; ++li) {
    for (int bi = 0; bi < nbits && !found; ++bi) {
      HideSetting& s = settings[bi];
      s.limit = limits[li];
      const uint64_t minlen = set == CarrierSet::sealed ? HIDE_OVERHEAD : 0;
      std::vector<uint8_t> data;
      if (!revealdata(c, s, cipherpw, minlen, heads[bi], &data)) continue;
      if (set == CarrierSet::sealed) {
        if (!openmessage(data.data(), data.size(), keys, salt, &msg)) continue;
        sodium_memzero(data.data(), data.size());
      } else {
        msg.swap(data);
      }
      found = true;
      got = s;
    }
  }
  clearmeter(c);
  wipe(&keys, sizeof keys);
  wipepassword(pw, sizeof pw);
  if (!found) {
    errorf("No hidden message for this password\n");
    return SPK_NOMESSAGE;
  }
  status = writeoutput(args[1], msg.data(), msg.size(), avoid, 1, "Message file", "the picture");
  sodium_memzero(msg.data(), msg.size());
  if (status != SPK_OK) return status;
  printf("Revealed: %zu bytes into %s (bits per carrier %d, window limit %d)\n", msg.size(), args[1], got.bits,
         got.limit);
  return SPK_OK;
}

int capacitycommand(SpecklerRun& run, int nargs, char** args) {
  if (nargs != 1) {
    printf("Usage: SPECKLER C PICTURE\n");
    return SPK_USAGE;
  }
  Cover c;
  FileId id;
  const int status = loadpicture(args[0], c, &id);
  if (status != SPK_OK) return status;
  if (stdoutisterminal()) c.meter = &run.meter;
  CoverMeasure measure;
  const VisitEnd end = measurecover(c, &measure, false);
  clearmeter(c);
  if (!wholepicture(end)) return SPK_READFAIL;
  const uint64_t literals = measure.literals;

  if (c.format == CoverFormat::pcx) {
    printf("Capacity of %s: PCX, %d bits per pixel, %d plane%s%s\n", args[0], c.pcx.bitsperpixel, c.pcx.nplanes,
           c.pcx.nplanes == 1 ? "" : "s", c.closecolours ? ", 256-colour palette (close colours only)" : "");
  } else {
    printf("Capacity of %s: %s\n", args[0], describecover(c).c_str());
  }
  if (maxbits(c) < 1) {
    printf("This picture has no carriers.\n");
    return SPK_OK;
  }
  printf("Bytes of message that fit at the default window limit (5), sealed overhead included:\n");
  const bool pcx = c.format == CoverFormat::pcx;
  printf(pcx ? "bits   literals    classic     sealed   surely  typically  stealth\n"
             : "bits    samples     sealed   surely  typically  stealth\n");
  for (int n = 1; n <= maxbits(c); ++n) {
    const uint64_t sealed = measure.sealed[n];
    const uint64_t stream = streambytes(sealed, n);
    const double budget = 0.01 * static_cast<double>(sealed) / kChangedPerByte[n];
    const uint64_t stealth =
        budget > static_cast<double>(HIDE_OVERHEAD + HIDE_PREFIX) ? static_cast<uint64_t>(budget) - HIDE_OVERHEAD - HIDE_PREFIX : 0;
    if (pcx) printf("%4d %10" PRIu64 " %10" PRIu64, n, literals, literals);
    if (!pcx) printf("%4d %10" PRIu64, n, literals);
    printf(" %10" PRIu64 " %8" PRIu64 " %10" PRIu64 " %8" PRIu64 "\n", sealed, fitsurely(stream, 5, HIDE_OVERHEAD),
           fitstypically(stream, 5, HIDE_OVERHEAD), stealth);
  }
  if (pcx) {
    printf("literals: literal bytes; classic: carriers of -c (every literal); sealed: carriers of\n");
  } else {
    printf("samples: colour samples (or palette indices) of visible pixels; sealed: carriers of\n");
  }
  printf("the default mode; surely/typically: the largest message that surely/typically fits;\n");
  printf("stealth: the largest message that changes at most 1 %% of the sealed carriers.\n");
  return SPK_OK;
}
