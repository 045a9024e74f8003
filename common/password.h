// Passwords for both programs: taken from the command line, where they are
// blanked at once so process listings do not show them, or read at a
// prompt that does not echo on a terminal.
#pragma once

#include <cstddef>

inline constexpr size_t PASSWORD_MIN = 5;
inline constexpr size_t PASSWORD_MAX = 150;

// Copies arg into dst (cap bytes with the terminating zero) and blanks arg
// in the argument list, unless arg is "*" (the prompt request).
void takepassword(char* dst, size_t cap, char* arg);

// Prints "PASSWORD:>" and reads one line into dst (at most cap - 1
// characters; the line feed is kept). False when the prompt yields nothing:
// the input's end, an empty line, or a line starting with a zero byte.
bool promptpassword(char* dst, size_t cap);

enum class PromptEnd { ok, empty, toolong, mismatch };

// Like promptpassword, but the line end (LF or CR LF) is not part of the
// password, and a password over PASSWORD_MAX characters is refused. With
// confirm and a terminal on standard input the password is asked twice and
// both must match. dst holds PASSWORD_MAX + 1 bytes.
PromptEnd promptnewpassword(char* dst, bool confirm);

// Wipes a password buffer in a way the compiler cannot drop.
void wipepassword(char* buf, size_t cap);
