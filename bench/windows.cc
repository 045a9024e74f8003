// Bytes per carried byte that the cipher's windows average at each window
// limit, the figures behind speckler C's "typically" column:
//
//   engine_windows [--mib N] [TEXTFILE]
//
// At every limit 2..31 the engine's encryption chain carries N MiB (default
// 1) of pseudo-random data, and the text file when one is given, under
// four passwords of 64 hexadecimal characters (as the sealed modes give
// the cipher) with pseudo-random noise, and counts the bytes its windows
// take. Prints a table, then the limits hide/hide.cc keeps, in its shape.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/chain.h"
#include "engine/cipher.h"

namespace {

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The chain's Io: data from memory, noise from the generator, windows only
// counted.
struct CountIo {
  const std::vector<uint8_t>& data;
  uint64_t& seed;
  size_t at = 0;
  uint64_t written = 0;
  uint64_t bits = 0;
  int left = 0;

  bool draw(uint8_t* b) {
    if (left == 0) {
      bits = splitmix(seed);
      left = 8;
    }
    *b = static_cast<uint8_t>(bits);
    bits >>= 8;
    --left;
    return true;
  }
  void drawn(uint8_t) {}
  bool plain(uint8_t* b) {
    *b = data[at++];
    return true;
  }
  void progress() {}
  void filled(CipherState&) {}
  bool put(const uint8_t*, int n) {
    written += static_cast<uint64_t>(n);
    return true;
  }
  uint64_t position() const { return at; }
};

// Output bytes per carried byte (the length prefix's included) at limit.
double average(const std::vector<uint8_t>& data, int limit, uint64_t& seed) {
  uint64_t written = 0, carried = 0;
  for (int p = 0; p < 4; ++p) {
    CipherState cs{};
    cs.limitchnl = static_cast<uint16_t>(limit);
    for (int k = 0; k < 64; ++k) cs.password[k] = "0123456789abcdef"[splitmix(seed) % 16];
    keysched(cs);
    CountIo io{data, seed};
    encryptchain(cs, io, data.size(), true);
    written += io.written;
    carried += data.size() + 4;
  }
  return static_cast<double>(written) / static_cast<double>(carried);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1;
  const char* textpath = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      mib = strtoul(argv[++i], nullptr, 10);
    } else {
      textpath = argv[i];
    }
  }
  uint64_t seed = 31;
  std::vector<uint8_t> random(mib << 20);
  for (auto& b : random) b = static_cast<uint8_t>(splitmix(seed));
  std::vector<uint8_t> text;
  if (textpath != nullptr) {
    FILE* f = fopen(textpath, "rb");
    if (f == nullptr) {
      perror(textpath);
      return 2;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.insert(text.end(), buf, buf + n);
    fclose(f);
  }

  printf("bytes per carried byte, %zu MiB of random data%s, four passwords each\n", mib,
         text.empty() ? "" : " and the text file");
  printf("limit  random%s\n", text.empty() ? "" : "    text");
  double avg[32] = {};
  for (int limit = 2; limit <= LIMIT_MAX; ++limit) {
    avg[limit] = average(random, limit, seed);
    printf("%5d  %6.2f", limit, avg[limit]);
    if (!text.empty()) printf("  %6.2f", average(text, limit, seed));
    printf("\n");
    fflush(stdout);
  }
  printf("as kAverageWindow (random data):\n");
  const int kept[] = {2, 3, 4, 5, 6, 8, 12, 16, 24, 31};
  std::string line;
  for (int limit : kept) {
    char item[32];
    snprintf(item, sizeof item, "%s{%d, %.2f}", line.empty() ? "" : ", ", limit, avg[limit]);
    line += item;
  }
  printf("%s\n", line.c_str());
  return 0;
}
