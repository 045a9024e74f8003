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

// Prints prompt on standard output (when not null), then reads one line
// from standard input into buf: at most cap - 1 characters, stopping after
// the first line feed, which is kept. When standard input is a terminal the
// typed characters are not echoed, from before the prompt appears, so that
// nothing typed in answer to it can be echoed. Returns false when the input
// is at its end before any character.
bool readline(char* buf, size_t cap, const char* prompt = nullptr);

// While held (holds nest), SIGINT, SIGTERM, SIGHUP and SIGQUIT first put
// back a terminal whose settings are changed for the moment and remove the
// unfinished outputs (see files.h); then the signal takes its usual effect,
// so the process ends with status 128 + the signal number. Signals the
// caller ignores stay ignored.
void holdsignals();
void releasesignals();

// True when standard output is a terminal.
bool stdoutisterminal();

// True when standard output is a terminal whose character set is UTF-8.
bool stdoutisutf8();
