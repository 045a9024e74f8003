#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Big enough that the byte-at-a-time passes rarely enter the kernel.
constexpr size_t kStreamBuffer = 1 << 16;

void bigbuffer(FILE* f) { setvbuf(f, nullptr, _IOFBF, kStreamBuffer); }

}  // namespace

FileId fileidof(FILE* f) {
  FileId id;
  struct stat st;
  if (f != nullptr && fstat(fileno(f), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.valid = true;
  }
  return id;
}

FILE* openread(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return nullptr;
  // A folder opens for reading but yields nothing readable.
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  bigbuffer(f);
  return f;
}

CreateResult createfile(const char* path, bool readtoo, const FileId* avoid,
                        int navoid, FILE** out) {
  *out = nullptr;
  // Open without truncating first: the identity check must see the file
  // before anything of it is lost.
  const int fd = open(path, (readtoo ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return CreateResult::failed;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return CreateResult::failed;
  }
  for (int i = 0; i < navoid; ++i) {
    if (avoid[i].valid && avoid[i].dev == st.st_dev && avoid[i].ino == st.st_ino) {
      close(fd);
      return CreateResult::samefile;
    }
  }
  if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return CreateResult::failed;
  }
  FILE* f = fdopen(fd, readtoo ? "w+b" : "wb");
  if (f == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
    return CreateResult::failed;
  }
  bigbuffer(f);
  *out = f;
  return CreateResult::ok;
}

bool streamlength(FILE* f, int64_t* length) {
  const off_t here = ftello(f);
  if (here < 0 || fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(f);
  if (end < 0 || fseeko(f, here, SEEK_SET) != 0) return false;
  *length = end;
  return true;
}

bool closefile(FILE*& f) {
  if (f == nullptr) return true;
  errno = 0;
  const bool flushed = fflush(f) == 0 && !ferror(f);
  const int err = errno;
  const bool closed = fclose(f) == 0;
  f = nullptr;
  if (!flushed) errno = err;
  return flushed && closed;
}

void openstdstreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) close(null);
    }
  }
}
