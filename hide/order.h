// The keyed order in which a picture's carriers are visited: a permutation
// of 0 .. count - 1 that needs no memory. Stream position j sits in carrier
// orderat(j), whatever the message length, so a short message is spread
// over the whole picture instead of filling its first rows.
//
// A four-round Feistel network on the smallest even number of bits that
// covers count, with cycle-walking: values at or past count are sent
// through the network again until they fall inside.
#pragma once

#include <cstdint>

struct CarrierOrder {
  uint64_t keys[4];
  unsigned half;  // bits of each Feistel half
  uint64_t mask;  // (1 << half) - 1
  uint64_t count;
};

// The order of count carriers under a 32-byte key.
CarrierOrder makeorder(const uint8_t key[32], uint64_t count);

namespace orderdetail {

// One round's value: a keyed mix of the right half (a 64-bit finaliser of
// good avalanche; the order only has to look random to an observer who
// lacks the key, the sealing protects the message itself).
inline uint64_t roundvalue(uint64_t key, uint64_t x) {
  uint64_t z = x ^ key;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline uint64_t forward(const CarrierOrder& o, uint64_t x) {
  uint64_t l = x >> o.half;
  uint64_t r = x & o.mask;
  for (int k = 0; k < 4; ++k) {
    const uint64_t t = r;
    r = (l ^ roundvalue(o.keys[k], r)) & o.mask;
    l = t;
  }
  return (l << o.half) | r;
}

inline uint64_t backward(const CarrierOrder& o, uint64_t x) {
  uint64_t l = x >> o.half;
  uint64_t r = x & o.mask;
  for (int k = 3; k >= 0; --k) {
    const uint64_t t = l;
    l = (r ^ roundvalue(o.keys[k], l)) & o.mask;
    r = t;
  }
  return (l << o.half) | r;
}

}  // namespace orderdetail

// The carrier that holds stream position j (j < count).
inline uint64_t orderat(const CarrierOrder& o, uint64_t j) {
  uint64_t x = orderdetail::forward(o, j);
  while (x >= o.count) x = orderdetail::forward(o, x);
  return x;
}

// The stream position held by carrier i (i < count): orderat's inverse.
inline uint64_t orderindex(const CarrierOrder& o, uint64_t i) {
  uint64_t x = orderdetail::backward(o, i);
  while (x >= o.count) x = orderdetail::backward(o, x);
  return x;
}
