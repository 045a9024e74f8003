#include "common/progress.h"

#include "common/console.h"

namespace {

constexpr int kCells = 21;
const char kSpin[4] = {'/', '-', '\\', '|'};

void cell(Meter& m, bool full) {
  if (m.glyphs) {
    // U+2588 FULL BLOCK, U+2592 MEDIUM SHADE.
    fputs(full ? "\xE2\x96\x88" : "\xE2\x96\x92", m.out);
  } else {
    putc(full ? 0xDB : 0xB1, m.out);
  }
}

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
  fprintf(m.out, "%c%c", kSpin[m.spinphase], '\b');
}

void progressbar(Meter& m, int64_t pos, int64_t total) {
  if (total <= 0) return;
  if (pos < 0) pos = 0;
  // Split so that position x 100 cannot overflow for any file size.
  const int64_t percent = pos / total * 100 + pos % total * 100 / total;
  fputs("\r", m.out);
  const uint64_t fill = static_cast<uint64_t>(percent) / 5;
  for (uint32_t c = 0; c < kCells; ++c) cell(m, c <= fill);
  if (m.narrow16) {
    fprintf(m.out, " %3d%% ", static_cast<int>(static_cast<int16_t>(percent)));
  } else {
    fprintf(m.out, " %3lld%% ", static_cast<long long>(percent));
  }
  spinner(m);
  if (m.flush) fflush(m.out);
}
