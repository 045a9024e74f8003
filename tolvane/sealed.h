// Sealed mode (-a). The file is sealed first (seal/stream.h) under a key
// derived from the password and a random salt, and the cipher then carries
// the sealed stream, keyed by a second key derived with it. The file holds
// the header (unless -n), the salt in the clear, then the cipher's windows;
// the length prefix counts the sealed stream's bytes.
//
// Testing a password guess then costs one Argon2id derivation, decryption
// leaves data only when the whole stream verified, and the cipher's
// plaintext is random, so nothing of the file's structure shows.
#pragma once

#include <cstdint>

#include "seal/kdf.h"
#include "tolvane/run.h"

// Exit status when a sealed file does not verify: wrong password, wrong
// settings, damage or truncation.
inline constexpr int EXIT_SEALFAIL = 6;

// Subkey numbers under the context "TOLVSEAL": the cipher's password and
// the stream's key. Stored files depend on them.
inline constexpr uint64_t SEALKEY_CIPHER = 1;
inline constexpr uint64_t SEALKEY_STREAM = 2;

// The largest file -a encrypts: its sealed stream must fit the length
// prefix.
uint64_t sealedmaxplain();

// Encrypts run.infile (run.insize bytes) sealed: draws the salt, derives
// the keys from run.cs.password at cost (the buffer then holds the cipher's
// key), writes the header unless -n and the salt, and runs the encryption
// pass over the sealed stream, which replaces run.infile. Returns the
// pass's status.
int sealedencrypt(TolvaneRun& run, SealCost cost);

// Decrypts a sealed file from run.infile to run.outfile, opening the stream
// as the windows are decoded. Returns EXIT_OK only when the final chunk
// verified; EXIT_SEALFAIL, after its message, for anything that does not
// verify; EXIT_IO for a failed read or write. Only verified data is ever
// written, but on any status other than EXIT_OK the caller must drop the
// output.
int sealeddecrypt(TolvaneRun& run, SealCost cost);
