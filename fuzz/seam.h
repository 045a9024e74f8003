// What every fuzz target shares: a seam that turns the programs' deliberate
// exit(status) (the end of the noise, a failed self-check) into a returned
// status, and streams over memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Runs body(ctx). Returns -1 when it returned, or the status it passed to
// exit. The targets are linked with --wrap=exit, so only calls made inside
// body are caught; any other exit ends the process as usual. The jump back
// skips the destructors of the frames in between, so it is kept for the
// self-checks, which should never stop a run; a stop a target expects (the
// end of the noise) gets a hook that returns instead.
int catchexit(void (*body)(void*), void* ctx);

// A read-only stream over bytes (an empty one reads as end of file at once).
FILE* memread(const uint8_t* data, size_t size);

// A read-write stream on an anonymous file in memory, seekable like the
// outputs the programs write (open_memstream forgets what lies past a seek).
FILE* memfile();

// Everything written to f so far.
std::string contents(FILE* f);

// Standard output goes to /dev/null: the meters and reports cost the
// targets time and fill the fuzzer's log.
void quietstdout();
