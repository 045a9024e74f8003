// The walk over the run-length-encoded picture data that extraction and
// injection share. Both must meet the same literal bytes at the same offsets,
// which is what makes injection the inverse of extraction; so the walk exists
// once and each pass only says what to do with a literal byte and a run.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "common/progress.h"
#include "speckler/run.h"

enum class WalkEnd { dataend, readfail, stopped };

// Walks pcxfile from run.pos to run.dataend. The byte whose reading reaches
// dataend ends the walk unused (the palette marker, or the file's last
// byte). onliteral(b) and onrun(count, value) return false to stop the walk.
template <typename OnLiteral, typename OnRun>
WalkEnd walkpicture(SpecklerRun& run, OnLiteral&& onliteral, OnRun&& onrun) {
  FILE* const f = run.pcxfile;
  const int64_t end = run.dataend;
  int64_t pos = run.pos;
  WalkEnd how;
  for (;;) {
    const int b = getc_unlocked(f);
    if (b != EOF) ++pos;
    const bool stop = pos >= end;
    if ((pos & (METER_STEP - 1)) == 0) progressbar(run.meter, pos, end);
    if (stop) {
      how = WalkEnd::dataend;
      break;
    }
    // Short of dataend the data cannot end: the file failed or shrank, and
    // the end-of-file value must not be taken for picture data.
    if (b == EOF) {
      run.readerrno = ferror(f) ? errno : 0;
      how = WalkEnd::readfail;
      break;
    }
    if (isrlecount(b)) {
      const int value = getc_unlocked(f);
      if (value == EOF) {
        run.readerrno = ferror(f) ? errno : 0;
        how = WalkEnd::readfail;
        break;
      }
      ++pos;
      if ((pos & (METER_STEP - 1)) == 0) progressbar(run.meter, pos, end);
      if (!onrun(b, value)) {
        how = WalkEnd::stopped;
        break;
      }
    } else if (!onliteral(b)) {
      how = WalkEnd::stopped;
      break;
    }
  }
  run.pos = pos;
  return how;
}

// The same walk over a picture held in memory, data[0..size), from offset
// begin to end (the picture's dataend). onliteral(offset, b) and
// onrun(offset, count, value) see every step; they return false to stop.
// *endbyte receives the offset of the byte that ended the walk, or size
// when the picture ended there (no end byte).
template <typename OnLiteral, typename OnRun>
WalkEnd walkbuffer(const unsigned char* data, size_t size, size_t begin, size_t end, size_t* endbyte,
                   OnLiteral&& onliteral, OnRun&& onrun) {
  size_t pos = begin;
  for (;;) {
    if (pos >= size) {
      *endbyte = size;
      return pos >= end ? WalkEnd::dataend : WalkEnd::readfail;
    }
    const unsigned char b = data[pos];
    if (pos + 1 >= end) {
      *endbyte = pos;
      return WalkEnd::dataend;
    }
    if (isrlecount(b)) {
      if (pos + 1 >= size) {
        *endbyte = size;
        return WalkEnd::readfail;
      }
      if (!onrun(pos, b, data[pos + 1])) return WalkEnd::stopped;
      pos += 2;
    } else {
      if (!onliteral(pos, b)) return WalkEnd::stopped;
      pos += 1;
    }
  }
}
