// The console side of the platform layer: key waits, the password line and
// what kind of terminal standard output is.
//
// Key waits come from the controlling terminal, never from standard input,
// so a password or data fed on standard input is not eaten by a pause. With
// no terminal to talk to (scripts, pipelines, CI) a wait returns at once.
#pragma once

#include <cstddef>

// Flushes standard output and, when both standard output and the controlling
// terminal are terminals, waits for one key read without echo. The key is
// discarded. Ctrl-C at the wait still interrupts the program.
void waitkey();

// One line read by rawline.
struct RawLine {
  size_t len = 0;       // bytes stored, the line feed included when read
  bool ended = false;   // the input ended before a line feed
  bool failed = false;  // a read failed (errno set)
};

// Reads one line from fd into buf a byte at a time, so that no stdio
// buffer ever holds it (or anything after it): at most cap - 1 bytes,
// stopping after the first line feed, which is kept; buf is then
// zero-terminated. A line that does not fit leaves its rest unread.
RawLine rawline(int fd, char* buf, size_t cap);

// Turns echo off on standard input while a password is typed, when it is a
// terminal; false (nothing changed) otherwise. loudinput() puts it back.
bool quietinput();
void loudinput();

// Prints prompt on standard output (when not null), then reads one line
// from standard input into buf through rawline: at most cap - 1
// characters, stopping after the first line feed, which is kept. When
// standard input is a terminal the typed characters are not echoed, from
// before the prompt appears, so that nothing typed in answer to it can be
// echoed. Returns false when the input is at its end (or fails) before any
// character.
bool readline(char* buf, size_t cap, const char* prompt = nullptr);

// While held (holds nest), the signals that end a process and can be
// caught (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU,
// SIGALRM, SIGUSR1 and SIGUSR2) first put back a terminal whose settings
// are changed for the moment, remove the unfinished outputs (see files.h)
// and wipe the listed secrets (see secrets.h); then the signal takes its
// usual effect, so the process ends with status 128 + the signal number.
// Signals the caller ignores stay ignored.
void holdsignals();
void releasesignals();

// True when standard output is a terminal.
bool stdoutisterminal();

// True when standard output is a terminal whose character set is UTF-8.
bool stdoutisutf8();
