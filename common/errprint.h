// The error printer shared by both programs: a failure message followed by
// the system's text for the current error number, on standard error.
#pragma once

// Writes "msg: <strerror(errno)>\n" to standard error.
void errprint(const char* msg);

// Writes "msg: reason\n" to standard error, for failures that have no
// system error number (an input that ended early, for instance).
void errprintwhy(const char* msg, const char* reason);

// printf to standard error, after flushing standard output so that the two
// streams keep their order on a terminal.
void errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
