/*
 * Each question opens the controlling terminal anew, writes the question and reads the answer a
 * byte at a time; only the first character decides.
 */
#include "common/ask.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

AskEnd askterminal(const char* question) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return AskEnd::noterminal;
  const size_t len = strlen(question);
  bool ok = write(fd, question, len) == static_cast<ssize_t>(len);
  char answer[16] = {};
  size_t got = 0;
  // One line; the rest of a long answer is read and dropped.
  for (char c; ok && read(fd, &c, 1) == 1 && c != '\n';) {
    // One byte stays free, so answer remains zero-terminated; an empty answer or end of input
    // counts as no.
    if (got + 1 < sizeof answer) answer[got++] = c;
  }
  close(fd);
  // A question that could not be written counts as no terminal, even though the terminal opened.
  if (!ok) return AskEnd::noterminal;
  return answer[0] == 'y' || answer[0] == 'Y' ? AskEnd::yes : AskEnd::no;
}
