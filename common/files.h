// File opening for both programs. Outputs are created only after they are
// known not to be one of the run's inputs, so a mistyped command line can
// never truncate the file it was meant to read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

// An output being written. A regular file (or a name that does not exist
// yet) is written into a new temporary file in the same folder and renamed
// over its name only when the run is meant to leave it, so a failed or
// interrupted run never destroys an existing file. A device or FIFO
// (/dev/null, /dev/stdout, a pipe) is written directly.
struct OutputFile {
  FILE* f = nullptr;
  std::string path;  // the name the output ends up under (a link's target)
  std::string temp;  // the temporary file; empty when writing directly
  int slot = -1;     // its entry in the table of unfinished outputs
};

// Like createfile (same-file refusal through avoid[], the same results),
// but for a regular file or a new name it writes a temporary file. The
// temporary file gets the mode the output would have had: an existing
// file's permission bits, or 0666 less the umask for a new one. An existing
// file that could not be opened for writing is refused as createfile
// would refuse it, with its errno.
CreateResult createoutput(const char* path, bool readtoo, const FileId* avoid, int navoid,
                          OutputFile* out);

// Flushes, closes and renames the temporary file over the final name (a
// direct output is only flushed and closed). Returns false with errno set
// when data was lost; then nothing is renamed and the temporary file is
// removed.
bool keepoutput(OutputFile& out);

// Closes and removes the temporary file; an existing file of the final
// name stays untouched. Does nothing for an output not open.
void dropoutput(OutputFile& out);

// Removes every temporary file still unfinished. Async-signal-safe: the
// signal handlers call it; it also runs when the process exits without
// keeping an output (a self-check stop, for instance).
void removeunfinished();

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
