/*
 * Wraps libsodium: Argon2id at its moderate limits turns a password and salt into a master key,
 * and crypto_kdf derives numbered subkeys of that key per eight-character context. The
 * static_asserts tie the header's sizes to the library's. Each derivation initialises the library
 * itself, and a refused subkey is wiped.
 */
#include "seal/kdf.h"

#include <sodium.h>

SealCost sealcost() { return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE}; }

// sodium_init returns 1 when the library is already initialised, so only a negative value means
// failure.
bool sealinit() { return sodium_init() >= 0; }

bool derivemaster(const char* password, size_t len, const uint8_t salt[SEAL_SALT_BYTES], SealCost cost,
                  uint8_t master[SEAL_KEY_BYTES]) {
  static_assert(SEAL_SALT_BYTES == crypto_pwhash_SALTBYTES);
  if (!sealinit()) return false;
  return crypto_pwhash(master, SEAL_KEY_BYTES, password, len, salt, cost.ops, cost.mem,
                       crypto_pwhash_ALG_ARGON2ID13) == 0;
}

bool derivesubkey(const uint8_t master[SEAL_KEY_BYTES], uint64_t id, const char ctx[8], uint8_t* out, size_t len) {
  static_assert(SEAL_KEY_BYTES == crypto_kdf_KEYBYTES);
  if (sealinit() && crypto_kdf_derive_from_key(out, len, id, ctx, master) == 0) return true;
  sodium_memzero(out, len);
  return false;
}

void cipherpassword(const uint8_t key[SEAL_KEY_BYTES], char out[SEAL_CIPHER_PASSWORD_CHARS + 1]) {
  // The sizes are fixed here, so the conversion cannot fail; it returns out.
  sodium_bin2hex(out, SEAL_CIPHER_PASSWORD_CHARS + 1, key, SEAL_KEY_BYTES);
}

void wipe(void* p, size_t len) { sodium_memzero(p, len); }
