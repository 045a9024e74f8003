// Which slots of a picture carry (a slot: a sample, a byte of the file,
// whatever the format counts in), as a bitmap with a count before every
// word: built by one walk, it finds the n-th carrier without walking
// again, so hiding a short message costs no more walks over a large
// picture. The carriers are the set bits in slot order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

struct CarrierMap {
  std::vector<uint64_t> words;
  std::vector<uint64_t> before;  // carriers in the words before each
  uint64_t count = 0;
  bool built = false;
};

inline void mapstart(CarrierMap* m, uint64_t slots) {
  m->words.assign(static_cast<size_t>((slots + 63) / 64), 0);
  m->before.clear();
  m->count = 0;
  m->built = false;
}

inline void mapset(CarrierMap* m, uint64_t slot) { m->words[slot >> 6] |= uint64_t{1} << (slot & 63); }

inline void mapfinish(CarrierMap* m) {
  m->before.resize(m->words.size());
  uint64_t n = 0;
  for (size_t w = 0; w < m->words.size(); ++w) {
    m->before[w] = n;
    n += static_cast<uint64_t>(std::popcount(m->words[w]));
  }
  m->count = n;
  m->built = true;
}

// Calls f(k, slot) for every wanted[k] (carrier indices in ascending order,
// each below the count): one pass forward over the words.
template <typename F>
void mapselect(const CarrierMap& m, const uint64_t* wanted, size_t n, F&& f) {
  size_t w = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint64_t i = wanted[k];
    while (w + 1 < m.before.size() && m.before[w + 1] <= i) ++w;
    uint64_t bits = m.words[w];
    for (uint64_t skip = i - m.before[w]; skip > 0; --skip) bits &= bits - 1;
    f(k, static_cast<uint64_t>(w) * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
  }
}

// Calls f(slot) for every carrier, in order.
template <typename F>
void mapvisit(const CarrierMap& m, F&& f) {
  for (size_t w = 0; w < m.words.size(); ++w) {
    for (uint64_t bits = m.words[w]; bits != 0; bits &= bits - 1) {
      f(static_cast<uint64_t>(w) * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
    }
  }
}
