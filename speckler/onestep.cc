// speckler's one-step commands S (hide), R (reveal) and C (capacity): their
// arguments, password, files, reports and statuses. The hiding itself works
// on the picture in memory (hide/); the formats open and write it.
//
// Reports go to standard output, failures to standard error, one line
// each. When a message or a picture goes to standard output ("-"), every
// report goes to standard error instead, so the data stands alone.
#include "speckler/onestep.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/ask.h"
#include "common/console.h"
#include "common/errprint.h"
#include "common/files.h"
#include "common/password.h"
#include "detect/detect.h"
#include "formats/formats.h"
#include "hide/hide.h"

namespace {

// Where reports go.
FILE* greport = stdout;

void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(greport, fmt, ap);
  va_end(ap);
  fflush(greport);
}

bool isstdio(const char* name) { return strcmp(name, "-") == 0; }

struct OneStepArgs {
  int bits = 0;   // 0: not given
  int limit = 0;  // 0: not given
  bool classic = false;
  bool force = false;
  const char* passwordfile = nullptr;  // -p FILE in the password's place
};

bool parseoptions(char** args, int nargs, OneStepArgs* h) {
  for (int i = 0; i < nargs; ++i) {
    const char* a = args[i];
    const char* p = a;
    if (*p == '-' || *p == '/') {
      ++p;
      const char opt = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
      if (opt == 'C' && p[1] == '\0') {
        h->classic = true;
        continue;
      }
      if (opt == 'F' && p[1] == '\0') {
        h->force = true;
        continue;
      }
      if (opt == 'S') {
        const char* v = p + 1;
        if (*v == ':' || *v == '=') ++v;
        char* stop = nullptr;
        const long n = strtol(v, &stop, 10);
        if (stop == v || *stop != '\0' || n < 2 || n > 31) {
          errorf("Bad max size value. Must be between 2 and 31\n");
          return false;
        }
        h->limit = static_cast<int>(n);
        continue;
      }
      errorf("Unrecognized option %s\n", a);
      return false;
    }
    char* stop = nullptr;
    const long n = strtol(a, &stop, 10);
    if (stop == a || *stop != '\0' || n < 1 || n > 4) {
      errorf("Bits must be 1 to 4, not %s\n", a);
      return false;
    }
    h->bits = static_cast<int>(n);
  }
  return true;
}

// -c, -f or -sN (any case), as parseoptions takes them, or -p, which
// stands in the password's place. Not the '/' forms: among names those
// are more likely paths.
bool isoption(const char* a) {
  if (a[0] != '-') return false;
  const char opt = static_cast<char>(toupper(static_cast<unsigned char>(a[1])));
  if ((opt == 'C' || opt == 'F') && a[2] == '\0') return true;
  if (opt == 'P' && a[2] == '\0') return true;
  if (opt != 'S') return false;
  const char* v = a + 2 + (a[2] == ':' || a[2] == '=' ? 1 : 0);
  return *v != '\0' && strspn(v, "0123456789") == strlen(v);
}

// Takes the password, the last of the fixed arguments, into pw (blanking it
// in the argument list), or "-p FILE" in its place, and the options after
// it. False after the usage or the refusal was printed.
bool takeargs(int nargs, char** args, int fixed, const char* usage, char pw[PASSWORD_MAX + 1], OneStepArgs* h) {
  // An option among the names would shift the password into a name's
  // place: say where options go, and blank every argument, as any of them
  // may be the password.
  for (int i = 0; i < std::min(nargs, fixed - 1); ++i) {
    if (!isoption(args[i])) continue;
    errorf("Options such as %s go after the password\n%s\n", args[i], usage);
    for (int k = 0; k < nargs; ++k) takepassword(nullptr, 0, args[k]);
    return false;
  }
  const bool file = nargs >= fixed && strcmp(args[fixed - 1], "-p") == 0;
  const int used = fixed + (file ? 1 : 0);
  if (nargs < used || nargs > used + 4) {
    if (nargs >= fixed && !file) takepassword(nullptr, 0, args[fixed - 1]);
    errorf("%s\n", usage);
    return false;
  }
  if (file) {
    h->passwordfile = args[fixed];
    pw[0] = '\0';
  } else {
    takepassword(pw, PASSWORD_MAX + 1, args[fixed - 1]);
  }
  if (parseoptions(args + used, nargs - used, h)) return true;
  wipepassword(pw, PASSWORD_MAX + 1);
  return false;
}

// The password by the current rules: the argument, the prompt for "*", or
// the first line of the -p file; asked twice on a terminal when confirm is
// set. False after the refusal was printed; pw is wiped then.
bool checkpassword(char pw[PASSWORD_MAX + 1], const OneStepArgs& h, bool confirm) {
  const PasswordEnd end = getpassword(pw, h.passwordfile, confirm);
  if (end == PasswordEnd::ok) return true;
  reportpassword(end, h.passwordfile);
  return false;
}

// Whether the password will be read from standard input.
bool passwordfromstdin(const char* pw, const OneStepArgs& h) {
  return h.passwordfile != nullptr ? strcmp(h.passwordfile, "-") == 0 : strcmp(pw, "*") == 0;
}

// An input open for reading: a file, or standard input for "-".
struct Input {
  const char* name = nullptr;
  FILE* f = nullptr;
  FileId id;
  int64_t size = -1;  // -1: not known before reading (a pipe)
};

// Opens an input; what names it in messages ("picture", "message file").
// SPK_OK, or SPK_USAGE after the message.
int openinput(const char* path, const char* what, Input* in) {
  in->name = path;
  if (isstdio(path)) {
    in->f = stdin;
    in->id = fileidof(stdin);
  } else {
    errno = 0;
    in->f = openread(path);
    if (in->f == nullptr) {
      errprint(("Couldn't open " + std::string(what) + " " + path).c_str());
      return SPK_USAGE;
    }
    in->id = fileidof(in->f);
  }
  struct stat st;
  if (fstat(fileno(in->f), &st) == 0 && S_ISREG(st.st_mode)) in->size = static_cast<int64_t>(st.st_size);
  return SPK_OK;
}

void closeinput(Input* in) {
  if (in->f != nullptr && in->f != stdin) fclose(in->f);
  in->f = nullptr;
}

// Reads an input whole, or up to limit + 1 bytes, which is enough to know
// that it holds more than limit. SPK_OK or SPK_READFAIL after the message.
int readinput(Input* in, const char* what, uint64_t limit, std::vector<uint8_t>* data) {
  const std::string msg = "Error reading " + std::string(what) + " " + in->name;
  data->clear();
  if (in->size >= 0 && static_cast<uint64_t>(in->size) <= limit) {
    data->resize(static_cast<size_t>(in->size));
    errno = 0;
    const size_t got = fread(data->data(), 1, data->size(), in->f);
    if (got != data->size()) {
      // A file that shrank since it was measured is as bad as a failed read.
      if (ferror(in->f)) {
        errprint(msg.c_str());
      } else {
        errprintwhy(msg.c_str(), "the file ended before its measured size");
      }
      return SPK_READFAIL;
    }
    return SPK_OK;
  }
  // A pipe, or more than limit: read in blocks, no further than limit + 1.
  uint8_t block[65536];
  while (data->size() <= limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof block, limit + 1 - data->size()));
    const size_t got = fread(block, 1, want, in->f);
    data->insert(data->end(), block, block + got);
    if (got < want) break;
  }
  if (ferror(in->f)) {
    errprint(msg.c_str());
    return SPK_READFAIL;
  }
  return SPK_OK;
}


// Loads and opens a picture for S, R, C and D; *size is its file's size.
// reveal: the picture is read for a message that may have been hidden in
// it.
int loadpicture(const char* path, std::unique_ptr<Picture>* pic, FileId* id, bool reveal, size_t* size = nullptr) {
  Input in;
  int status = openinput(path, "picture", &in);
  if (status != SPK_OK) return status;
  *id = in.id;
  std::vector<uint8_t> file;
  status = readinput(&in, "picture", UINT64_MAX - 1, &file);
  closeinput(&in);
  if (status != SPK_OK) return status;
  if (size != nullptr) *size = file.size();
  const PictureFormat* format = pictureformat(file);
  if (format == nullptr) {
    if (reveal) {
      errorf("%s is not a %s picture: if a message was hidden in it before it was converted, it did not "
             "survive\n",
             path, pictureformatnames());
    } else {
      errorf("%s is not a picture this program can use (it takes %s pictures)\n", path, pictureformatnames());
    }
    return SPK_USAGE;
  }
  const char* why = nullptr;
  const OpenEnd opened = format->open(std::move(file), pic, &why);
  if (opened == OpenEnd::refused) {
    errorf("%s cannot be used: %s. Save it as a plain picture first (for instance: convert '%s' cover.png)\n", path,
           why, path);
    return SPK_USAGE;
  }
  if (opened != OpenEnd::ok) {
    errprintwhy(("Error reading picture " + std::string(path)).c_str(),
                why != nullptr ? why : "the file ended before its picture data");
    return SPK_READFAIL;
  }
  return SPK_OK;
}

// Checks the picture's walk; reports a picture cut short.
bool wholepicture(VisitEnd end, const char* path) {
  if (end == VisitEnd::done) return true;
  errprintwhy(("Error reading picture " + std::string(path)).c_str(), "the file ended before its picture data");
  return false;
}

// The meter is drawn where reports go, when that is a terminal.
void usemeter(SpecklerRun& run, Picture& p) {
  if (isatty(fileno(greport)) != 1) return;
  run.meter.out = greport;
  p.meter = &run.meter;
}

void clearmeter(const Picture& p) {
  if (p.meter != nullptr) fprintf(p.meter->out, "\r%59s\r", "");
}

// Writes data as the output path, beside its name first, or to standard
// output for "-".
int writeoutput(const char* path, const uint8_t* data, size_t len, const FileId* avoid, int navoid, const char* what,
                const char* inputs) {
  const std::string failed = "Couldn't write " + std::string(what) + " " + path;
  if (isstdio(path)) {
    errno = 0;
    if ((len != 0 && fwrite(data, 1, len, stdout) != len) || fflush(stdout) != 0) {
      errprint(failed.c_str());
      return SPK_WRITEFAIL;
    }
    return SPK_OK;
  }
  OutputFile out;
  errno = 0;
  const CreateResult made = createoutput(path, false, avoid, navoid, &out);
  if (made == CreateResult::samefile) {
    errorf("%s %s is %s; refusing to overwrite it\n", what, path, inputs);
    return SPK_USAGE;
  }
  if (made == CreateResult::othersfile) {
    reportothersfile(path);
    return SPK_USAGE;
  }
  if (made != CreateResult::ok) {
    errprint(("Couldn't create " + std::string(what) + " " + path).c_str());
    return SPK_USAGE;
  }
  errno = 0;
  // An empty message has no buffer to hand over.
  const bool wrote = len == 0 || fwrite(data, 1, len, out.f) == len;
  if (!wrote) {
    const int err = errno;
    dropoutput(out);
    errno = err;
    errprint(failed.c_str());
    return SPK_WRITEFAIL;
  }
  if (!keepoutput(out)) {
    errprint(failed.c_str());
    return SPK_WRITEFAIL;
  }
  return SPK_OK;
}

// Refuses an output that is one of the inputs, and an existing file that
// may not be replaced, before any work is done: with -f it may; on a
// terminal the person there is asked; otherwise it may not.
bool outputallowed(const char* path, const FileId* avoid, int navoid, const char* what, const char* inputs,
                   bool force) {
  struct stat st;
  if (isstdio(path) || stat(path, &st) != 0) return true;
  for (int i = 0; i < navoid; ++i) {
    if (avoid[i].valid && st.st_dev == avoid[i].dev && st.st_ino == avoid[i].ino) {
      errorf("%s %s is %s; refusing to overwrite it\n", what, path, inputs);
      return false;
    }
  }
  // Devices and pipes are written, never replaced.
  if (force || !S_ISREG(st.st_mode)) return true;
  switch (askterminal((std::string(path) + " exists. Replace it? [y/N] ").c_str())) {
    case AskEnd::yes:
      return true;
    case AskEnd::no:
      errorf("%s was left as it was\n", path);
      return false;
    case AskEnd::noterminal:
      break;
  }
  errorf("%s exists; add -f to replace it\n", path);
  return false;
}

// -c makes the pictures of E and I, which are PCX pictures.
bool classicallowed(const Picture& p, bool classic) {
  if (!classic || p.hasclassic()) return true;
  errorf("-c works on PCX pictures only (it makes the pictures of E and I)\n");
  return false;
}

bool bitsallowed(const Picture& p, int bits, const char* path) {
  if (bits <= p.maxbits()) return true;
  if (strcmp(p.carriers(), "coefficients") == 0) {
    errorf("%s is a JPEG picture: its carriers are coefficients, which carry 1 bit each; leave out the bit "
           "count\n",
           path);
  } else {
    errorf("%s has %d bits per pixel; it cannot carry %d bits per byte\n", path, p.bitsperpixel(), bits);
  }
  return false;
}

// A re-compressed picture's size beside its cover's.
void sizechange(size_t cover, size_t stego) {
  double change = cover == 0 ? 0.0 : 100.0 * (static_cast<double>(stego) - static_cast<double>(cover)) / static_cast<double>(cover);
  if (change > -0.005 && change < 0.005) change = 0.0;  // no "-0.00"
  report("Picture size:     %zu bytes (cover %zu bytes, %+.2f %%)\n", stego, cover, change);
}

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// The stream bytes a sealed message has at n bits: its set's carriers less
// the salt's.
uint64_t sealedstream(const PictureMeasure& m, int n) {
  return streambytes(m.sealed[n] > SALT_CARRIERS ? m.sealed[n] - SALT_CARRIERS : 0, n);
}

// Refuses a message that does not fit, naming what would.
int toolarge(const Picture& p, const PictureMeasure& m, const HideSetting& s, size_t len, uint64_t stream) {
  const bool sealed = s.set == CarrierSet::sealed;
  const size_t overhead = sealed ? HIDE_OVERHEAD : 0;
  errorf("Message too large: %zu bytes; this picture carries at most about %" PRIu64 " bytes with these settings\n",
         len, fitstypically(stream, s.limit, overhead));
  if (!sealed) return SPK_OVERFLOW;
  int best = 0;
  uint64_t most = 0;
  for (int n = 1; n <= p.maxbits(); ++n) {
    const uint64_t fits = fitstypically(sealedstream(m, n), s.limit, overhead);
    if (fits >= len && n != s.bits) {
      errorf("At %d bits per carrier it carries about %" PRIu64 " bytes: add %d after the password.\n", n, fits, n);
      return SPK_OVERFLOW;
    }
    if (fits > most) {
      most = fits;
      best = n;
    }
  }
  if (best != 0 && best != s.bits) {
    errorf("It carries the most, about %" PRIu64 " bytes, at %d bits per carrier.\n", most, best);
  }
  return SPK_OVERFLOW;
}

// The library starts before anything of it is used.
bool cryptostarted() {
  if (sealinit()) return true;
  errorf("The cryptography library could not be started\n");
  return false;
}

}  // namespace

int hidecommand(SpecklerRun& run, int nargs, char** args) {
  if (!cryptostarted()) return SPK_NOMEMORY;
  char pw[PASSWORD_MAX + 1];
  holdsecret(pw, sizeof pw);
  OneStepArgs h;
  if (!takeargs(nargs, args, 4,
                "Usage: speckler S COVER MESSAGE STEGO PASSWORD|'*'|-p FILE {bits} {-sN} {-c} {-f}", pw, &h)) {
    return SPK_USAGE;
  }
  const char* const covername = args[0];
  const char* const msgname = args[1];
  const char* const stegoname = args[2];
  if (isstdio(stegoname)) greport = stderr;
  HideSetting s;
  s.bits = h.bits != 0 ? h.bits : 1;
  s.limit = h.limit != 0 ? h.limit : 5;
  s.set = h.classic ? CarrierSet::classic : CarrierSet::sealed;
  const bool sealed = s.set == CarrierSet::sealed;

  std::unique_ptr<Picture> pic;
  FileId avoid[2];
  Input msgin;
  int status = SPK_OK;
  if (isstdio(msgname) && passwordfromstdin(pw, h)) {
    errorf("The message and the password cannot both come from standard input\n");
    status = SPK_USAGE;
  }
  size_t coversize = 0;
  if (status == SPK_OK) status = loadpicture(covername, &pic, &avoid[0], false, &coversize);
  if (status == SPK_OK) status = openinput(msgname, "message file", &msgin);
  if (status == SPK_OK) avoid[1] = msgin.id;
  if (status == SPK_OK && !outputallowed(stegoname, avoid, 2, "Stego picture", "the cover or the message", h.force)) {
    status = SPK_USAGE;
  }
  if (status == SPK_OK && !classicallowed(*pic, h.classic)) status = SPK_USAGE;
  if (status == SPK_OK && pic->maxbits() < 1) {
    errorf("%s has no carriers (grey below 8 bits per sample); nothing can be hidden in it\n", covername);
    status = SPK_OVERFLOW;
  }
  if (status == SPK_OK && !bitsallowed(*pic, s.bits, covername)) status = SPK_USAGE;
  if (status != SPK_OK) {
    closeinput(&msgin);
    wipepassword(pw, sizeof pw);
    return status;
  }
  Picture& p = *pic;
  usemeter(run, p);

  report("Measuring the cover's carriers...\n");
  PictureMeasure measure;
  uint8_t identity[IDENTITY_BYTES] = {};
  const VisitEnd end = measurepicture(p, &measure, sealed ? identity : nullptr);
  s.carriers = sealed ? measure.sealed[s.bits] : measure.candidates;
  clearmeter(p);
  if (!wholepicture(end, covername)) {
    closeinput(&msgin);
    wipepassword(pw, sizeof pw);
    return SPK_READFAIL;
  }
  // The salt's carriers come first; the message takes the rest.
  std::vector<uint64_t> saltat;
  std::vector<uint64_t> exclude;
  if (sealed && saltplaces(p, identity, measure.sealed[1], &saltat, &exclude)) s.exclude = &exclude;
  const size_t overhead = sealed ? HIDE_OVERHEAD : 0;
  const uint64_t stream = sealed && saltat.empty() ? 0 : streambytes(streamcarriers(s), s.bits);
  // At least one noise byte per carried byte: what cannot fit even so is
  // refused before it is read or the key derived.
  const uint64_t room = stream > overhead + HIDE_PREFIX ? stream - overhead - HIDE_PREFIX : 0;
  std::vector<uint8_t> msg;
  if (msgin.size >= 0 && static_cast<uint64_t>(msgin.size) > room) {
    status = toolarge(p, measure, s, static_cast<size_t>(msgin.size), stream);
  } else {
    status = readinput(&msgin, "message file", room, &msg);
    if (status == SPK_OK && msg.size() > room) status = toolarge(p, measure, s, msg.size(), stream);
  }
  closeinput(&msgin);
  if (status != SPK_OK) {
    wipepassword(pw, sizeof pw);
    return status;
  }
  if (!checkpassword(pw, h, true)) return SPK_USAGE;

  const char* cipherpw = pw;
  HideKeys keys{};
  Coins coins;
  uint8_t salt[SALT_BYTES];
  if (sealed) {
    report("Deriving the key...\n");
    randombytes_buf(salt, sizeof salt);
    if (!hidekeys(pw, strlen(pw), salt, &keys)) {
      wipepassword(pw, sizeof pw);
      errorf("Not enough memory for the key derivation\n");
      return SPK_NOMEMORY;
    }
    s.order = makeorder(keys.order, s.carriers);
    coinsinit(&coins, keys.coins);
    cipherpw = keys.cipherpw;
  }

  report("Hiding the message...\n");
  HideOutcome out = sealed ? hidesealed(p, s, keys, identity, msg.data(), msg.size(), &coins)
                           : hidedata(p, s, cipherpw, msg.data(), msg.size(), nullptr);
  if (out.fitted && sealed) out.changed += writesalt(p, saltat, salt, &coins);
  clearmeter(p);
  wipe(&keys, sizeof keys);
  wipe(&coins, sizeof coins);
  wipepassword(pw, sizeof pw);
  const size_t len = msg.size();
  sodium_memzero(msg.data(), msg.size());
  if (!out.fitted) return toolarge(p, measure, s, len, stream);

  const char* why = nullptr;
  if (p.reencodes()) report("Writing the picture...\n");
  const bool encoded = p.encode(&why);
  clearmeter(p);
  if (!encoded) {
    errorf("Couldn't encode the stego picture %s: %s\n", stegoname, why);
    return SPK_WRITEFAIL;
  }
  status = writeoutput(stegoname, p.file().data(), p.file().size(), avoid, 2, "stego picture", "the cover or the message");
  if (status != SPK_OK) return status;
  report("Hidden: %zu bytes in %s\n", len, stegoname);
  if (p.reencodes()) sizechange(coversize, p.file().size());
  report("Bits per carrier: %d    Window limit: %d    Carriers: %s\n", s.bits, s.limit, sealed ? "sealed" : "classic");
  report("Carriers used:    %" PRIu64 " of %" PRIu64 " (%.2f %%)\n", out.used, s.carriers, percent(out.used, s.carriers));
  report("Carriers changed: %" PRIu64 " (%.2f %% of the picture's carriers)\n", out.changed,
         percent(out.changed, s.carriers));
  const uint64_t budget = stealthbytes(measure.sealed[1], p.stealthshare());
  if (sealed && (len > budget || s.bits > 1)) {
    errorf("Warning: this message changes %.2f %% of the carriers%s; above %.2f %% at 1 bit per carrier the "
           "picture is much easier to detect (stealth budget: %" PRIu64 " bytes at 1 bit)\n",
           percent(out.changed, s.carriers), s.bits > 1 ? ", each by more than one step" : "",
           100.0 * p.stealthshare(), budget);
  }
  return SPK_OK;
}

int revealcommand(SpecklerRun& run, int nargs, char** args) {
  if (!cryptostarted()) return SPK_NOMEMORY;
  char pw[PASSWORD_MAX + 1];
  holdsecret(pw, sizeof pw);
  OneStepArgs h;
  if (!takeargs(nargs, args, 3, "Usage: speckler R STEGO MESSAGE PASSWORD|'*'|-p FILE {bits} {-sN} {-c} {-f}", pw,
                &h)) {
    return SPK_USAGE;
  }
  const char* const stegoname = args[0];
  const char* const msgname = args[1];
  if (isstdio(msgname)) greport = stderr;
  std::unique_ptr<Picture> pic;
  FileId avoid[1];
  int status = SPK_OK;
  if (isstdio(stegoname) && passwordfromstdin(pw, h)) {
    errorf("The picture and the password cannot both come from standard input\n");
    status = SPK_USAGE;
  }
  if (status == SPK_OK) status = loadpicture(stegoname, &pic, &avoid[0], true);
  if (status == SPK_OK && !outputallowed(msgname, avoid, 1, "Message file", "the picture", h.force)) {
    status = SPK_USAGE;
  }
  if (status == SPK_OK && !classicallowed(*pic, h.classic)) status = SPK_USAGE;
  if (status == SPK_OK && h.bits != 0 && !bitsallowed(*pic, h.bits, stegoname)) status = SPK_USAGE;
  if (status != SPK_OK) {
    wipepassword(pw, sizeof pw);
    return status;
  }
  if (!checkpassword(pw, h, false)) return SPK_USAGE;
  Picture& p = *pic;
  usemeter(run, p);

  const CarrierSet set = h.classic ? CarrierSet::classic : CarrierSet::sealed;
  PictureMeasure measure;
  uint8_t identity[IDENTITY_BYTES] = {};
  const VisitEnd end = measurepicture(p, &measure, set == CarrierSet::sealed ? identity : nullptr);
  clearmeter(p);
  if (!wholepicture(end, stegoname)) {
    wipepassword(pw, sizeof pw);
    return SPK_READFAIL;
  }
  HideKeys keys{};
  const char* cipherpw = pw;
  std::vector<uint64_t> exclude;
  if (set == CarrierSet::sealed) {
    std::vector<uint64_t> saltat;
    if (!saltplaces(p, identity, measure.sealed[1], &saltat, &exclude)) {
      wipepassword(pw, sizeof pw);
      errorf("No hidden message for this password in %s\n", stegoname);
      return SPK_NOMESSAGE;
    }
    uint8_t salt[SALT_BYTES];
    readsalt(p, saltat, salt);
    report("Deriving the key...\n");
    const bool derived = hidekeys(pw, strlen(pw), salt, &keys);
    wipepassword(pw, sizeof pw);
    if (!derived) {
      errorf("Not enough memory for the key derivation\n");
      return SPK_NOMEMORY;
    }
    cipherpw = keys.cipherpw;
  }

  // The settings to try: those given, else every bit count and the usual
  // limit first. Classic pictures cannot be recognised, so they take the
  // defaults.
  int bitlist[MAX_CARRIER_BITS];
  int nbits = 0;
  if (h.bits != 0 || set == CarrierSet::classic) {
    bitlist[nbits++] = h.bits != 0 ? h.bits : 1;
  } else {
    for (int b = 1; b <= p.maxbits(); ++b) bitlist[nbits++] = b;
  }
  int limits[30];
  int nlimits = 0;
  if (h.limit != 0 || set == CarrierSet::classic) {
    limits[nlimits++] = h.limit != 0 ? h.limit : 5;
  } else {
    limits[nlimits++] = 5;
    for (int l = 2; l <= 31; ++l) {
      if (l != 5) limits[nlimits++] = l;
    }
  }

  report("Looking for a message...\n");
  HideSetting settings[MAX_CARRIER_BITS];
  std::vector<uint8_t> heads[MAX_CARRIER_BITS];
  std::vector<uint8_t> msg;
  bool found = false;
  HideSetting got;
  for (int bi = 0; bi < nbits; ++bi) {
    HideSetting& s = settings[bi];
    s.bits = bitlist[bi];
    s.set = set;
    s.carriers = set == CarrierSet::sealed ? measure.sealed[s.bits] : measure.candidates;
    if (set == CarrierSet::sealed) {
      s.order = makeorder(keys.order, s.carriers);
      s.exclude = &exclude;
    }
  }
  // The prefix needs four windows at the most; one walk finds the start of
  // every bit count's stream.
  gatherheads(p, settings, nbits, 4 * 32, heads);
  for (int li = 0; li < nlimits && !found; ++li) {
    for (int bi = 0; bi < nbits && !found; ++bi) {
      HideSetting& s = settings[bi];
      s.limit = limits[li];
      const uint64_t minlen = set == CarrierSet::sealed ? HIDE_OVERHEAD : 0;
      std::vector<uint8_t> data;
      if (!revealdata(p, s, cipherpw, minlen, heads[bi], &data)) continue;
      if (set == CarrierSet::sealed) {
        if (!openmessage(data.data(), data.size(), keys, identity, &msg)) continue;
        sodium_memzero(data.data(), data.size());
      } else {
        msg.swap(data);
      }
      found = true;
      got = s;
    }
  }
  clearmeter(p);
  wipe(&keys, sizeof keys);
  wipepassword(pw, sizeof pw);
  if (!found) {
    errorf("No hidden message for this password in %s\n", stegoname);
    return SPK_NOMESSAGE;
  }
  status = writeoutput(msgname, msg.data(), msg.size(), avoid, 1, "message file", "the picture");
  sodium_memzero(msg.data(), msg.size());
  if (status != SPK_OK) return status;
  report("Revealed: %zu bytes into %s (bits per carrier %d, window limit %d)\n", msg.size(),
         isstdio(msgname) ? "standard output" : msgname, got.bits, got.limit);
  return SPK_OK;
}

int capacitycommand(SpecklerRun& run, int nargs, char** args) {
  if (nargs != 1) {
    errorf("Usage: speckler C PICTURE\n");
    return SPK_USAGE;
  }
  std::unique_ptr<Picture> pic;
  FileId id;
  const int status = loadpicture(args[0], &pic, &id, false);
  if (status != SPK_OK) return status;
  Picture& p = *pic;
  usemeter(run, p);
  PictureMeasure measure;
  const VisitEnd end = measurepicture(p, &measure, nullptr);
  clearmeter(p);
  if (!wholepicture(end, args[0])) return SPK_READFAIL;
  const uint64_t candidates = measure.candidates;

  report("Capacity of %s: %s\n", args[0], p.describe().c_str());
  if (p.maxbits() < 1) {
    report("This picture has no carriers.\n");
    return SPK_OK;
  }
  report("Bytes of message that fit at the default window limit (5), sealed overhead included:\n");
  const bool classic = p.hasclassic();
  if (classic) {
    report("bits   literals    classic     sealed   surely  typically  stealth\n");
  } else {
    report("bits %10s     sealed   surely  typically  stealth\n", p.carriers());
  }
  for (int n = 1; n <= p.maxbits(); ++n) {
    const uint64_t sealed = measure.sealed[n];
    const uint64_t stream = sealedstream(measure, n);
    if (classic) report("%4d %10" PRIu64 " %10" PRIu64, n, candidates, candidates);
    if (!classic) report("%4d %10" PRIu64, n, candidates);
    report(" %10" PRIu64 " %8" PRIu64 " %10" PRIu64, sealed, fitsurely(stream, 5, HIDE_OVERHEAD),
           fitstypically(stream, 5, HIDE_OVERHEAD));
    if (n == 1) {
      report(" %8" PRIu64 "\n", stealthbytes(sealed, p.stealthshare()));
    } else {
      report(" %8s\n", "-");
    }
  }
  if (classic) {
    report("literals: literal bytes; classic: carriers of -c (every literal); sealed: carriers of\n");
  } else if (strcmp(p.carriers(), "coefficients") == 0) {
    report("coefficients: quantised AC coefficients; sealed: those of magnitude 2 or more, carriers of\n");
  } else {
    report("samples: colour samples (or palette indices) of visible pixels; sealed: carriers of\n");
  }
  report("the default mode; surely/typically: the largest message that surely/typically fits;\n");
  report("stealth: the largest message that stays below the detectors' alarm on the photo set\n");
  report("(changes at most %.2f %% of the carriers); measured at 1 bit per carrier only, as more\n",
         100.0 * p.stealthshare());
  report("bits per carrier change samples by more.\n");
  return SPK_OK;
}

namespace {

Samples detectsamples(const SampleView& v) {
  Samples s;
  s.data = v.base;
  s.width = v.width;
  s.height = v.height;
  s.stride = static_cast<ptrdiff_t>(v.rowstep);
  s.step = v.pixelstep;
  s.channels = v.channels;
  return s;
}

}  // namespace

int checkcommand(SpecklerRun&, int nargs, char** args) {
  if (nargs != 1 && nargs != 2) {
    errorf("Usage: speckler D PICTURE {COVER}\n");
    return SPK_USAGE;
  }
  std::unique_ptr<Picture> pic;
  std::unique_ptr<Picture> cover;
  FileId id;
  int status = loadpicture(args[0], &pic, &id, false);
  if (status == SPK_OK && nargs == 2) status = loadpicture(args[1], &cover, &id, false);
  if (status != SPK_OK) return status;
  report("Detectability of %s: %s\n", args[0], pic->describe().c_str());
  SampleView view;
  if (pic->samples(&view)) {
    const Samples s = detectsamples(view);
    report("Estimated share of samples whose low bit was replaced (a cover gives about 0,\n");
    report("within a few hundredths; hiding by steps of one is not what these look for):\n");
    report("  weighted stego-image             %7.3f\n", wsestimate(s, false));
    report("  weighted stego-image, corrected  %7.3f\n", wsestimate(s, true));
    report("  sample pair analysis             %7.3f\n", spaestimate(s));
    report("  RS analysis                      %7.3f\n", rsestimate(s));
    report("Chi-square score (about 0 for a cover, up to 1 where every sample was replaced): %.3f\n",
           chisquarescore(s));
  } else {
    report("The detectors read 8-bit colour samples; this picture has none (palette indices, 16-bit\n");
    report("samples or coefficients), so they say nothing of it.\n");
  }
  StructureTell tell;
  if (pic->structure(&tell)) {
    report("Equal neighbouring literals (an encoder writes them as runs): %" PRIu64 " of %" PRIu64 "\n", tell.equal,
           tell.literals);
  }
  if (cover == nullptr) return SPK_OK;
  SampleView cv;
  if (pic->samples(&view) && cover->samples(&cv)) {
    if (cv.width != view.width || cv.height != view.height || cv.channels != view.channels) {
      errorf("%s and %s do not hold samples of the same size to compare\n", args[0], args[1]);
      return SPK_USAGE;
    }
    const Spread spread = changespread(detectsamples(cv), detectsamples(view));
    report("Against %s: %" PRIu64 " of %" PRIu64 " samples changed (%.3f %%), in %d of the picture's ten tenths\n",
           args[1], spread.changed, spread.samples, percent(spread.changed, spread.samples), spread.tenths);
    return SPK_OK;
  }
  // Without samples to compare, the carriers are: hiding keeps them where
  // they were.
  std::vector<uint64_t> places[2];
  for (int k = 0; k < 2; ++k) {
    Picture& q = k == 0 ? *pic : *cover;
    const CarrierBatches keep{[](void* ctx, uint64_t, const uint64_t* where, size_t n) {
                                auto* v = static_cast<std::vector<uint64_t>*>(ctx);
                                v->insert(v->end(), where, where + n);
                              },
                              &places[k]};
    q.visit(1, CarrierSet::sealed, keep);
  }
  if (places[0] != places[1] || pic->maxbits() != cover->maxbits()) {
    errorf("%s is not a copy of %s with changed carriers; they cannot be compared\n", args[0], args[1]);
    return SPK_USAGE;
  }
  const int bits = std::max(1, pic->maxbits());
  uint64_t changed = 0;
  int tenths = 0;
  const uint64_t count = places[0].size();
  for (uint64_t i = 0; i < count; ++i) {
    if (pic->lowbits(places[0][i], bits) == cover->lowbits(places[0][i], bits)) continue;
    ++changed;
    tenths |= 1 << (i * 10 / count);
  }
  report("Against %s: %" PRIu64 " of %" PRIu64 " carriers changed (%.3f %%), in %d of the picture's ten tenths\n",
         args[1], changed, count, percent(changed, count), std::popcount(static_cast<unsigned>(tenths)));
  return SPK_OK;
}
