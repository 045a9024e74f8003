// The key derivation that both programs' sealed modes share: one Argon2id
// derivation of the password with a salt, then independent subkeys from the
// result. One Argon2id is the cheapest test an attacker has of a password
// guess, so its cost is what the sealed modes' strength rests on.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t SEAL_SALT_BYTES = 16;
inline constexpr size_t SEAL_KEY_BYTES = 32;
// A subkey handed to the cipher as its password: 64 hexadecimal characters.
inline constexpr size_t SEAL_CIPHER_PASSWORD_CHARS = 64;

// Cost of one derivation.
struct SealCost {
  unsigned long long ops;
  size_t mem;
};

// The cost every sealed file and picture is made with (about half a second
// to a second and 256 MiB; bench's seal_kdfcost measures it). Stored files
// depend on it: never change it.
SealCost sealcost();

// Initialises the library; false when it cannot be used. Every function
// here that starts a derivation or a stream calls it first, so a caller
// needs it only before its own use of the library.
bool sealinit();

// Derives the master key from password[0..len) and salt. False when the
// derivation could not run (usually: not enough memory).
bool derivemaster(const char* password, size_t len, const uint8_t salt[SEAL_SALT_BYTES], SealCost cost,
                  uint8_t master[SEAL_KEY_BYTES]);

// Subkey number id of the master key in the context ctx (exactly eight
// characters), len 16..64 bytes. False, with out wiped, when the library
// refuses it (a length out of range, or a library that cannot start).
[[nodiscard]] bool derivesubkey(const uint8_t master[SEAL_KEY_BYTES], uint64_t id, const char ctx[8], uint8_t* out,
                                size_t len);

// The subkey as the password the cipher takes: lower-case hexadecimal and a
// terminating zero.
void cipherpassword(const uint8_t key[SEAL_KEY_BYTES], char out[SEAL_CIPHER_PASSWORD_CHARS + 1]);

// Wipes secret bytes in a way the compiler cannot drop.
void wipe(void* p, size_t len);
