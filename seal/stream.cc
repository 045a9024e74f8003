/*
 * Seals data in chunks with libsodium's XChaCha20-Poly1305 secretstream and computes sealed sizes.
 * A writer calls sealstart once, then sealchunk for each chunk with final set on the last one. A
 * reader calls openstart with the same key and header, then openchunk for each chunk until final
 * is reported. SealPush and SealPull each hold one stream's library state.
 */
#include "seal/stream.h"

static_assert(SEAL_HEADER_BYTES == crypto_secretstream_xchacha20poly1305_HEADERBYTES);
static_assert(SEAL_TAG_BYTES == crypto_secretstream_xchacha20poly1305_ABYTES);
static_assert(SEAL_KEY_BYTES == crypto_secretstream_xchacha20poly1305_KEYBYTES);

uint64_t sealedsize(uint64_t n) {
  // No data still costs one empty final chunk, but an exact multiple of the chunk size gets no
  // extra empty chunk: 65537 bytes is 2 chunks, so 24 + 65537 + 34 = 65595.
  const uint64_t chunks = n == 0 ? 1 : (n + SEAL_CHUNK_BYTES - 1) / SEAL_CHUNK_BYTES;
  return SEAL_HEADER_BYTES + n + chunks * SEAL_TAG_BYTES;
}

uint64_t sealedplainlimit(uint64_t limit) {
  const uint64_t body = limit - SEAL_HEADER_BYTES;
  const uint64_t whole = body / SEAL_SEALED_CHUNK_BYTES;
  const uint64_t rest = body % SEAL_SEALED_CHUNK_BYTES;
  // A partial last chunk of 17 bytes or fewer can carry no data, so it adds nothing.
  return whole * SEAL_CHUNK_BYTES + (rest > SEAL_TAG_BYTES ? rest - SEAL_TAG_BYTES : 0);
}

bool sealedsizevalid(uint64_t n) {
  // A tag alone is the empty stream; otherwise the last chunk holds data.
  if (n == SEAL_HEADER_BYTES + SEAL_TAG_BYTES) return true;
  if (n < SEAL_HEADER_BYTES + SEAL_TAG_BYTES) return false;
  // A remainder of 1 to 17 bytes cannot be a chunk, and 17 alone (an empty final chunk) is valid
  // only when it is the whole stream.
  const uint64_t rest = (n - SEAL_HEADER_BYTES) % SEAL_SEALED_CHUNK_BYTES;
  return rest == 0 || rest > SEAL_TAG_BYTES;
}

bool sealstart(SealPush& s, const uint8_t key[SEAL_KEY_BYTES], uint8_t header[SEAL_HEADER_BYTES]) {
  // The header's nonce is drawn from the library's generator, which must
  // be started first.
  return sealinit() && crypto_secretstream_xchacha20poly1305_init_push(&s.st, header, key) == 0;
}

bool sealchunk(SealPush& s, const uint8_t* in, size_t n, bool final, uint8_t* out) {
  if (n > SEAL_CHUNK_BYTES) return false;
  const uint8_t tag = final ? crypto_secretstream_xchacha20poly1305_TAG_FINAL : 0;
  return crypto_secretstream_xchacha20poly1305_push(&s.st, out, nullptr, in, n, nullptr, 0, tag) == 0;
}

bool openstart(SealPull& s, const uint8_t key[SEAL_KEY_BYTES], const uint8_t header[SEAL_HEADER_BYTES]) {
  return sealinit() && crypto_secretstream_xchacha20poly1305_init_pull(&s.st, header, key) == 0;
}

bool openchunk(SealPull& s, const uint8_t* in, size_t n, uint8_t* out, bool* final) {
  uint8_t tag = 0;
  *final = false;
  if (n < SEAL_TAG_BYTES || n > SEAL_SEALED_CHUNK_BYTES) return false;
  if (crypto_secretstream_xchacha20poly1305_pull(&s.st, out, nullptr, &tag, in, n, nullptr, 0) != 0) return false;
  // Only the two tags this format writes are accepted.
  if (tag != 0 && tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL) return false;
  *final = tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
  return true;
}
