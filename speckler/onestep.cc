// speckler's one-step commands S (hide), R (reveal) and C (capacity): their
// arguments, password, files, reports and statuses. The hiding itself works
// on the picture in memory (hide/); the formats open and write it.
#include "speckler/onestep.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bmp/cover.h"
#include "common/console.h"
#include "common/errprint.h"
#include "common/files.h"
#include "common/password.h"
#include "hide/hide.h"
#include "pcx/cover.h"
#include "png/cover.h"

namespace {

struct HideArgs {
  int bits = 0;   // 0: not given
  int limit = 0;  // 0: not given
  bool classic = false;
};

bool parsehideargs(char** args, int nargs, HideArgs* h) {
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

// Takes the password, the last of the fixed arguments, into pw (blanking it
// in the argument list) and the optional arguments after it. False after
// the usage or the refusal was printed.
bool takeargs(int nargs, char** args, int fixed, const char* usage, char pw[PASSWORD_MAX + 1], HideArgs* h) {
  if (nargs < fixed || nargs > fixed + 3) {
    if (nargs >= fixed) takepassword(nullptr, 0, args[fixed - 1]);
    printf("%s\n", usage);
    return false;
  }
  takepassword(pw, PASSWORD_MAX + 1, args[fixed - 1]);
  if (parsehideargs(args + fixed, nargs - fixed, h)) return true;
  wipepassword(pw, PASSWORD_MAX + 1);
  return false;
}

// Checks a password taken from the command line, or reads it at the prompt
// when it is "*". False after saying why it was refused; pw is wiped then.
bool checkpassword(char pw[PASSWORD_MAX + 1], bool confirm) {
  const char* why = nullptr;
  if (strcmp(pw, "*") != 0) {
    const size_t len = strlen(pw);
    if (len < PASSWORD_MIN || len > PASSWORD_MAX) why = "length";
  } else {
    switch (promptnewpassword(pw, confirm)) {
      case PromptEnd::ok:
        if (strlen(pw) < PASSWORD_MIN) why = "length";
        break;
      case PromptEnd::empty:
        why = "No password was entered at the prompt\n";
        break;
      case PromptEnd::toolong:
        why = "length";
        break;
      case PromptEnd::mismatch:
        why = "The two passwords differ\n";
        break;
    }
  }
  if (why == nullptr) return true;
  wipepassword(pw, PASSWORD_MAX + 1);
  if (strcmp(why, "length") == 0) {
    errorf("Password must be %zu to %zu characters long!\n", PASSWORD_MIN, PASSWORD_MAX);
  } else {
    errorf("%s", why);
  }
  return false;
}

// Reads a whole file. Returns SPK_OK, SPK_USAGE (cannot open, after the
// open message) or SPK_READFAIL (after the read message); *id is its
// identity, for the same-file refusal.
int readwhole(const char* path, const char* openmsg, const char* readmsg, std::vector<uint8_t>* data, FileId* id) {
  errno = 0;
  FILE* f = openread(path);
  if (f == nullptr) {
    errprint(openmsg);
    return SPK_USAGE;
  }
  *id = fileidof(f);
  int64_t size = 0;
  int status = SPK_OK;
  if (streamlength(f, &size)) {
    data->resize(static_cast<size_t>(size));
    errno = 0;
    const size_t got = fread(data->data(), 1, data->size(), f);
    if (got != data->size()) {
      // A file that shrank since it was measured is as bad as a failed read.
      if (ferror(f)) {
        errprint(readmsg);
      } else {
        errprintwhy(readmsg, "the file ended before its measured size");
      }
      status = SPK_READFAIL;
    }
  } else {
    // Not seekable (a pipe): read to its end.
    int ch;
    data->clear();
    while ((ch = getc_unlocked(f)) != EOF) data->push_back(static_cast<uint8_t>(ch));
    if (ferror(f)) {
      errprint(readmsg);
      status = SPK_READFAIL;
    }
  }
  fclose(f);
  return status;
}

// The formats S, R and C take, tried in turn on a file's first bytes.
const PictureFormat* const kFormats[] = {&PNG_FORMAT, &BMP_FORMAT, &PCX_FORMAT};
const char* kFormatNames = "PNG, BMP and PCX";

bool isjpeg(const std::vector<uint8_t>& f) { return f.size() >= 3 && f[0] == 0xFF && f[1] == 0xD8 && f[2] == 0xFF; }

// Loads and opens a picture for S, R and C.
int loadpicture(const char* path, std::unique_ptr<Picture>* pic, FileId* id) {
  std::vector<uint8_t> file;
  const int status = readwhole(path, "Couldn't open picture", "Error reading picture", &file, id);
  if (status != SPK_OK) return status;
  const PictureFormat* format = nullptr;
  for (const PictureFormat* f : kFormats) {
    if (f->sniff(file.data(), file.size())) {
      format = f;
      break;
    }
  }
  if (format == nullptr && isjpeg(file)) {
    errorf("%s is a JPEG picture: its lossy compression would destroy hidden bits. Convert it to PNG first.\n",
           path);
    return SPK_USAGE;
  }
  if (format == nullptr) {
    errorf("%s is not a picture this program can use (it takes %s pictures)\n", path, kFormatNames);
    return SPK_USAGE;
  }
  const char* why = nullptr;
  const OpenEnd opened = format->open(std::move(file), pic, &why);
  if (opened == OpenEnd::refused) {
    errorf("%s cannot be used: %s\n", path, why);
    return SPK_USAGE;
  }
  if (opened != OpenEnd::ok) {
    errprintwhy("Error reading picture", why != nullptr ? why : "the file ended before its picture data");
    return SPK_READFAIL;
  }
  return SPK_OK;
}

// Checks the picture's walk; reports a picture cut short.
bool wholepicture(VisitEnd end) {
  if (end == VisitEnd::done) return true;
  errprintwhy("Error reading picture", "the file ended before its picture data");
  return false;
}

void clearmeter(const Picture& p) {
  if (p.meter != nullptr) printf("\r%59s\r", "");
}

// Writes data as the output path, beside its name first.
int writeoutput(const char* path, const uint8_t* data, size_t len, const FileId* avoid, int navoid, const char* what,
                const char* inputs) {
  OutputFile out;
  errno = 0;
  const CreateResult made = createoutput(path, false, avoid, navoid, &out);
  if (made == CreateResult::samefile) {
    errorf("%s %s is %s; refusing to overwrite it\n", what, path, inputs);
    return SPK_USAGE;
  }
  if (made != CreateResult::ok) {
    errprint("Couldn't create output file");
    return SPK_USAGE;
  }
  errno = 0;
  // An empty message has no buffer to hand over.
  const bool wrote = len == 0 || fwrite(data, 1, len, out.f) == len;
  if (!wrote) {
    const int err = errno;
    dropoutput(out);
    errno = err;
    errprint("Couldn't write output file");
    return SPK_WRITEFAIL;
  }
  if (!keepoutput(out)) {
    errprint("Couldn't write output file");
    return SPK_WRITEFAIL;
  }
  return SPK_OK;
}

// Refuses an output that is one of the inputs before any work is done.
bool outputallowed(const char* path, const FileId* avoid, int navoid, const char* what, const char* inputs) {
  struct stat st;
  if (stat(path, &st) != 0) return true;
  for (int i = 0; i < navoid; ++i) {
    if (avoid[i].valid && st.st_dev == avoid[i].dev && st.st_ino == avoid[i].ino) {
      errorf("%s %s is %s; refusing to overwrite it\n", what, path, inputs);
      return false;
    }
  }
  return true;
}

// -c makes the pictures of E and I, which are PCX pictures.
bool classicallowed(const Picture& p, bool classic) {
  if (!classic || p.hasclassic()) return true;
  errorf("-c works on PCX pictures only (it makes the pictures of E and I)\n");
  return false;
}

bool bitsallowed(const Picture& p, int bits) {
  if (bits <= p.maxbits()) return true;
  errorf("This picture has %d bits per pixel; it cannot carry %d bits per byte\n", p.bitsperpixel(), bits);
  return false;
}

// A re-compressed picture's size beside its cover's.
void sizechange(size_t cover, size_t stego) {
  const double change = cover == 0 ? 0.0 : 100.0 * (static_cast<double>(stego) - static_cast<double>(cover)) / static_cast<double>(cover);
  printf("Picture size:     %zu bytes (cover %zu bytes, %+.2f %%)\n", stego, cover, change);
}

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

int hidecommand(SpecklerRun& run, int nargs, char** args) {
  if (!sealinit()) {
    errorf("The cryptography library could not be started\n");
    return SPK_NOMEMORY;
  }
  char pw[PASSWORD_MAX + 1];
  HideArgs h;
  if (!takeargs(nargs, args, 4, "Usage: SPECKLER S COVER MESSAGE STEGO PASSWORD {bits} {-sN} {-c}", pw, &h)) {
    return SPK_USAGE;
  }
  HideSetting s;
  s.bits = h.bits != 0 ? h.bits : 1;
  s.limit = h.limit != 0 ? h.limit : 5;
  s.set = h.classic ? CarrierSet::classic : CarrierSet::sealed;

  std::unique_ptr<Picture> pic;
  FileId avoid[2];
  int status = loadpicture(args[0], &pic, &avoid[0]);
  std::vector<uint8_t> msg;
  if (status == SPK_OK) status = readwhole(args[1], "Couldn't open message file", "Error reading message file", &msg, &avoid[1]);
  if (status == SPK_OK && !outputallowed(args[2], avoid, 2, "Stego picture", "the cover or the message")) {
    status = SPK_USAGE;
  }
  if (status == SPK_OK && !classicallowed(*pic, h.classic)) status = SPK_USAGE;
  if (status == SPK_OK && pic->maxbits() < 1) {
    errorf("This picture has no carriers (grey below 8 bits per sample); nothing can be hidden in it\n");
    status = SPK_OVERFLOW;
  }
  if (status == SPK_OK && !bitsallowed(*pic, s.bits)) status = SPK_USAGE;
  if (status != SPK_OK) {
    wipepassword(pw, sizeof pw);
    return status;
  }
  if (!checkpassword(pw, true)) return SPK_USAGE;
  Picture& p = *pic;
  if (stdoutisterminal()) p.meter = &run.meter;
  const size_t coversize = p.file().size();

  printf("Measuring the cover's carriers...\n");
  PictureMeasure measure;
  uint8_t identity[IDENTITY_BYTES] = {};
  const bool sealed = s.set == CarrierSet::sealed;
  const VisitEnd end = measurepicture(p, &measure, sealed ? identity : nullptr);
  s.carriers = sealed ? measure.sealed[s.bits] : measure.candidates;
  clearmeter(p);
  if (!wholepicture(end)) {
    wipepassword(pw, sizeof pw);
    return SPK_READFAIL;
  }
  // The salt's carriers come first; the message takes the rest.
  std::vector<uint64_t> saltat;
  std::vector<uint64_t> exclude;
  if (sealed && saltplaces(p, identity, measure.sealed[1], &saltat)) {
    exclude = saltat;
    std::sort(exclude.begin(), exclude.end());
    s.exclude = &exclude;
  }
  const size_t overhead = sealed ? HIDE_OVERHEAD : 0;
  const uint64_t stream = sealed && saltat.empty() ? 0 : streambytes(streamcarriers(s), s.bits);
  auto toolarge = [&]() {
    errorf("Message too large: %zu bytes; this picture carries at most about %" PRIu64
           " bytes with these settings\n",
           msg.size(), fitstypically(stream, s.limit, overhead));
    wipepassword(pw, sizeof pw);
    return SPK_OVERFLOW;
  };
  // At least one noise byte per carried byte: what cannot fit even so is
  // refused before the key derivation.
  if (msg.size() + overhead + HIDE_PREFIX > stream) return toolarge();

  std::vector<uint8_t> payload;
  const char* cipherpw = pw;
  HideKeys keys{};
  Coins coins;
  uint8_t salt[SALT_BYTES];
  if (sealed) {
    printf("Deriving the key...\n");
    fflush(stdout);
    randombytes_buf(salt, sizeof salt);
    if (!hidekeys(pw, strlen(pw), salt, &keys)) {
      wipepassword(pw, sizeof pw);
      errorf("Not enough memory for the key derivation\n");
      return SPK_NOMEMORY;
    }
    s.order = makeorder(keys.order, s.carriers);
    coinsinit(&coins, keys.coins);
    uint8_t nonce[HIDE_NONCE_BYTES];
    randombytes_buf(nonce, sizeof nonce);
    payload = sealmessage(msg.data(), msg.size(), keys, identity, nonce);
    cipherpw = keys.cipherpw;
  } else {
    payload = msg;
  }

  printf("Hiding the message...\n");
  fflush(stdout);
  HideOutcome out = hidedata(p, s, cipherpw, payload.data(), payload.size(), &coins);
  if (out.fitted && sealed) out.changed += writesalt(p, saltat, salt, &coins);
  clearmeter(p);
  wipe(&keys, sizeof keys);
  wipe(&coins, sizeof coins);
  wipepassword(pw, sizeof pw);
  sodium_memzero(payload.data(), payload.size());
  if (!out.fitted) return toolarge();
  sodium_memzero(msg.data(), msg.size());

  const char* why = nullptr;
  if (!p.encode(&why)) {
    errorf("Couldn't encode the stego picture: %s\n", why);
    return SPK_WRITEFAIL;
  }
  status = writeoutput(args[2], p.file().data(), p.file().size(), avoid, 2, "Stego picture", "the cover or the message");
  if (status != SPK_OK) return status;
  printf("Hidden: %zu bytes in %s\n", msg.size(), args[2]);
  if (p.reencodes()) sizechange(coversize, p.file().size());
  printf("Bits per carrier: %d    Window limit: %d    Carriers: %s\n", s.bits, s.limit,
         s.set == CarrierSet::sealed ? "sealed" : "classic");
  printf("Carriers used:    %" PRIu64 " of %" PRIu64 " (%.2f %%)\n", out.used, s.carriers,
         percent(out.used, s.carriers));
  printf("Carriers changed: %" PRIu64 " (%.2f %% of the picture's carriers)\n", out.changed,
         percent(out.changed, s.carriers));
  return SPK_OK;
}

int revealcommand(SpecklerRun& run, int nargs, char** args) {
  if (!sealinit()) {
    errorf("The cryptography library could not be started\n");
    return SPK_NOMEMORY;
  }
  char pw[PASSWORD_MAX + 1];
  HideArgs h;
  if (!takeargs(nargs, args, 3, "Usage: SPECKLER R STEGO MESSAGE PASSWORD {bits} {-sN} {-c}", pw, &h)) {
    return SPK_USAGE;
  }
  std::unique_ptr<Picture> pic;
  FileId avoid[1];
  int status = loadpicture(args[0], &pic, &avoid[0]);
  if (status == SPK_OK && !outputallowed(args[1], avoid, 1, "Message file", "the picture")) status = SPK_USAGE;
  if (status == SPK_OK && !classicallowed(*pic, h.classic)) status = SPK_USAGE;
  if (status == SPK_OK && h.bits != 0 && !bitsallowed(*pic, h.bits)) status = SPK_USAGE;
  if (status != SPK_OK) {
    wipepassword(pw, sizeof pw);
    return status;
  }
  if (!checkpassword(pw, false)) return SPK_USAGE;
  Picture& p = *pic;
  if (stdoutisterminal()) p.meter = &run.meter;

  const CarrierSet set = h.classic ? CarrierSet::classic : CarrierSet::sealed;
  PictureMeasure measure;
  uint8_t identity[IDENTITY_BYTES] = {};
  const VisitEnd end = measurepicture(p, &measure, set == CarrierSet::sealed ? identity : nullptr);
  clearmeter(p);
  if (!wholepicture(end)) {
    wipepassword(pw, sizeof pw);
    return SPK_READFAIL;
  }
  HideKeys keys{};
  const char* cipherpw = pw;
  std::vector<uint64_t> exclude;
  if (set == CarrierSet::sealed) {
    std::vector<uint64_t> saltat;
    if (!saltplaces(p, identity, measure.sealed[1], &saltat)) {
      wipepassword(pw, sizeof pw);
      errorf("No hidden message for this password\n");
      return SPK_NOMESSAGE;
    }
    uint8_t salt[SALT_BYTES];
    readsalt(p, saltat, salt);
    exclude = saltat;
    std::sort(exclude.begin(), exclude.end());
    printf("Deriving the key...\n");
    fflush(stdout);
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

  printf("Looking for a message...\n");
  fflush(stdout);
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
    errorf("No hidden message for this password\n");
    return SPK_NOMESSAGE;
  }
  status = writeoutput(args[1], msg.data(), msg.size(), avoid, 1, "Message file", "the picture");
  sodium_memzero(msg.data(), msg.size());
  if (status != SPK_OK) return status;
  printf("Revealed: %zu bytes into %s (bits per carrier %d, window limit %d)\n", msg.size(), args[1], got.bits,
         got.limit);
  return SPK_OK;
}

int capacitycommand(SpecklerRun& run, int nargs, char** args) {
  if (nargs != 1) {
    printf("Usage: SPECKLER C PICTURE\n");
    return SPK_USAGE;
  }
  std::unique_ptr<Picture> pic;
  FileId id;
  const int status = loadpicture(args[0], &pic, &id);
  if (status != SPK_OK) return status;
  Picture& p = *pic;
  if (stdoutisterminal()) p.meter = &run.meter;
  PictureMeasure measure;
  const VisitEnd end = measurepicture(p, &measure, nullptr);
  clearmeter(p);
  if (!wholepicture(end)) return SPK_READFAIL;
  const uint64_t candidates = measure.candidates;

  printf("Capacity of %s: %s\n", args[0], p.describe().c_str());
  if (p.maxbits() < 1) {
    printf("This picture has no carriers.\n");
    return SPK_OK;
  }
  printf("Bytes of message that fit at the default window limit (5), sealed overhead included:\n");
  const bool classic = p.hasclassic();
  printf(classic ? "bits   literals    classic     sealed   surely  typically  stealth\n"
                 : "bits    samples     sealed   surely  typically  stealth\n");
  for (int n = 1; n <= p.maxbits(); ++n) {
    const uint64_t sealed = measure.sealed[n];
    // The salt takes its carriers first.
    const uint64_t stream = streambytes(sealed > SALT_CARRIERS ? sealed - SALT_CARRIERS : 0, n);
    if (classic) printf("%4d %10" PRIu64 " %10" PRIu64, n, candidates, candidates);
    if (!classic) printf("%4d %10" PRIu64, n, candidates);
    printf(" %10" PRIu64 " %8" PRIu64 " %10" PRIu64 " %8" PRIu64 "\n", sealed, fitsurely(stream, 5, HIDE_OVERHEAD),
           fitstypically(stream, 5, HIDE_OVERHEAD), stealthbytes(sealed, n));
  }
  if (classic) {
    printf("literals: literal bytes; classic: carriers of -c (every literal); sealed: carriers of\n");
  } else {
    printf("samples: colour samples (or palette indices) of visible pixels; sealed: carriers of\n");
  }
  printf("the default mode; surely/typically: the largest message that surely/typically fits;\n");
  printf("stealth: the largest message that changes at most 1 %% of the sealed carriers.\n");
  return SPK_OK;
}
