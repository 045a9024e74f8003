// One-step hiding over a picture in memory: the core of speckler's S
// (hide), R (reveal) and C (capacity).
//
// The picture's identity (what hiding never changes, as its format says)
// is hashed. A random salt is stored in carriers that the identity alone
// chooses; Argon2id of the password and the salt gives the keys. The
// message is sealed (XChaCha20-Poly1305, the identity as associated data),
// carried through the channel cipher with the carrier stream as its noise,
// and the cipher's output goes back into the same carriers, visited in an
// order the password keys, the salt's carriers left out. The format's
// change rule moves each changed carrier as little as it can. Nothing here
// reads or writes files or prints: callers get outcomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hide/order.h"
#include "picture/picture.h"
#include "seal/kdf.h"

inline constexpr size_t HIDE_NONCE_BYTES = 24;
inline constexpr size_t HIDE_TAG_BYTES = 16;
// What sealing adds to a message, and the cipher's length prefix.
inline constexpr size_t HIDE_OVERHEAD = HIDE_NONCE_BYTES + HIDE_TAG_BYTES;
inline constexpr size_t HIDE_PREFIX = 4;

// 32 bytes of BLAKE2b over the picture's identity.
inline constexpr size_t IDENTITY_BYTES = 32;
// The salt: random for every message, one bit in each of this many
// carriers of the 1-bit sealed set.
inline constexpr size_t SALT_BYTES = 16;
inline constexpr size_t SALT_CARRIERS = SALT_BYTES * 8;

// One walk over the picture: its carriers and, when identity is not null,
// the hash of its identity.
VisitEnd measurepicture(Picture& p, PictureMeasure* m, uint8_t* identity);

// The places of the salt's carriers, in the order of the salt's bits: the
// first SALT_CARRIERS of the carriers1 carriers of the 1-bit sealed set in
// an order keyed by the identity alone; and, given sorted, the same places
// in ascending order, which a message's stream leaves out (its exclude).
// False when there are too few.
bool saltplaces(Picture& p, const uint8_t identity[IDENTITY_BYTES], uint64_t carriers1, std::vector<uint64_t>* places,
                std::vector<uint64_t>* sorted = nullptr);
void readsalt(const Picture& p, const std::vector<uint64_t>& places, uint8_t salt[SALT_BYTES]);

// The keys of a sealed picture, from one Argon2id derivation: the order of
// the payload's carriers, the cipher's password, the sealing key, and the
// key of the coins that choose the direction of a change.
struct HideKeys {
  uint8_t order[32];
  char cipherpw[SEAL_CIPHER_PASSWORD_CHARS + 1];
  uint8_t aead[32];
  uint8_t coins[32];
};

// False when the derivation could not run (not enough memory).
bool hidekeys(const char* password, size_t len, const uint8_t salt[SALT_BYTES], HideKeys* keys);

// nonce, then the message sealed under keys.aead with the identity as
// associated data.
std::vector<uint8_t> sealmessage(const uint8_t* msg, size_t len, const HideKeys& keys,
                                 const uint8_t identity[IDENTITY_BYTES], const uint8_t nonce[HIDE_NONCE_BYTES]);
// The message of a sealed payload; false when it does not verify.
bool openmessage(const uint8_t* payload, size_t len, const HideKeys& keys, const uint8_t identity[IDENTITY_BYTES],
                 std::vector<uint8_t>* msg);

// Random bits for the change rule, from a key: a carrier's change that may
// go up or down takes one.
struct Coins {
  uint8_t key[32] = {};
  uint64_t block = 0;
  uint8_t bits[64] = {};
  unsigned used = 512;
};
void coinsinit(Coins* c, const uint8_t key[32]);
unsigned coin(Coins* c);

// Puts the salt into its carriers; returns how many changed.
uint64_t writesalt(Picture& p, const std::vector<uint64_t>& places, const uint8_t salt[SALT_BYTES], Coins* coins);

// Where a message goes: the bits per carrier, the cipher's window limit,
// the carrier set and, for the sealed set, the order and the places it
// leaves out (the salt's, sorted).
struct HideSetting {
  int bits = 1;
  int limit = 5;
  CarrierSet set = CarrierSet::sealed;
  CarrierOrder order{};
  uint64_t carriers = 0;  // of the set for bits
  const std::vector<uint64_t>* exclude = nullptr;
};

// The carriers a setting's stream may take: those of its set, less any it
// leaves out.
inline uint64_t streamcarriers(const HideSetting& s) {
  const uint64_t out = s.exclude != nullptr ? s.exclude->size() : 0;
  return s.carriers > out ? s.carriers - out : 0;
}

// The first nbytes of the carrier stream: the low bits of the carriers in
// stream order, packed from bit 7. With at, notes where the carriers lie
// when that costs no more memory than finding them (else at is empty).
std::vector<uint8_t> gatherstream(Picture& p, const HideSetting& s, size_t nbytes, std::vector<uint64_t>* at = nullptr);

// The first nbytes of the streams of several settings (each with its own
// bits and order), in one walk where the format can.
void gatherheads(Picture& p, const HideSetting* s, int count, size_t nbytes, std::vector<uint8_t>* heads);

struct HideOutcome {
  bool fitted = false;
  uint64_t used = 0;     // carriers that took cipher output
  uint64_t changed = 0;  // of them, carriers whose value changed
};

// Encrypts data (prefixed with its length) with the cipher under password
// and the carrier stream as noise, and puts the output back into the
// carriers, a change's direction from coins (none: 0) where it may go
// either way.
// Nothing changes when it does not fit.
HideOutcome hidedata(Picture& p, const HideSetting& s, const char* password, const uint8_t* data, size_t len,
                     Coins* coins);

// Tries of a sealed message that nearly fills its carriers: each fresh
// nonce gives other ciphertext, and so other cipher windows, so whether a
// message below the typical capacity fits no longer rests on one draw.
inline constexpr int HIDE_NONCE_TRIES = 8;

// Seals msg (a fresh random nonce each try) and hides it as hidedata does,
// up to HIDE_NONCE_TRIES times until it fits.
HideOutcome hidesealed(Picture& p, const HideSetting& s, const HideKeys& keys, const uint8_t identity[IDENTITY_BYTES],
                       const uint8_t* msg, size_t len, Coins* coins);

// Decrypts what the setting's carriers hold into *data; head is the start of
// their stream (128 bytes hold any length prefix). False when the declared
// length is implausible (below minlen, or more than the carriers hold) or
// the stream ends before it.
bool revealdata(Picture& p, const HideSetting& s, const char* password, uint64_t minlen,
                const std::vector<uint8_t>& head, std::vector<uint8_t>* data);

// Stream bytes a carrier set holds at bits.
inline uint64_t streambytes(uint64_t carriers, int bits) { return carriers * static_cast<uint64_t>(bits) / 8; }

// The largest message (overhead bytes of sealing apart) that surely fits a
// stream at the window limit: every carried byte may take limit + 1 noise
// bytes.
uint64_t fitsurely(uint64_t stream, int limit, size_t overhead);
// The largest that typically fits: the cipher's windows average fewer.
uint64_t fitstypically(uint64_t stream, int limit, size_t overhead);
// The largest sealed message that changes at most share of the carriers1
// carriers of the 1-bit set (the picture's stealthshare).
uint64_t stealthbytes(uint64_t carriers1, double share);
// What a sealed message adds to the stream besides its own bytes.
inline constexpr size_t SEALED_EXTRA = HIDE_OVERHEAD + HIDE_PREFIX;
