// File opening for both programs. Outputs are created only after they are
// known not to be one of the run's inputs, so a mistyped command line can
// never truncate the file it was meant to read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Identity of an open file: device and inode, whatever path reached it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};

FileId fileidof(FILE* f);

// Opens path for binary reading with a large buffer. Returns nullptr with
// errno set on failure.
FILE* openread(const char* path);

enum class CreateResult { ok, failed, samefile };

// Creates path, or truncates it if it exists, for binary writing (or for
// reading and writing when readtoo is set). Refuses with samefile, touching
// nothing, when path is one of the files in avoid[0..navoid). On failed,
// errno tells why.
CreateResult createfile(const char* path, bool readtoo, const FileId* avoid,
                        int navoid, FILE** out);

// Measures the length of an open stream by seeking to its end and back to
// where it was. Returns false with errno set when the stream cannot seek.
bool streamlength(FILE* f, int64_t* length);

// Flushes and closes f when it is open; returns false with errno set when
// buffered data could not be written.
bool closefile(FILE*& f);

// Opens any of the standard streams the caller left closed on /dev/null, so
// that no file of the run takes its number and no message lands in an
// output file. Call first thing in main.
void openstdstreams();
