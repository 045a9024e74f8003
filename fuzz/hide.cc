// The one-step hiding's readers over arbitrary picture bytes: the cover is
// opened, measured, salted and searched for a message as R does, and a
// message and a salt hidden in it must come back from the stego bytes
// alone, with the carriers and the identity unchanged. Fixed keys stand in for the key
// derivation, which would take half a second a run.
//
// Input: a settings byte (bits in the low two bits, window limit above),
// then the picture.
#include <cstdlib>
#include <cstring>

#include "formats/formats.h"
#include "fuzz/seam.h"
#include "hide/hide.h"

namespace {

std::unique_ptr<Picture> openany(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  const PictureFormat* f = pictureformat(file);
  std::unique_ptr<Picture> p;
  const char* why = nullptr;
  if (f == nullptr || f->open(std::move(file), &p, &why) != OpenEnd::ok) return nullptr;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietstdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::unique_ptr<Picture> c = openany(data + 1, size - 1);
  if (c == nullptr) return 0;
  const int bits = (data[0] & 3) + 1;
  if (bits > c->maxbits()) return 0;
  uint8_t identity[IDENTITY_BYTES];
  PictureMeasure m;
  if (measurepicture(*c, &m, identity) != VisitEnd::done) return 0;
  std::vector<uint64_t> saltat, exclude;
  if (!saltplaces(*c, identity, m.sealed[1], &saltat, &exclude)) return 0;

  HideSetting s;
  s.bits = bits;
  s.limit = 2 + (data[0] >> 2) % 30;
  s.carriers = m.sealed[bits];
  s.exclude = &exclude;
  uint8_t key[32];
  memcpy(key, identity, sizeof key);
  s.order = makeorder(key, s.carriers);
  Coins coins;
  coinsinit(&coins, key);

  // Whatever the picture holds is read without harm.
  std::vector<uint8_t> found;
  revealdata(*c, s, "fuzzing password", 0, gatherstream(*c, s, 128), &found);

  static const uint8_t msg[] = "fuzz";
  static const uint8_t salt[SALT_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<uint8_t> before = c->file();
  const HideOutcome out = hidedata(*c, s, "fuzzing password", msg, sizeof msg, &coins);
  if (!out.fitted) {
    if (c->file() != before) abort();
    return 0;
  }
  writesalt(*c, saltat, salt, &coins);
  const char* why = nullptr;
  if (!c->encode(&why)) abort();
  std::unique_ptr<Picture> stego = openany(c->file().data(), c->file().size());
  if (stego == nullptr) abort();
  uint8_t identity2[IDENTITY_BYTES];
  PictureMeasure m2;
  if (measurepicture(*stego, &m2, identity2) != VisitEnd::done) abort();
  if (memcmp(identity, identity2, sizeof identity) != 0) abort();
  if (m2.sealed[bits] != s.carriers || m2.sealed[1] != m.sealed[1]) abort();
  std::vector<uint64_t> saltat2;
  if (!saltplaces(*stego, identity2, m2.sealed[1], &saltat2) || saltat2 != saltat) abort();
  uint8_t salt2[SALT_BYTES];
  readsalt(*stego, saltat2, salt2);
  if (memcmp(salt, salt2, sizeof salt) != 0) abort();
  std::vector<uint8_t> back;
  if (!revealdata(*stego, s, "fuzzing password", 0, gatherstream(*stego, s, 128), &back)) abort();
  if (back.size() != sizeof msg || memcmp(back.data(), msg, sizeof msg) != 0) abort();
  return 0;
}
