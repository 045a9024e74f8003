#include "hide/hide.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "engine/chain.h"

namespace {

// Subkeys of a sealed picture's master key.
const char kKeyContext[8] = {'S', 'P', 'K', 'L', 'H', 'I', 'D', 'E'};
constexpr uint64_t kOrderKey = 1;
constexpr uint64_t kCipherKey = 2;
constexpr uint64_t kSealKey = 3;

// Up to this many carriers are found by sorting their stream positions by
// carrier index; the position takes the low bits of the sort key.
constexpr unsigned kBatchBits = 21;
constexpr uint64_t kBatch = uint64_t{1} << kBatchBits;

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

// Calls f(j, where) for every carrier whose stream position j is below
// need. Up to a batch of carriers are found by sorting their positions and
// walking once; more are found by inverting the order at every carrier,
// which needs no memory.
template <typename F>
VisitEnd visitstream(Picture& p, const HideSetting& s, uint64_t need, F&& f) {
  need = std::min(need, s.carriers);
  if (need == 0) return VisitEnd::done;
  if (need > kBatch) {
    using Fn = std::remove_reference_t<F>;
    struct Walk {
      const HideSetting* s;
      uint64_t need;
      Fn* f;
    } walk{&s, need, &f};
    const CarrierBatches batches{[](void* ctx, uint64_t first, const uint64_t* where, size_t n) {
                                   const Walk& w = *static_cast<const Walk*>(ctx);
                                   const bool classic = w.s->set == CarrierSet::classic;
                                   for (size_t k = 0; k < n; ++k) {
                                     const uint64_t i = first + k;
                                     const uint64_t j = classic ? i : orderindex(w.s->order, i);
                                     if (j < w.need) (*w.f)(j, where[k]);
                                   }
                                 },
                                 &walk};
    return p.visit(s.bits, s.set, batches);
  }
  const size_t n = static_cast<size_t>(need);
  std::vector<uint64_t> key(n);
  for (size_t j = 0; j < n; ++j) {
    const uint64_t i = s.set == CarrierSet::classic ? j : orderat(s.order, j);
    key[j] = i << kBatchBits | j;
  }
  // The classic set keeps picture order.
  if (s.set != CarrierSet::classic) std::sort(key.begin(), key.end());
  std::vector<uint64_t> wanted(n);
  std::vector<uint64_t> where(n);
  for (size_t k = 0; k < n; ++k) wanted[k] = key[k] >> kBatchBits;
  CarrierQuery q{s.bits, s.set, wanted.data(), n, where.data()};
  const VisitEnd end = p.locate(&q, 1);
  if (end != VisitEnd::done) return end;
  for (size_t k = 0; k < n; ++k) f(key[k] & (kBatch - 1), where[k]);
  return VisitEnd::done;
}

uint64_t carriersfor(uint64_t nbytes, int bits) { return (nbytes * 8 + static_cast<uint64_t>(bits) - 1) / bits; }

// Appends carrier j's n low bits to the stream at bit j * n, from bit 7 of
// each stream byte on, as extraction packs them.
inline void gatherbits(uint8_t* stream, uint64_t nbits, uint64_t j, int n, unsigned b) {
  for (int t = 0; t < n; ++t) {
    const uint64_t bit = j * static_cast<uint64_t>(n) + static_cast<uint64_t>(t);
    if (bit < nbits && ((b >> (n - 1 - t)) & 1)) stream[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
  }
}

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

void hashidentity(void* ctx, const uint8_t* bytes, size_t n) {
  crypto_generichash_update(static_cast<crypto_generichash_state*>(ctx), bytes, n);
}

}  // namespace

VisitEnd measurepicture(Picture& p, PictureMeasure* m, uint8_t* salt) {
  if (salt == nullptr) return p.measure(m, nullptr);
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, COVER_SALT_BYTES);
  const IdentitySink sink{hashidentity, &st};
  const VisitEnd end = p.measure(m, &sink);
  crypto_generichash_final(&st, salt, COVER_SALT_BYTES);
  return end;
}

bool hidekeys(const char* password, size_t len, const uint8_t salt[COVER_SALT_BYTES], HideKeys* keys) {
  static_assert(COVER_SALT_BYTES == SEAL_SALT_BYTES);
  uint8_t master[SEAL_KEY_BYTES];
  if (!derivemaster(password, len, salt, sealcost(), master)) return false;
  uint8_t cipherkey[SEAL_KEY_BYTES];
  derivesubkey(master, kOrderKey, kKeyContext, keys->order, sizeof keys->order);
  derivesubkey(master, kCipherKey, kKeyContext, cipherkey, sizeof cipherkey);
  derivesubkey(master, kSealKey, kKeyContext, keys->aead, sizeof keys->aead);
  cipherpassword(cipherkey, keys->cipherpw);
  wipe(master, sizeof master);
  wipe(cipherkey, sizeof cipherkey);
  return true;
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

std::vector<uint8_t> gatherstream(Picture& p, const HideSetting& s, size_t nbytes, std::vector<uint64_t>* at) {
  nbytes = static_cast<size_t>(std::min<uint64_t>(nbytes, streambytes(s.carriers, s.bits)));
  std::vector<uint8_t> stream(nbytes);
  const uint64_t nbits = static_cast<uint64_t>(nbytes) * 8;
  const uint64_t need = std::min(carriersfor(nbytes, s.bits), s.carriers);
  // Where the carriers lie is kept when it takes no more memory than one
  // batch of the search.
  const bool keep = at != nullptr && need <= kBatch;
  if (at != nullptr) at->assign(keep ? need : 0, 0);
  visitstream(p, s, need, [&](uint64_t j, uint64_t where) {
    if (keep) (*at)[j] = where;
    gatherbits(stream.data(), nbits, j, s.bits, p.lowbits(where, s.bits));
  });
  return stream;
}

void gatherheads(Picture& p, const HideSetting* s, int count, size_t nbytes, std::vector<uint8_t>* heads) {
  std::vector<CarrierQuery> queries(static_cast<size_t>(count));
  std::vector<std::vector<uint64_t>> keys(static_cast<size_t>(count));
  std::vector<std::vector<uint64_t>> wanted(static_cast<size_t>(count));
  std::vector<std::vector<uint64_t>> where(static_cast<size_t>(count));
  for (int t = 0; t < count; ++t) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(nbytes, streambytes(s[t].carriers, s[t].bits)));
    heads[t].assign(len, 0);
    const uint64_t need = std::min(carriersfor(len, s[t].bits), s[t].carriers);
    std::vector<uint64_t>& key = keys[t];
    for (uint64_t j = 0; j < need; ++j) {
      key.push_back((s[t].set == CarrierSet::classic ? j : orderat(s[t].order, j)) << kBatchBits | j);
    }
    std::sort(key.begin(), key.end());
    for (const uint64_t k : key) wanted[t].push_back(k >> kBatchBits);
    where[t].resize(key.size());
    queries[t] = CarrierQuery{s[t].bits, s[t].set, wanted[t].data(), key.size(), where[t].data()};
  }
  p.locate(queries.data(), count);
  for (int t = 0; t < count; ++t) {
    const uint64_t nbits = static_cast<uint64_t>(heads[t].size()) * 8;
    for (size_t k = 0; k < keys[t].size(); ++k) {
      gatherbits(heads[t].data(), nbits, keys[t][k] & (kBatch - 1), s[t].bits, p.lowbits(where[t][k], s[t].bits));
    }
  }
}

HideOutcome hidedata(Picture& p, const HideSetting& s, const char* password, const uint8_t* data, size_t len) {
  HideOutcome r;
  // The stream a message typically needs, with a margin; the rare message
  // that needs more is carried again over all the stream it could need.
  const uint64_t carried = static_cast<uint64_t>(len) + HIDE_PREFIX;
  const uint64_t most = std::min(carried * static_cast<uint64_t>(s.limit + 1), streambytes(s.carriers, s.bits));
  const auto typical = static_cast<uint64_t>(static_cast<double>(carried) * averagewindow(s.limit) * 1.1) + 256;
  std::vector<uint64_t> at;
  std::vector<uint8_t> stream;
  MemEncryptIo io{nullptr, 0, data, len};
  ChainEnd end = ChainEnd::noise;
  for (uint64_t nbytes = std::min(typical, most); end == ChainEnd::noise; nbytes = most) {
    stream = gatherstream(p, s, static_cast<size_t>(nbytes), &at);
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
  auto put = [&](uint64_t j, uint64_t where) {
    unsigned v = p.lowbits(where, n);
    for (int t = 0; t < n; ++t) {
      const uint64_t bit = j * n + t;
      const unsigned place = 1u << (n - 1 - t);
      if (bit < nbits) {
        v = (stream[bit >> 3] & (0x80u >> (bit & 7))) ? v | place : v & ~place;
      } else if (cleartail) {
        v &= ~place;
      }
    }
    if (p.change(where, n, s.set, v, 0)) ++r.changed;
  };
  // Where the gathering noted the carriers, no second walk is needed.
  if (at.size() >= r.used) {
    for (uint64_t j = 0; j < r.used; ++j) put(j, at[j]);
  } else {
    visitstream(p, s, r.used, put);
  }
  return r;
}

bool revealdata(Picture& p, const HideSetting& s, const char* password, uint64_t minlen,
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
    const std::vector<uint8_t> part = gatherstream(p, s, static_cast<size_t>(nbytes));
    data->clear();
    const DecryptEnd r = decryptstream(part.data(), part.size(), password, s.limit, stream, data);
    if (r.prefix == 4 && r.written == r.datalen) return true;
    if (nbytes == most) return false;
  }
}

uint64_t fitsurely(uint64_t stream, int limit, size_t overhead) {
  const uint64_t carried = stream / static_cast<uint64_t>(limit + 1);
  return carried > overhead + HIDE_PREFIX ? carried - overhead - HIDE_PREFIX : 0;
}

uint64_t fitstypically(uint64_t stream, int limit, size_t overhead) {
  const auto carried = static_cast<uint64_t>(static_cast<double>(stream) / averagewindow(limit));
  return carried > overhead + HIDE_PREFIX ? carried - overhead - HIDE_PREFIX : 0;
}

uint64_t stealthbytes(uint64_t carriers, int bits) {
  const double budget = 0.01 * static_cast<double>(carriers) / kChangedPerByte[bits];
  return budget > static_cast<double>(HIDE_OVERHEAD + HIDE_PREFIX)
             ? static_cast<uint64_t>(budget) - HIDE_OVERHEAD - HIDE_PREFIX
             : 0;
}
