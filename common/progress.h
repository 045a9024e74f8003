// The progress meter both programs draw on one console line: a bar of 21
// cells, the percentage done and a turning spinner. Every redraw starts with
// a carriage return and leaves the cursor on the spinner, so redraws
// overwrite each other; the caller ends the line when its pass is over.
#pragma once

#include <cstdint>
#include <cstdio>

struct Meter {
  // Per-program setting: the percentage is printed narrowed to 16 bits.
  bool narrow16 = false;
  // Where the meter is drawn, and how: a UTF-8 terminal shows the block
  // glyphs, anything else gets the code page 437 bytes 0xDB and 0xB1.
  FILE* out = nullptr;
  bool glyphs = false;
  bool flush = false;
  // Spinner phase, 0..3; advanced before each use and never reset.
  uint16_t spinphase = 0;
};

// Prepares a meter that draws on standard output.
void meterinit(Meter& m, bool narrow16);

// Redraws the whole meter for position pos out of total. Draws nothing at
// all when total is zero or less.
void progressbar(Meter& m, int64_t pos, int64_t total);

// Advances the spinner by one phase and draws it. Only progressbar calls it.
void spinner(Meter& m);
