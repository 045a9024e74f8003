#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/console.h"

namespace {

// Big enough that the byte-at-a-time passes rarely enter the kernel.
constexpr size_t kStreamBuffer = 1 << 16;

void bigbuffer(FILE* f) { setvbuf(f, nullptr, _IOFBF, kStreamBuffer); }

// The temporary files not yet renamed or removed, with their names ready for
// a signal handler: a run has at most a few outputs open at once.
constexpr int kUnfinished = 4;
struct Unfinished {
  char path[PATH_MAX];
  volatile sig_atomic_t used;
};
Unfinished gunfinished[kUnfinished];

void removeatexit() { removeunfinished(); }

// Claims a table entry for a temporary name still to be made from
// pattern; -1 with errno set when none is free or the name is too long.
int claimslot(const std::string& pattern) {
  if (pattern.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  static bool registered = false;
  if (!registered) registered = atexit(removeatexit) == 0;
  for (int i = 0; i < kUnfinished; ++i) {
    if (gunfinished[i].used == 0) {
      memcpy(gunfinished[i].path, pattern.c_str(), pattern.size() + 1);
      return i;
    }
  }
  errno = EMFILE;
  return -1;
}

void releaseslot(OutputFile& out) {
  if (out.slot < 0) return;
  gunfinished[out.slot].used = 0;
  out.slot = -1;
  releasesignals();
}

// The temporary file's name: hidden, beside the final name, so that the
// rename stays within one file system.
std::string temppattern(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Room for the dot and the suffix within a name's length limit.
  if (base.size() > 200) base.resize(200);
  return folder + "." + base + ".XXXXXX";
}

mode_t newfilemode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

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

CreateResult createoutput(const char* path, bool readtoo, const FileId* avoid, int navoid,
                          OutputFile* out) {
  *out = OutputFile{};
  struct stat st;
  const bool exists = stat(path, &st) == 0;
  if (!exists) {
    struct stat lst;
    // A name that does not exist, or a link to nothing: written through as
    // an ordinary create would.
    if (errno != ENOENT) return CreateResult::failed;
    if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
      const CreateResult made = createfile(path, readtoo, avoid, navoid, &out->f);
      out->path = path;
      return made;
    }
  } else {
    for (int i = 0; i < navoid; ++i) {
      if (avoid[i].valid && avoid[i].dev == st.st_dev && avoid[i].ino == st.st_ino) return CreateResult::samefile;
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return CreateResult::failed;
    }
    if (!S_ISREG(st.st_mode)) {
      const CreateResult made = createfile(path, readtoo, avoid, navoid, &out->f);
      out->path = path;
      return made;
    }
    // The file must be writable as it stands: a read-only file is refused
    // as before, not replaced.
    const int probe = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return CreateResult::failed;
    close(probe);
  }

  // A link is followed: the file it points to is the one replaced.
  std::string final = path;
  if (exists) {
    char* real = realpath(path, nullptr);
    if (real != nullptr) {
      final = real;
      free(real);
    }
  }
  const std::string pattern = temppattern(final);
  const int slot = claimslot(pattern);
  if (slot < 0) return CreateResult::failed;
  holdsignals();
  char* name = gunfinished[slot].path;
  // Marked before the file exists, so that no moment leaves it unlisted; a
  // signal before mkostemp only fails to remove the pattern.
  gunfinished[slot].used = 1;
  const int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    gunfinished[slot].used = 0;
    releasesignals();
    errno = err;
    return CreateResult::failed;
  }
  out->slot = slot;
  out->path = final;
  out->temp = name;
  const mode_t mode = exists ? (st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) : newfilemode();
  bool failed = fchmod(fd, mode) != 0;
  // Root replacing another user's file keeps that user as its owner.
  if (!failed && exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    failed = fchown(fd, st.st_uid, st.st_gid) != 0 && geteuid() == 0;
  }
  FILE* f = failed ? nullptr : fdopen(fd, readtoo ? "w+b" : "wb");
  if (f == nullptr) {
    const int err = errno;
    close(fd);
    unlink(name);
    releaseslot(*out);
    *out = OutputFile{};
    errno = err;
    return CreateResult::failed;
  }
  bigbuffer(f);
  out->f = f;
  return CreateResult::ok;
}

bool keepoutput(OutputFile& out) {
  if (out.temp.empty()) {
    const bool kept = closefile(out.f);
    out = OutputFile{};
    return kept;
  }
  errno = 0;
  bool ok = out.f != nullptr && fflush(out.f) == 0 && !ferror(out.f);
  // On disk before it takes the name, so a crash cannot leave the name
  // holding an empty file.
  if (ok) ok = fsync(fileno(out.f)) == 0;
  int err = errno;
  if (out.f != nullptr && fclose(out.f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  out.f = nullptr;
  if (ok && rename(out.temp.c_str(), out.path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) unlink(out.temp.c_str());
  releaseslot(out);
  out = OutputFile{};
  errno = err;
  return ok;
}

void dropoutput(OutputFile& out) {
  if (out.f != nullptr) fclose(out.f);
  out.f = nullptr;
  if (!out.temp.empty()) unlink(out.temp.c_str());
  releaseslot(out);
  out = OutputFile{};
}

void removeunfinished() {
  for (int i = 0; i < kUnfinished; ++i) {
    if (gunfinished[i].used != 0) {
      unlink(gunfinished[i].path);
      gunfinished[i].used = 0;
    }
  }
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
