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

// othersfile: an output name in a shared folder (world-writable, with the
// sticky bit, like /tmp) that belongs to another user, refused as the
// kernel's protected-files rule refuses it (errno EPERM); see
// reportothersfile.
enum class CreateResult { ok, failed, samefile, othersfile };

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
  std::string path;       // the name the output ends up under (a link's target)
  std::string temp;       // the temporary file; empty when writing directly
  int slot = -1;          // its entry in the table of unfinished outputs
  bool replaces = false;  // a file of that name existed: keeping replaces it
  mode_t mode = 0;        // the mode it gets just before it takes the name
  bool setmode = false;   // written directly, but mode is still to be set
};

// Like createfile (same-file refusal through avoid[], the same results),
// but for a regular file or a new name it writes a temporary file, made
// with mode 0600 so that nobody else can read it while it is written; it
// gets its final mode only just before the rename: 0666 less the umask for
// a new name, and for a replaced file its mode as far as that is no more
// open than 0666 less the umask (the two modes' common bits). The file
// belongs to whoever runs the program, never to the replaced file's owner;
// a replaced file of the same owner keeps its group where the system
// allows. An existing file that could not be opened for writing is refused
// as createfile would refuse it, with its errno. A name (or a link's
// target) that belongs to another user, neither this user nor the
// folder's owner, in a folder that everyone can write and that has the
// sticky bit is refused with othersfile, whoever runs the program.
CreateResult createoutput(const char* path, bool readtoo, const FileId* avoid, int navoid,
                          OutputFile* out);

// Prints the line that refuses an output createoutput answered with
// othersfile, on standard error.
void reportothersfile(const char* path);

// Flushes the temporary file, gives it its final mode, puts it on disk,
// closes it, renames it over the final name and puts the folder's entry on
// disk (a direct output is only flushed and closed). Returns false with
// errno set when data was lost; then nothing is renamed and the temporary
// file is removed.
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
