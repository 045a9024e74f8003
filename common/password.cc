#include "common/password.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/console.h"

void wipepassword(char* buf, size_t cap) {
  volatile char* c = buf;
  for (size_t i = 0; i < cap; ++i) c[i] = '\0';
}

void takepassword(char* dst, size_t cap, char* arg) {
  snprintf(dst, cap, "%s", arg);
  if (strcmp(arg, "*") == 0) return;
  volatile char* c = arg;
  while (*c != '\0') *c++ = '\0';
}

namespace {

bool promptline(const char* prompt, char* dst, size_t cap) {
  const bool got = readline(dst, cap, prompt);
  printf("\n");
  return got && dst[0] != '\n' && dst[0] != '\0';
}

// Reads one password line without its line end into dst.
PromptEnd promptstripped(const char* prompt, char* dst) {
  // Room for a line longer than allowed, so that one is refused rather
  // than cut short.
  char line[PASSWORD_MAX + 64];
  PromptEnd end = PromptEnd::ok;
  if (!promptline(prompt, line, sizeof line)) {
    end = PromptEnd::empty;
  } else {
    size_t len = strlen(line);
    const bool whole = len > 0 && line[len - 1] == '\n';
    if (whole) line[--len] = '\0';
    if (whole && len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    if (len == 0) {
      end = PromptEnd::empty;
    } else if (len > PASSWORD_MAX || !whole) {
      end = PromptEnd::toolong;
      // The rest of an overlong line is not left for anything else.
      int c;
      if (!whole) while ((c = getchar()) != EOF && c != '\n') {}
    } else {
      memcpy(dst, line, len + 1);
    }
  }
  wipepassword(line, sizeof line);
  return end;
}

}  // namespace

bool promptpassword(char* dst, size_t cap) { return promptline("PASSWORD:>", dst, cap); }

PromptEnd promptnewpassword(char* dst, bool confirm) {
  PromptEnd end = promptstripped("PASSWORD:>", dst);
  if (end != PromptEnd::ok || !confirm || isatty(STDIN_FILENO) != 1) return end;
  char again[PASSWORD_MAX + 1];
  end = promptstripped("PASSWORD AGAIN:>", again);
  if (end == PromptEnd::ok && strcmp(dst, again) != 0) end = PromptEnd::mismatch;
  wipepassword(again, sizeof again);
  if (end != PromptEnd::ok) wipepassword(dst, PASSWORD_MAX + 1);
  return end;
}
