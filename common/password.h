// Passwords for both programs: taken from the command line (blanked in the
// argument list at once; other local users may still have read it before
// that, so the prompt or a password file is the safe way), read from a
// file, or read at a prompt that does not echo on a terminal. Lines are
// read a byte at a time, never through stdio's buffer, and every buffer a
// password passes through here is locked while it is used and wiped.
#pragma once

#include <cstddef>

#include "common/secrets.h"

inline constexpr size_t PASSWORD_MIN = 5;
inline constexpr size_t PASSWORD_MAX = 150;

// Copies arg into dst (cap bytes with the terminating zero) and blanks arg
// in the argument list, unless arg is "*" (the prompt request). dst may be
// null (cap 0) to blank only.
void takepassword(char* dst, size_t cap, char* arg);

// Prints "PASSWORD:>" and reads one line into dst (at most cap - 1
// characters; the line feed is kept). False when the prompt yields nothing:
// the input's end, an empty line, or a line starting with a zero byte.
// tolvane's original prompt, used without -a.
bool promptpassword(char* dst, size_t cap);

enum class PromptEnd { ok, empty, toolong, mismatch };

// Like promptpassword, but the line end (LF or CR LF) is not part of the
// password, a last line without a line end counts whole, and a password
// over PASSWORD_MAX characters is refused, not cut. With confirm and a
// terminal on standard input the password is asked twice and both must
// match. dst holds PASSWORD_MAX + 1 bytes. No length minimum: see
// getpassword for the whole rule.
PromptEnd promptnewpassword(char* dst, bool confirm);

// How getpassword ended.
enum class PasswordEnd {
  ok,
  empty,       // prompt: the input's end or an empty line
  badlength,   // not 5 to 150 characters (a longer line is refused, not
               // cut); a password file's empty first line too
  zerobyte,    // the line holds a zero byte
  mismatch,    // prompt on a terminal: the two entries differ
  openfailed,  // password file: cannot be opened (errno set)
  readfailed,  // password file or prompt: a read failed (errno set)
};

// The password by the current rules (speckler S and R, tolvane -a, and
// tolvane's -p:FILE), into dst (PASSWORD_MAX + 1 bytes, which the caller
// should hold with holdsecret):
//   - file not null: the first line of the file (file "-": standard input),
//     without its line end (LF or CR LF); a last line without one counts
//     whole. A file that other users can read (group or others bits) is
//     accepted with a one-line warning on standard error.
//   - otherwise dst holds what the command line gave (takepassword): "*"
//     asks at the prompt ("PASSWORD:>" on standard output, no echo on a
//     terminal, the line end not part of the password; asked twice on a
//     terminal when confirm is set, for encrypting or hiding); anything
//     else is the password itself, and when it is also the name of a file
//     in the current folder a one-line warning on standard error asks
//     whether the shell expanded an unquoted *.
// Then 5 to 150 characters are required. On ok dst holds the password;
// on any other ending dst is wiped and nothing has been printed about it:
// reportpassword prints the one refusal line. Prompts and warnings are the
// only things printed here.
PasswordEnd getpassword(char* dst, const char* file, bool confirm);

// Prints the one line (standard error) that refuses a password, for an
// ending other than ok; file is the password file or null. Call it right
// after getpassword, while errno still tells a failed open or read.
void reportpassword(PasswordEnd end, const char* file);

// The warning for a password argument that names a file in the current
// folder (no '/' in it, and the name exists): one line on standard error.
// True when it was printed. One stat; getpassword calls it for an argument.
bool warnpasswordname(const char* password);

// Wipes a password buffer in a way the compiler cannot drop.
void wipepassword(char* buf, size_t cap);
