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

namespace {

// createfile with the mode a new file is made with (less the umask).
CreateResult createwithmode(const char* path, bool readtoo, const FileId* avoid, int navoid, mode_t mode,
                            FILE** out) {
  *out = nullptr;
  // Open without truncating first: the identity check must see the file
  // before anything of it is lost.
  const int fd = open(path, (readtoo ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC, mode);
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

std::string folderof(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The kernel's protected-files rule: in a folder that everyone may write
// and that has the sticky bit, a name that belongs neither to this user
// nor to the folder's owner was put there by someone else. st is the
// name's own status (lstat).
bool othersname(const std::string& path, const struct stat& st) {
  struct stat folder;
  if (stat(folderof(path).c_str(), &folder) != 0) return false;
  if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & S_IWOTH) == 0) return false;
  return st.st_uid != geteuid() && st.st_uid != folder.st_uid;
}

// Puts a folder's entries on disk; a folder that cannot be synced (some
// file systems refuse) is left as it is.
void syncfolder(const std::string& path) {
  const int fd = open(folderof(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

CreateResult createfile(const char* path, bool readtoo, const FileId* avoid,
                        int navoid, FILE** out) {
  return createwithmode(path, readtoo, avoid, navoid, 0666, out);
}

CreateResult createoutput(const char* path, bool readtoo, const FileId* avoid, int navoid,
                          OutputFile* out) {
  *out = OutputFile{};
  struct stat lst;
  const bool named = lstat(path, &lst) == 0;
  if (!named && errno != ENOENT) return CreateResult::failed;
  if (named && othersname(path, lst)) {
    errno = EPERM;
    return CreateResult::othersfile;
  }
  struct stat st;
  const bool exists = stat(path, &st) == 0;
  if (!exists) {
    if (errno != ENOENT) return CreateResult::failed;
    // A link to nothing: written through as an ordinary create would,
    // unreadable to others until it is kept.
    if (named && S_ISLNK(lst.st_mode)) {
      const CreateResult made = createwithmode(path, readtoo, avoid, navoid, 0600, &out->f);
      out->path = path;
      out->mode = newfilemode();
      out->setmode = made == CreateResult::ok;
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

  // A link is followed: the file it points to is the one replaced, and its
  // own folder's rule applies too.
  std::string final = path;
  if (exists) {
    char* real = realpath(path, nullptr);
    if (real != nullptr) {
      final = real;
      free(real);
    }
    struct stat fst;
    if (final != path && lstat(final.c_str(), &fst) == 0 && othersname(final, fst)) {
      errno = EPERM;
      return CreateResult::othersfile;
    }
  }
  const std::string pattern = temppattern(final);
  const int slot = claimslot(pattern);
  if (slot < 0) return CreateResult::failed;
  holdsignals();
  char* name = gunfinished[slot].path;
  // Marked before the file exists, so that no moment leaves it unlisted; a
  // signal before mkostemp only fails to remove the pattern. mkostemp
  // makes it with mode 0600.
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
  out->replaces = exists;
  // Never more open than a new file would be, nor than the file replaced.
  out->mode = newfilemode() & (exists ? st.st_mode & 0777 : 0777);
  // The replaced file's group, when it was this user's own file and the
  // system lets this user give that group.
  if (exists && st.st_uid == geteuid() && st.st_gid != getegid()) {
    if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      // The group of the folder or of the user stays.
    }
  }
  FILE* f = fdopen(fd, readtoo ? "w+b" : "wb");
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

void reportothersfile(const char* path) {
  fflush(stdout);
  fprintf(stderr,
          "Output file %s belongs to another user in a shared folder (writable by all, sticky); "
          "refusing to replace it\n",
          path);
}

bool keepoutput(OutputFile& out) {
  if (out.temp.empty()) {
    errno = 0;
    bool modeok = true;
    if (out.setmode && out.f != nullptr && fflush(out.f) == 0) modeok = fchmod(fileno(out.f), out.mode) == 0;
    const int err = errno;
    bool kept = closefile(out.f);
    if (kept && !modeok) {
      kept = false;
      errno = err;
    }
    out = OutputFile{};
    return kept;
  }
  errno = 0;
  bool ok = out.f != nullptr && fflush(out.f) == 0 && !ferror(out.f);
  // Readable by others, if at all, only now that it is complete.
  if (ok) ok = fchmod(fileno(out.f), out.mode) == 0;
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
  if (ok) syncfolder(out.path);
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
