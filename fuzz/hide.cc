// The one-step hiding's readers over arbitrary picture bytes: the cover is
// opened, measured, salted and searched for a message as R does, and a
// message hidden in it must come back from the stego bytes alone, with the
// carriers unchanged. Fixed keys stand in for the key derivation, which
// would take half a second a run.
//
// Input: a settings byte (bits in the low two bits, window limit above),
// then the picture.
#include <cstdlib>
#include <cstring>

#include "fuzz/seam.h"
#include "hide/hide.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietstdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Cover c;
  c.file.assign(data + 1, data + size);
  c.format = coverformat(c.file.data(), c.file.size());
  if (!opencover(c)) return 0;
  const int bits = (data[0] & 3) + 1;
  if (bits > maxbits(c)) return 0;
  uint8_t salt[COVER_SALT_BYTES];
  if (coversalt(c, salt) != VisitEnd::done) return 0;

  HideSetting s;
  s.bits = bits;
  s.limit = 2 + (data[0] >> 2) % 30;
  VisitEnd end;
  s.carriers = countcarriers(c, bits, CarrierSet::sealed, &end);
  if (end != VisitEnd::done || s.carriers >= (uint64_t{1} << 32)) return 0;
  uint8_t key[32];
  memcpy(key, salt, sizeof salt);
  memcpy(key + 16, salt, sizeof salt);
  s.order = makeorder(key, s.carriers);

  // Whatever the picture holds is read without harm.
  std::vector<uint8_t> found;
  revealdata(c, s, "fuzzing password", 0, gatherstream(c, s, 128), &found);

  static const uint8_t msg[] = "fuzz";
  const std::vector<uint8_t> before = c.file;
  const HideOutcome out = hidedata(c, s, "fuzzing password", msg, sizeof msg);
  if (!out.fitted) {
    if (c.file != before) abort();
    return 0;
  }
  if (!encodecover(c)) abort();
  Cover stego;
  stego.file = c.file;
  stego.format = coverformat(stego.file.data(), stego.file.size());
  if (!opencover(stego)) abort();
  uint8_t salt2[COVER_SALT_BYTES];
  if (coversalt(stego, salt2) != VisitEnd::done || memcmp(salt, salt2, sizeof salt) != 0) abort();
  if (countcarriers(stego, bits, CarrierSet::sealed, &end) != s.carriers) abort();
  std::vector<uint8_t> back;
  if (!revealdata(stego, s, "fuzzing password", 0, gatherstream(stego, s, 128), &back)) abort();
  if (back.size() != sizeof msg || memcmp(back.data(), msg, sizeof msg) != 0) abort();
  return 0;
}
