// The encrypted file's header: 47 bytes of text field, 0x00 0x1A 0x04,
// zeros up to offset 100 (but for the sealed mark at offset 50), and the
// run's limitchnl at offset 100.
#include <cstring>

#include "common/errprint.h"
#include "tolvane/run.h"

namespace {

const char kCurrentText[] = "Encrypted by TOLVANE Rel 1.2     V2.1 940517\n\r";
const char kOldText[] = "Encrypted by Amber Gravel Tide.  V2.0 940322\n\r";
constexpr int kHeaderSize = 101;
constexpr int kTextField = 47;
// The text field, the three bytes after it and the sealed mark.
constexpr int kMarkedPart = SEALED_MARK_OFFSET + 1;

}  // namespace

bool writeheader(TolvaneRun& run) {
  unsigned char h[kHeaderSize] = {};
  const char* text = run.oflag ? kOldText : kCurrentText;
  memcpy(h, text, strlen(text));  // the zero byte after it is h[46]
  h[47] = 0x00;
  h[48] = 0x1A;
  h[49] = 0x04;
  // Zero, as in every header made without -a; 01 when the file is sealed.
  h[SEALED_MARK_OFFSET] = run.aflag ? SEALED_MARK : 0;
  h[100] = static_cast<unsigned char>(run.cs.limitchnl);
  return fwrite(h, 1, sizeof h, run.outfile) == sizeof h;
}

HeaderKind checkheader(TolvaneRun& run) {
  char text[kMarkedPart + 1] = {};
  const size_t got = fread(text, 1, kMarkedPart, run.infile);
  const bool marked = got == kMarkedPart && static_cast<unsigned char>(text[SEALED_MARK_OFFSET]) == SEALED_MARK;
  text[kTextField] = '\0';
  int limit = -1;
  if (got >= kTextField && fseeko(run.infile, 100, SEEK_SET) == 0) {
    const int c = getc(run.infile);
    if (c != EOF) limit = static_cast<signed char>(c);
  }
  run.inpos = 101;
  if (limit < 2 || limit > 31) return HeaderKind::badlimit;
  run.cs.limitchnl = static_cast<uint16_t>(limit);
  if (strcmp(text, kCurrentText) == 0) return marked ? HeaderKind::sealed : HeaderKind::current;
  if (strcmp(text, kOldText) == 0) return HeaderKind::old;
  return HeaderKind::foreign;
}

int readheader(TolvaneRun& run, bool* old) {
  *old = false;
  switch (checkheader(run)) {
    case HeaderKind::current:
    case HeaderKind::sealed:  // the caller chose: decoded as it stands
      return EXIT_OK;
    case HeaderKind::old:
      printf("This file was encrypted by an older version of TOLVANE (Rel 1.01)\n");
      *old = true;
      return EXIT_OK;
    case HeaderKind::badlimit:
      fflush(stdout);
      fprintf(stderr, "Bad max channel size value in file!\n");
      return EXIT_REFUSED;
    case HeaderKind::foreign:
      break;
  }
  printf("This is not a TOLVANE encrypted file.\n");
  return EXIT_REFUSED;
}

HeaderKind peekheader(TolvaneRun& run) {
  const HeaderKind kind = checkheader(run);
  fseeko(run.infile, 0, SEEK_SET);
  run.inpos = 0;
  return kind;
}
