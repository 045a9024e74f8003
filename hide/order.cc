/*
 * Builds a CarrierOrder whose four round keys are the 32-byte key read as little-endian 64-bit
 * words, with even-width halves covering count.
 */
#include "hide/order.h"

CarrierOrder makeorder(const uint8_t key[32], uint64_t count) {
  CarrierOrder o{};
  for (int k = 0; k < 4; ++k) {
    for (int b = 7; b >= 0; --b) o.keys[k] = (o.keys[k] << 8) | key[8 * k + b];
  }
  unsigned bits = 2;
  while (bits < 64 && (uint64_t{1} << bits) < count) bits += 2;
  o.half = bits / 2;
  o.mask = (uint64_t{1} << o.half) - 1;
  o.count = count;
  return o;
}
