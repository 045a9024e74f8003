// A sealed stream: the data cut into chunks of 64 KiB, each sealed with
// XChaCha20-Poly1305 (libsodium's secretstream) and carrying its own tag,
// the last one marked final. A stream that was changed, reordered, cut
// short or extended does not open, and memory stays constant however long
// the stream is.
//
// Layout: a 24-byte header (the stream's random nonce), then every chunk's
// sealed bytes (its data plus 17). An empty stream is one final chunk of
// no data.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "seal/kdf.h"

inline constexpr size_t SEAL_CHUNK_BYTES = 65536;
inline constexpr size_t SEAL_HEADER_BYTES = 24;
inline constexpr size_t SEAL_TAG_BYTES = 17;
inline constexpr size_t SEAL_SEALED_CHUNK_BYTES = SEAL_CHUNK_BYTES + SEAL_TAG_BYTES;

// Sealed length of n data bytes.
uint64_t sealedsize(uint64_t n);

// The largest data length whose sealed length is at most limit (limit at
// least the sealed length of nothing).
uint64_t sealedplainlimit(uint64_t limit);

// True when n is the sealed length of some data length.
bool sealedsizevalid(uint64_t n);

struct SealPush {
  crypto_secretstream_xchacha20poly1305_state st;
};

// Starts sealing under key; the header to write first goes to header.
// The nonce comes from the library's random source. False when the library
// cannot start or refuses.
[[nodiscard]] bool sealstart(SealPush& s, const uint8_t key[SEAL_KEY_BYTES], uint8_t header[SEAL_HEADER_BYTES]);

// Seals n (at most SEAL_CHUNK_BYTES) data bytes into out, n + SEAL_TAG_BYTES
// bytes; final marks the last chunk. False for a longer chunk or when the
// library refuses; the stream is then unusable.
[[nodiscard]] bool sealchunk(SealPush& s, const uint8_t* in, size_t n, bool final, uint8_t* out);

struct SealPull {
  crypto_secretstream_xchacha20poly1305_state st;
};

// Starts opening a stream with the header it began with; false when the
// header cannot be used.
bool openstart(SealPull& s, const uint8_t key[SEAL_KEY_BYTES], const uint8_t header[SEAL_HEADER_BYTES]);

// Opens one sealed chunk of n bytes (SEAL_TAG_BYTES to
// SEAL_SEALED_CHUNK_BYTES) into out (n - SEAL_TAG_BYTES bytes). False when
// it does not verify; *final tells whether it was marked last.
bool openchunk(SealPull& s, const uint8_t* in, size_t n, uint8_t* out, bool* final);
