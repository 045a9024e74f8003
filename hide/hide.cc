#include "hide/hide.h"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "engine/chain.h"

namespace {

// Subkeys of a sealed picture's master key.
const char kKeyContext[8] = {'S', 'P', 'K', 'H', 'I', 'D', 'E', '2'};
constexpr uint64_t kOrderKey = 1;
constexpr uint64_t kCipherKey = 2;
constexpr uint64_t kSealKey = 3;
constexpr uint64_t kCoinKey = 4;
// The key of the salt's order, from the identity hash.
const char kSaltContext[8] = {'S', 'P', 'K', 'S', 'A', 'L', 'T', '2'};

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

// Carriers changed per carried byte at 1 bit per carrier: about four of a
// window's eight data bits differ from the noise they replace.
constexpr double kChangedPerByte = 4.0;

bool leftout(const std::vector<uint64_t>* ex, uint64_t where) {
  return ex != nullptr && std::binary_search(ex->begin(), ex->end(), where);
}

// The stream positions' carriers by sorting: key[k] = carrier index << 21 |
// stream position, sorted; where[k] its place.
VisitEnd sortedplaces(Picture& p, const HideSetting& s, uint64_t count, std::vector<uint64_t>* key,
                      std::vector<uint64_t>* where) {
  const size_t n = static_cast<size_t>(count);
  key->resize(n);
  for (size_t j = 0; j < n; ++j) {
    const uint64_t i = s.set == CarrierSet::classic ? j : orderat(s.order, j);
    (*key)[j] = i << kBatchBits | j;
  }
  // The classic set keeps picture order.
  if (s.set != CarrierSet::classic) std::sort(key->begin(), key->end());
  std::vector<uint64_t> wanted(n);
  where->resize(n);
  for (size_t k = 0; k < n; ++k) wanted[k] = (*key)[k] >> kBatchBits;
  CarrierQuery q{s.bits, s.set, wanted.data(), n, where->data()};
  return p.locate(&q, 1);
}

// Calls f(j, where) for every carrier whose stream position j is below
// need. The stream is the carriers in the setting's order with the places
// it leaves out skipped. Up to a batch of carriers are found by sorting
// their positions and walking once; more are found by inverting the order
// at every carrier, which needs no memory.
template <typename F>
VisitEnd visitstream(Picture& p, const HideSetting& s, uint64_t need, F&& f) {
  const std::vector<uint64_t>* ex = s.set == CarrierSet::sealed && s.exclude != nullptr && !s.exclude->empty()
                                        ? s.exclude
                                        : nullptr;
  need = std::min(need, streamcarriers(s));
  if (need == 0) return VisitEnd::done;
  const uint64_t count = std::min(need + (ex != nullptr ? ex->size() : 0), s.carriers);
  if (count <= kBatch) {
    std::vector<uint64_t> key;
    std::vector<uint64_t> where;
    const VisitEnd end = sortedplaces(p, s, count, &key, &where);
    if (end != VisitEnd::done) return end;
    if (ex == nullptr) {
      for (size_t k = 0; k < key.size(); ++k) f(key[k] & (kBatch - 1), where[k]);
      return VisitEnd::done;
    }
    std::vector<uint64_t> byposition(key.size());
    for (size_t k = 0; k < key.size(); ++k) byposition[key[k] & (kBatch - 1)] = where[k];
    uint64_t j = 0;
    for (size_t k = 0; k < byposition.size() && j < need; ++k) {
      if (!leftout(ex, byposition[k])) f(j++, byposition[k]);
    }
    return VisitEnd::done;
  }
  // The positions the left-out places hold, which the stream skips.
  std::vector<uint64_t> skipped;
  using Fn = std::remove_reference_t<F>;
  struct Walk {
    const HideSetting* s;
    const std::vector<uint64_t>* ex;
    std::vector<uint64_t>* skipped;
    uint64_t need;
    Fn* f;
  } walk{&s, ex, &skipped, need, &f};
  if (ex != nullptr) {
    const CarrierBatches find{[](void* ctx, uint64_t first, const uint64_t* where, size_t n) {
                                const Walk& w = *static_cast<const Walk*>(ctx);
                                for (size_t k = 0; k < n; ++k) {
                                  if (leftout(w.ex, where[k])) w.skipped->push_back(orderindex(w.s->order, first + k));
                                }
                              },
                              &walk};
    const VisitEnd end = p.visit(s.bits, s.set, find);
    if (end != VisitEnd::done) return end;
    std::sort(skipped.begin(), skipped.end());
  }
  const CarrierBatches batches{[](void* ctx, uint64_t first, const uint64_t* where, size_t n) {
                                 const Walk& w = *static_cast<const Walk*>(ctx);
                                 const bool classic = w.s->set == CarrierSet::classic;
                                 for (size_t k = 0; k < n; ++k) {
                                   const uint64_t i = first + k;
                                   uint64_t j = classic ? i : orderindex(w.s->order, i);
                                   if (w.ex != nullptr) {
                                     if (leftout(w.ex, where[k])) continue;
                                     j -= static_cast<uint64_t>(
                                         std::lower_bound(w.skipped->begin(), w.skipped->end(), j) - w.skipped->begin());
                                   }
                                   if (j < w.need) (*w.f)(j, where[k]);
                                 }
                               },
                               &walk};
  return p.visit(s.bits, s.set, batches);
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

// libsodium's calls here fail only on arguments outside their limits,
// which these never are: a failure is a fault of this program.
void must(int result) {
  if (result != 0) abort();
}

// The identity's bytes are hashed on a second thread while the walk goes
// on: on a photograph the hash costs about as much as the walk. The bytes
// go through a few slots of a megabyte, hashed in the order they came; a
// picture of less than a slot, or no thread, is hashed in place.
struct HashPipe {
  static constexpr size_t kSlot = size_t{1} << 20;
  static constexpr unsigned kSlots = 4;
  crypto_generichash_state* st = nullptr;
  std::vector<uint8_t> slot[kSlots];
  size_t length[kSlots] = {};
  size_t fill = 0;          // bytes in the slot being filled
  uint64_t handed = 0;      // slots handed to the worker
  uint64_t hashed = 0;      // slots it has hashed
  bool closed = false;      // no more slots come
  bool threaded = false;
  pthread_t worker{};
  std::mutex mu;
  std::condition_variable cv;
};

void* hashworker(void* arg) {
  HashPipe& h = *static_cast<HashPipe*>(arg);
  std::unique_lock<std::mutex> lock(h.mu);
  for (;;) {
    h.cv.wait(lock, [&h] { return h.hashed < h.handed || h.closed; });
    if (h.hashed == h.handed) return nullptr;
    const unsigned k = static_cast<unsigned>(h.hashed % HashPipe::kSlots);
    lock.unlock();
    must(crypto_generichash_update(h.st, h.slot[k].data(), h.length[k]));
    lock.lock();
    ++h.hashed;
    h.cv.notify_all();
  }
}

// Hands the filled slot to the worker, started with the first one, and
// waits for a free slot to fill next.
void handslot(HashPipe& h) {
  const unsigned k = static_cast<unsigned>(h.handed % HashPipe::kSlots);
  h.length[k] = h.fill;
  h.fill = 0;
  if (h.handed == 0 && !h.threaded) h.threaded = pthread_create(&h.worker, nullptr, hashworker, &h) == 0;
  if (!h.threaded) {
    must(crypto_generichash_update(h.st, h.slot[k].data(), h.length[k]));
    ++h.handed;
    ++h.hashed;
    return;
  }
  std::unique_lock<std::mutex> lock(h.mu);
  ++h.handed;
  h.cv.notify_all();
  h.cv.wait(lock, [&h] { return h.handed - h.hashed < HashPipe::kSlots; });
}

void pipeidentity(void* ctx, const uint8_t* bytes, size_t n) {
  HashPipe& h = *static_cast<HashPipe*>(ctx);
  while (n > 0) {
    std::vector<uint8_t>& into = h.slot[h.handed % HashPipe::kSlots];
    if (into.empty()) into.resize(HashPipe::kSlot);
    const size_t take = std::min(n, HashPipe::kSlot - h.fill);
    memcpy(into.data() + h.fill, bytes, take);
    h.fill += take;
    bytes += take;
    n -= take;
    if (h.fill == HashPipe::kSlot) handslot(h);
  }
}

// Ends the pipe: the worker hashes what it was handed, then the last,
// partly filled slot is hashed here.
void closepipe(HashPipe& h) {
  if (h.threaded) {
    {
      std::lock_guard<std::mutex> lock(h.mu);
      h.closed = true;
      h.cv.notify_all();
    }
    pthread_join(h.worker, nullptr);
  }
  if (h.fill > 0) must(crypto_generichash_update(h.st, h.slot[h.handed % HashPipe::kSlots].data(), h.fill));
}

}  // namespace

VisitEnd measurepicture(Picture& p, PictureMeasure* m, uint8_t* identity) {
  if (identity == nullptr) return p.measure(m, nullptr);
  if (!sealinit()) abort();
  crypto_generichash_state st;
  must(crypto_generichash_init(&st, nullptr, 0, IDENTITY_BYTES));
  HashPipe pipe;
  pipe.st = &st;
  const IdentitySink sink{pipeidentity, &pipe};
  const VisitEnd end = p.measure(m, &sink);
  closepipe(pipe);
  must(crypto_generichash_final(&st, identity, IDENTITY_BYTES));
  return end;
}

bool saltplaces(Picture& p, const uint8_t identity[IDENTITY_BYTES], uint64_t carriers1, std::vector<uint64_t>* places,
                std::vector<uint64_t>* sorted) {
  places->clear();
  if (sorted != nullptr) sorted->clear();
  if (carriers1 < SALT_CARRIERS) return false;
  uint8_t key[32];
  must(crypto_kdf_derive_from_key(key, sizeof key, 1, kSaltContext, identity));
  HideSetting s;
  s.bits = 1;
  s.order = makeorder(key, carriers1);
  s.carriers = carriers1;
  std::vector<uint64_t> sortkey;
  std::vector<uint64_t> where;
  if (sortedplaces(p, s, SALT_CARRIERS, &sortkey, &where) != VisitEnd::done) return false;
  places->resize(SALT_CARRIERS);
  for (size_t k = 0; k < SALT_CARRIERS; ++k) (*places)[sortkey[k] & (kBatch - 1)] = where[k];
  if (sorted != nullptr) {
    *sorted = *places;
    std::sort(sorted->begin(), sorted->end());
  }
  return true;
}

void readsalt(const Picture& p, const std::vector<uint64_t>& places, uint8_t salt[SALT_BYTES]) {
  memset(salt, 0, SALT_BYTES);
  for (size_t k = 0; k < SALT_CARRIERS; ++k) {
    salt[k >> 3] |= static_cast<uint8_t>(p.lowbits(places[k], 1) << (7 - (k & 7)));
  }
}

uint64_t writesalt(Picture& p, const std::vector<uint64_t>& places, const uint8_t salt[SALT_BYTES], Coins* coins) {
  uint64_t changed = 0;
  for (size_t k = 0; k < SALT_CARRIERS; ++k) {
    const unsigned bit = (salt[k >> 3] >> (7 - (k & 7))) & 1;
    changed += p.change(places[k], 1, CarrierSet::sealed, bit, coin(coins)) ? 1 : 0;
  }
  return changed;
}

void coinsinit(Coins* c, const uint8_t key[32]) {
  *c = Coins{};
  memcpy(c->key, key, sizeof c->key);
}

unsigned coin(Coins* c) {
  if (c->used == 512) {
    static const uint8_t kZero[64] = {};
    static const uint8_t kNonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
    must(crypto_stream_chacha20_ietf_xor_ic(c->bits, kZero, sizeof c->bits, kNonce,
                                            static_cast<uint32_t>(c->block++), c->key));
    c->used = 0;
  }
  const unsigned b = (c->bits[c->used >> 3] >> (c->used & 7)) & 1;
  ++c->used;
  return b;
}

bool hidekeys(const char* password, size_t len, const uint8_t salt[SALT_BYTES], HideKeys* keys) {
  static_assert(SALT_BYTES == SEAL_SALT_BYTES);
  uint8_t master[SEAL_KEY_BYTES];
  if (!derivemaster(password, len, salt, sealcost(), master)) return false;
  uint8_t cipherkey[SEAL_KEY_BYTES];
  const bool ok = derivesubkey(master, kOrderKey, kKeyContext, keys->order, sizeof keys->order) &&
                  derivesubkey(master, kCipherKey, kKeyContext, cipherkey, sizeof cipherkey) &&
                  derivesubkey(master, kSealKey, kKeyContext, keys->aead, sizeof keys->aead) &&
                  derivesubkey(master, kCoinKey, kKeyContext, keys->coins, sizeof keys->coins);
  if (ok) cipherpassword(cipherkey, keys->cipherpw);
  wipe(master, sizeof master);
  wipe(cipherkey, sizeof cipherkey);
  return ok;
}

std::vector<uint8_t> sealmessage(const uint8_t* msg, size_t len, const HideKeys& keys,
                                 const uint8_t identity[IDENTITY_BYTES], const uint8_t nonce[HIDE_NONCE_BYTES]) {
  static_assert(HIDE_NONCE_BYTES == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  static_assert(HIDE_TAG_BYTES == crypto_aead_xchacha20poly1305_ietf_ABYTES);
  std::vector<uint8_t> out(HIDE_NONCE_BYTES + len + HIDE_TAG_BYTES);
  memcpy(out.data(), nonce, HIDE_NONCE_BYTES);
  unsigned long long sealed = 0;
  must(crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + HIDE_NONCE_BYTES, &sealed, msg, len, identity,
                                                  IDENTITY_BYTES, nullptr, nonce, keys.aead));
  return out;
}

bool openmessage(const uint8_t* payload, size_t len, const HideKeys& keys, const uint8_t identity[IDENTITY_BYTES],
                 std::vector<uint8_t>* msg) {
  if (len < HIDE_OVERHEAD) return false;
  msg->resize(len - HIDE_OVERHEAD);
  unsigned long long got = 0;
  const int r = crypto_aead_xchacha20poly1305_ietf_decrypt(msg->data(), &got, nullptr, payload + HIDE_NONCE_BYTES,
                                                           len - HIDE_NONCE_BYTES, identity, IDENTITY_BYTES, payload,
                                                           keys.aead);
  if (r != 0) msg->clear();
  return r == 0;
}

std::vector<uint8_t> gatherstream(Picture& p, const HideSetting& s, size_t nbytes, std::vector<uint64_t>* at) {
  nbytes = static_cast<size_t>(std::min<uint64_t>(nbytes, streambytes(streamcarriers(s), s.bits)));
  std::vector<uint8_t> stream(nbytes);
  const uint64_t nbits = static_cast<uint64_t>(nbytes) * 8;
  const uint64_t need = std::min(carriersfor(nbytes, s.bits), streamcarriers(s));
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
  const auto n = static_cast<size_t>(count);
  std::vector<CarrierQuery> queries(n);
  std::vector<std::vector<uint64_t>> keys(n);
  std::vector<std::vector<uint64_t>> wanted(n);
  std::vector<std::vector<uint64_t>> where(n);
  std::vector<uint64_t> need(n);
  for (size_t t = 0; t < n; ++t) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(nbytes, streambytes(streamcarriers(s[t]), s[t].bits)));
    heads[t].assign(len, 0);
    need[t] = std::min(carriersfor(len, s[t].bits), streamcarriers(s[t]));
    const uint64_t extra = s[t].set == CarrierSet::sealed && s[t].exclude != nullptr ? s[t].exclude->size() : 0;
    const uint64_t cand = std::min(need[t] + extra, s[t].carriers);
    std::vector<uint64_t>& key = keys[t];
    for (uint64_t j = 0; j < cand; ++j) {
      key.push_back((s[t].set == CarrierSet::classic ? j : orderat(s[t].order, j)) << kBatchBits | j);
    }
    std::sort(key.begin(), key.end());
    for (const uint64_t k : key) wanted[t].push_back(k >> kBatchBits);
    where[t].resize(key.size());
    queries[t] = CarrierQuery{s[t].bits, s[t].set, wanted[t].data(), key.size(), where[t].data()};
  }
  p.locate(queries.data(), count);
  for (size_t t = 0; t < n; ++t) {
    const std::vector<uint64_t>* ex = s[t].set == CarrierSet::sealed ? s[t].exclude : nullptr;
    std::vector<uint64_t> byposition(keys[t].size());
    for (size_t k = 0; k < keys[t].size(); ++k) byposition[keys[t][k] & (kBatch - 1)] = where[t][k];
    const uint64_t nbits = static_cast<uint64_t>(heads[t].size()) * 8;
    uint64_t j = 0;
    for (size_t k = 0; k < byposition.size() && j < need[t]; ++k) {
      if (leftout(ex, byposition[k])) continue;
      gatherbits(heads[t].data(), nbits, j++, s[t].bits, p.lowbits(byposition[k], s[t].bits));
    }
  }
}

HideOutcome hidedata(Picture& p, const HideSetting& s, const char* password, const uint8_t* data, size_t len,
                     Coins* coins) {
  HideOutcome r;
  // The stream a message typically needs, with a margin; the rare message
  // that needs more is carried again over all the stream it could need.
  const uint64_t carried = static_cast<uint64_t>(len) + HIDE_PREFIX;
  const uint64_t most = std::min(carried * static_cast<uint64_t>(s.limit + 1), streambytes(streamcarriers(s), s.bits));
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
    if (p.change(where, n, s.set, v, coins != nullptr ? coin(coins) : 0)) ++r.changed;
  };
  // Where the gathering noted the carriers, no second walk is needed.
  if (at.size() >= r.used) {
    for (uint64_t j = 0; j < r.used; ++j) put(j, at[j]);
  } else {
    visitstream(p, s, r.used, put);
  }
  return r;
}

HideOutcome hidesealed(Picture& p, const HideSetting& s, const HideKeys& keys, const uint8_t identity[IDENTITY_BYTES],
                       const uint8_t* msg, size_t len, Coins* coins) {
  HideOutcome out;
  for (int attempt = 0; attempt < HIDE_NONCE_TRIES && !out.fitted; ++attempt) {
    uint8_t nonce[HIDE_NONCE_BYTES];
    randombytes_buf(nonce, sizeof nonce);
    std::vector<uint8_t> payload = sealmessage(msg, len, keys, identity, nonce);
    out = hidedata(p, s, keys.cipherpw, payload.data(), payload.size(), coins);
    sodium_memzero(payload.data(), payload.size());
  }
  return out;
}

bool revealdata(Picture& p, const HideSetting& s, const char* password, uint64_t minlen,
                const std::vector<uint8_t>& head, std::vector<uint8_t>* data) {
  const uint64_t stream = streambytes(streamcarriers(s), s.bits);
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

uint64_t stealthbytes(uint64_t carriers1, double share) {
  const double budget = share * static_cast<double>(carriers1) / kChangedPerByte;
  return budget > static_cast<double>(HIDE_OVERHEAD + HIDE_PREFIX)
             ? static_cast<uint64_t>(budget) - HIDE_OVERHEAD - HIDE_PREFIX
             : 0;
}
