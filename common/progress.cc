#include "common/progress.h"

#include <cstring>

#include "common/console.h"

namespace {

constexpr int kCells = 21;
const char kSpin[4] = {'/', '-', '\\', '|'};

}  // namespace

void meterinit(Meter& m, bool narrow16) {
  m.narrow16 = narrow16;
  m.out = stdout;
  m.glyphs = stdoutisutf8();
  m.flush = stdoutisterminal();
  m.spinphase = 0;
}

void spinner(Meter& m) {
  m.spinphase = (m.spinphase + 1) & 3;
  putc(kSpin[m.spinphase], m.out);
  putc('\b', m.out);
}

void progressbar(Meter& m, int64_t pos, int64_t total) {
  if (total <= 0) return;
  if (pos < 0) pos = 0;
  // Split so that position x 100 cannot overflow for any file size.
  const int64_t percent = pos / total * 100 + pos % total * 100 / total;
  // The passes redraw often, so the line is made in one buffer and written
  // in one call.
  char line[128];
  size_t n = 0;
  line[n++] = '\r';
  const uint64_t fill = static_cast<uint64_t>(percent) / 5;
  for (uint32_t c = 0; c < kCells; ++c) {
    const bool full = c <= fill;
    if (m.glyphs) {
      // U+2588 FULL BLOCK, U+2592 MEDIUM SHADE.
      memcpy(line + n, full ? "\xE2\x96\x88" : "\xE2\x96\x92", 3);
      n += 3;
    } else {
      line[n++] = static_cast<char>(full ? 0xDB : 0xB1);
    }
  }
  const long long shown = m.narrow16 ? static_cast<int16_t>(percent) : static_cast<long long>(percent);
  if (shown >= 0 && shown <= 999) {
    // " %3lld%% " for the usual percentages, without the formatter.
    memcpy(line + n, "    % ", 6);
    long long v = shown;
    size_t d = n + 3;
    do {
      line[d--] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    n += 6;
  } else {
    n += static_cast<size_t>(snprintf(line + n, sizeof line - n, " %3lld%% ", shown));
  }
  fwrite(line, 1, n, m.out);
  spinner(m);
  if (m.flush) fflush(m.out);
}
