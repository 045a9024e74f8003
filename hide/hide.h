// One-step hiding: speckler's S (hide), R (reveal) and C (capacity).
//
// A message is sealed (XChaCha20-Poly1305 under a key derived from the
// password and the cover), carried through the channel cipher with the
// cover's carrier stream as its noise, and the cipher's output goes back
// into the same carriers. The carriers are visited in a keyed order and
// chosen so that hiding leaves nothing a structural test can see. Only the
// stego picture (or the revealed message) is ever written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hide/cover.h"
#include "hide/order.h"
#include "seal/kdf.h"
#include "speckler/run.h"

inline constexpr int SPK_NOMESSAGE = 13;  // R: nothing verified under this password

inline constexpr size_t HIDE_NONCE_BYTES = 24;
inline constexpr size_t HIDE_TAG_BYTES = 16;
// What sealing adds to a message, and the cipher's length prefix.
inline constexpr size_t HIDE_OVERHEAD = HIDE_NONCE_BYTES + HIDE_TAG_BYTES;
inline constexpr size_t HIDE_PREFIX = 4;

// The three keys of a sealed picture, from one Argon2id derivation.
struct HideKeys {
  uint8_t order[32];
  char cipherpw[SEAL_CIPHER_PASSWORD_CHARS + 1];
  uint8_t aead[32];
};

bool hidekeys(const char* password, size_t len, const uint8_t salt[COVER_SALT_BYTES], HideKeys* keys);

// nonce, then the message sealed under keys.aead with the cover salt as
// associated data.
std::vector<uint8_t> sealmessage(const uint8_t* msg, size_t len, const HideKeys& keys,
                                 const uint8_t salt[COVER_SALT_BYTES], const uint8_t nonce[HIDE_NONCE_BYTES]);
// The message of a sealed payload; false when it does not verify.
bool openmessage(const uint8_t* payload, size_t len, const HideKeys& keys, const uint8_t salt[COVER_SALT_BYTES],
                 std::vector<uint8_t>* msg);

// Where a message goes: the bits per carrier, the cipher's window limit,
// the carrier set and, for the sealed set, the order.
struct HideSetting {
  int bits = 1;
  int limit = 5;
  CarrierSet set = CarrierSet::sealed;
  CarrierOrder order{};
  uint64_t carriers = 0;  // of the set for bits
};

// The first nbytes of the carrier stream: the low bits of the carriers in
// stream order, packed from bit 7. With at, notes where the carriers lie
// when that costs no more memory than finding them (else at is empty).
std::vector<uint8_t> gatherstream(Cover& c, const HideSetting& s, size_t nbytes, std::vector<size_t>* at = nullptr);

// The first nbytes of the streams of several sealed settings (each with its
// own bits and order), in one walk.
void gatherheads(Cover& c, const HideSetting* s, int count, size_t nbytes, std::vector<uint8_t>* heads);

struct HideOutcome {
  bool fitted = false;
  uint64_t used = 0;     // carriers that took cipher output
  uint64_t changed = 0;  // of them, carriers whose value changed
};

// Encrypts data (prefixed with its length) with the cipher under password
// and the carrier stream as noise, and puts the output back into the
// carriers. Nothing changes when it does not fit.
HideOutcome hidedata(Cover& c, const HideSetting& s, const char* password, const uint8_t* data, size_t len);

// Decrypts what the setting's carriers hold into *data; head is the start of
// their stream (128 bytes hold any length prefix). False when the declared
// length is implausible (below minlen, or more than the carriers hold) or
// the stream ends before it.
bool revealdata(Cover& c, const HideSetting& s, const char* password, uint64_t minlen,
                const std::vector<uint8_t>& head, std::vector<uint8_t>* data);

// Stream bytes a carrier set holds at bits.
inline uint64_t streambytes(uint64_t carriers, int bits) { return carriers * static_cast<uint64_t>(bits) / 8; }

// Entries of the commands; files are the command's arguments after the
// letter. They print their own messages and return the exit status.
int hidecommand(SpecklerRun& run, int nargs, char** args);
int revealcommand(SpecklerRun& run, int nargs, char** args);
int capacitycommand(SpecklerRun& run, int nargs, char** args);
