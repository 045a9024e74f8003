// TOLVANE's entry: banner, command line, opening the files, the password,
// one pass, and the exit status.
#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/console.h"
#include "common/errprint.h"
#include "common/files.h"
#include "common/password.h"
#include "tolvane/run.h"
#include "tolvane/sealed.h"

namespace {

constexpr int kMaxLimit = 31;
// The prompt reads at most this many characters, line feed included.
constexpr size_t kPromptChars = 148;

TolvaneRun grun;
// The output, written beside its name until the run decides to leave it.
OutputFile gout;

void rule() { printf("%s\n", "-----------------------------------------------------------------------"); }

void banner() {
  printf("\n");
  rule();
  printf("  TOLVANE   noise channel file encryptor              V2.1 Rel 1.20\n");
  printf("  Hides every byte of a file in a window of noise, keyed by a password\n");
  rule();
  printf("\n");
  printf("                   Amber Gravel Tide (tm) Encryptor\n");
  printf("\n\n");
  printf("DO NOT EXPORT THIS SOFTWARE OUTSIDE OF THE UNITED STATES OF AMERICA!\n");
  printf("\n");
}

void usage() {
  printf("\n");
  printf("Usage: TOLVANE cmd infile outfile password {options}\n");
  printf("\n");
  printf("Where cmd: is e for encrypt, and d is for decrypt\n");
  printf("   infile: is the file to encrypt or decrypt\n");
  printf("  outfile: is the file to create\n");
  printf(" password: is the password to encrypt/decrypt the input file\n");
  printf("           if you use * for the password, you will be prompted\n");
  printf("           to enter a password.  You may also use <FILENAME.EXT\n");
  printf("           to feed a password if you've selected * as your password\n");
  printf("\n");
  waitkey();
  printf("Options:\n");
  printf("       -s: overrides the default 5 character window size.\n");
  printf("           -s2 is the minimum, -s%d is the maximum. Using\n\r", kMaxLimit);
  printf("           larger size values will enlarge the size of the\n");
  printf("           output file, but will also increase security.\n");
  printf("       -v  View Statistics (only for encryption)\n");
  printf("       -b  Statistical bit fix (only for encryption)\n");
  printf("       -t  Trace channels (for debugging)\n");
  printf("       -n  no header (stealth mode)\n");
  printf("       -o  old version compatibility mode (encrypt for V1.01)\n");
  printf("\n");
  printf("       -rf:filename\n");
  printf("           Use random data from filename for random number source\n");
  printf("       -rd:devname\n");
  printf("           Use random data from infinite random number generator device\n");
  printf("\n\n");
}

void encryptonly(const char* what) {
  printf("\n");
  printf("The %s option can only be used durring encryption.\n", what);
  printf("It will be ignored.\n");
  printf("\n");
}

// The output's name as given.
const char* goutname = "";

// A partial result (an early end, used-up noise) takes the output's name
// only when no file had it: an existing file is worth more than a partial
// result, which may be only the start of wrong bytes.
bool partialkept() { return !gout.replaces; }

// Says how to get the partial result that was not kept.
void partialdropped(const char* redo) {
  errorf("The existing file %s is left as it was; %s to a new name to get the partial result\n", goutname, redo);
}

// Closes every file of the run, leaving the output under its name only when
// keep is set; false when a kept output lost data.
bool closeall(TolvaneRun& run, bool keep) {
  if (run.infile != nullptr) fclose(run.infile);
  run.infile = nullptr;
  run.outfile = nullptr;
  bool outok = true;
  if (keep) {
    outok = keepoutput(gout);
  } else {
    dropoutput(gout);
  }
  for (int i = 0; i < run.noise.nopened; ++i) fclose(run.noise.opened[i]);
  run.noise.nopened = 0;
  run.noise.rndfile = nullptr;
  return outok;
}

// The noise ran out: keep every whole window written, say so, and stop.
void stoponnoise() {
  TolvaneRun& run = grun;
  const bool readerror = run.noise.rndfile != nullptr && ferror(run.noise.rndfile);
  const int readerr = errno;
  // Every whole window is in the output file's buffer: it is flushed there
  // (or dropped) when the files close.
  const bool keep = partialkept();
  if (!closeall(run, keep)) {
    errprint("Error writing data");
    exit(EXIT_IO);
  }
  const char* msg = "\n\a\a\a!!!END OF RANDOM FILE REACHED BEFORE ENCRYPTION COMPLETED!!!\n";
  if (readerror) {
    errno = readerr;
    errprint(msg);
  } else {
    errprintwhy(msg, "no more noise to draw");
  }
  if (!keep) partialdropped("encrypt");
  waitkey();
  exit(EXIT_NOISE);
}

char upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }

// The file a password argument of the form -p:FILE names (also /p:FILE,
// either case; -p:- is standard input), or null for any other argument.
const char* passwordfile(const char* arg) {
  if ((arg[0] == '-' || arg[0] == '/') && upper(arg[1]) == 'P' && arg[2] == ':') return arg + 3;
  return nullptr;
}

// Opens the input with the one retry that a busy file system may need.
FILE* openinput(const char* path) {
  errno = 0;
  FILE* f = openread(path);
  if (f == nullptr) {
    errno = 0;
    f = openread(path);
  }
  return f;
}

// Acts on one option; returns false after reporting a refusal.
bool takeoption(TolvaneRun& run, const char* arg) {
  const char* p = arg;
  if (*p == '-' || *p == '/') ++p;
  const char opt = upper(*p);
  const char* rest = *p != '\0' ? p + 1 : p;
  switch (opt) {
    case 'S': {
      if (*rest == ':' || *rest == '=') ++rest;
      const long v = strtol(rest, nullptr, 10);
      if (v < 2 || v > kMaxLimit) {
        errorf("Bad max size value. Must be between 2 and %d\n", kMaxLimit);
        return false;
      }
      run.cs.limitchnl = static_cast<uint16_t>(v);
      return true;
    }
    case 'V': run.vflag = true; return true;
    case 'B': run.bflag = true; return true;
    case 'T': run.tflag = true; return true;
    case 'N': run.nflag = true; return true;
    case 'O': run.oflag = true; return true;
    case 'A': run.aflag = true; return true;
    case 'P':
      errorf("-p:FILE takes the password's place, argument 4: %s\n", arg);
      return false;
    case 'R': {
      const char kind = upper(rest[0]);
      if ((kind != 'F' && kind != 'D') || rest[1] != ':') break;
      return noiseopen(run.noise, rest + 2, kind);
    }
    default:
      break;
  }
  errorf("Unrecognized option %c in param %s\n", opt, arg);
  return false;
}

// The help of today's command lines: no banner, no pause.
int showhelp() {
  printf(
      "tolvane encrypts a file with a password, hiding every byte's bits in noise, and decrypts it.\n"
      "\n"
      "  tolvane e INFILE OUTFILE PASSWORD [options]   encrypt INFILE into OUTFILE\n"
      "  tolvane d INFILE OUTFILE PASSWORD [options]   decrypt INFILE into OUTFILE\n"
      "  tolvane h                                     the full usage text\n"
      "\n"
      "PASSWORD  5 to 150 characters; '*' (quoted) to type it unseen; -p:FILE for a file's first\n"
      "          line (- : standard input). On the command line it is visible to other users of\n"
      "          this machine for a moment: prefer the prompt or a file.\n"
      "-a        sealed: authenticated encryption under an Argon2id key (recommended); a wrong\n"
      "          password or any damage is refused\n"
      "-sN       largest window index, 2 to 31 (default 5)\n"
      "-n        no header: the output carries no mark (give -n, -sN and -a again to decrypt)\n"
      "-rf:FILE  noise from FILE; -rd:DEVICE noise from a device\n"
      "-t        trace; -v noise statistics; -b bit fix; -o the old version's format\n"
      "\n"
      "Exit status 0 on success; 5: the file ends early (wrong password?); 6: a sealed file does not\n"
      "verify. See man tolvane.\n");
  return EXIT_OK;
}

int showversion() {
  printf("tolvane %s\nlibsodium %s\n", SUITE_VERSION, sodium_version_string());
  return EXIT_OK;
}

int run(int argc, char** argv) {
  TolvaneRun& run = grun;
  // The help and the version are new words, not commands of the cipher.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) return showhelp();
  if (argc == 2 && strcmp(argv[1], "--version") == 0) return showversion();
  banner();
  run.cs.limitchnl = 5;
  run.noise.rndleft = 0;
  meterinit(run.meter, false);
  noisestop = stoponnoise;

  const int nargs = argc - 1;
  if (nargs == 0) {
    usage();
    return EXIT_USAGE;
  }
  if (nargs < 4) {
    printf("Wrong number of parameters\n");
    usage();
    return EXIT_USAGE;
  }

  // Argument 4 leaves the argument list before anything can wait for a key,
  // unless it names a password file.
  const char* pwfile = passwordfile(argv[4]);
  const size_t pwlen = strlen(argv[4]);
  if (pwfile == nullptr) takepassword(run.cs.password, sizeof run.cs.password, argv[4]);
  const bool prompt = pwfile == nullptr && strcmp(run.cs.password, "*") == 0;

  const char* a1 = argv[1];
  const char letter = upper((a1[0] == '-' || a1[0] == '/') ? a1[1] : a1[0]);
  if (letter == 'H' || letter == '?') {
    usage();
    return EXIT_USAGE;
  }
  if (letter != 'E' && letter != 'D') {
    errorf("Unrecognized command %c in parameter %s\n", a1[0], a1);
    usage();
    return EXIT_USAGE;
  }
  run.cmd = letter;

  if (pwfile == nullptr) {
    if (pwlen < PASSWORD_MIN && !prompt) {
      errorf("Password must be at least 5 characters long!\n");
      usage();
      return EXIT_USAGE;
    }
    if (pwlen > PASSWORD_MAX) {
      errorf("Password must be less than 150 characters long!\n");
      usage();
      return EXIT_USAGE;
    }
    if (!prompt) warnpasswordname(run.cs.password);
  }

  for (int i = 5; i < argc; ++i) {
    if (!takeoption(run, argv[i])) return EXIT_USAGE;
  }

  // The bit fix balances bits the sealed stream leaves balanced already;
  // the old version has no length prefix to count the sealed stream.
  if (run.aflag && (run.bflag || run.oflag)) {
    errorf(run.bflag ? "-b cannot be used with -a: the sealed data is random, the noise keeps its balance\n"
                     : "-o cannot be used with -a: the old version has no length prefix\n");
    return EXIT_USAGE;
  }
  if (run.vflag && run.cmd != 'E') encryptonly("View statistics");
  if (run.bflag && run.cmd != 'E') encryptonly("BitFix");
  if (run.noise.rndfile == nullptr) printf("Using internal Random Number Generator\n");
  printf("Using %d byte max window size\n", run.cs.limitchnl);

  run.infile = openinput(argv[2]);
  if (run.infile == nullptr) {
    errprint("Can't open input file");
    return EXIT_USAGE;
  }
  int64_t size = 0;
  if (!streamlength(run.infile, &size)) {
    errprint("Can't open input file");
    return EXIT_USAGE;
  }
  run.insize = static_cast<uint64_t>(size);
  run.datalen = run.insize;
  const uint64_t maxplain = run.aflag ? sealedmaxplain() : MAX_PLAIN_SIZE;
  if (run.cmd == 'E' && !run.oflag && run.insize > maxplain) {
    errorf("Input file is too large: %" PRIu64 " bytes, at most %" PRIu64 " bytes can be encrypted\n",
           run.insize, maxplain);
    return EXIT_USAGE;
  }

  // A header tells whether the file was sealed (-a), before the password
  // is asked for: the prompt's rules follow it.
  if (run.cmd == 'D' && !run.nflag) {
    const HeaderKind kind = peekheader(run);
    if (kind == HeaderKind::sealed) run.aflag = true;
    // Files sealed before the header recorded -a have no mark: -a on an
    // unmarked file is tried, and its failure says that it may have been
    // made without -a.
    if (run.aflag && kind == HeaderKind::current) run.unmarked = true;
    if (run.aflag && kind == HeaderKind::old) {
      errorf("%s was encrypted without -a: decrypt it without -a\n", argv[2]);
      return EXIT_REFUSED;
    }
  }

  FileId avoid[1 + sizeof run.noise.opened / sizeof run.noise.opened[0]];
  int navoid = 0;
  avoid[navoid++] = fileidof(run.infile);
  for (int i = 0; i < run.noise.nopened; ++i) avoid[navoid++] = fileidof(run.noise.opened[i]);
  goutname = argv[3];
  CreateResult created = createoutput(argv[3], false, avoid, navoid, &gout);
  if (created == CreateResult::failed) {
    errno = 0;
    created = createoutput(argv[3], false, avoid, navoid, &gout);
  }
  run.outfile = gout.f;
  if (created == CreateResult::samefile) {
    errorf("Output file %s is the input file or the noise file; refusing to overwrite it\n", argv[3]);
    return EXIT_USAGE;
  }
  if (created == CreateResult::othersfile) {
    reportothersfile(argv[3]);
    return EXIT_USAGE;
  }
  if (created == CreateResult::failed) {
    errprint("Can't create output file");
    return EXIT_USAGE;
  }

  if (pwfile != nullptr || (prompt && run.aflag)) {
    // A password file, and the prompt with -a: 5 to 150 characters, the
    // line end not part of it, and asked twice on a terminal to encrypt.
    const PasswordEnd got = getpassword(run.cs.password, pwfile, run.cmd == 'E');
    if (got != PasswordEnd::ok) {
      reportpassword(got, pwfile);
      return EXIT_USAGE;
    }
  } else if (prompt) {
    if (!promptpassword(run.cs.password, kPromptChars + 1)) {
      errorf("No password was entered at the prompt\n");
      return EXIT_USAGE;
    }
  }

  int status;
  if (run.cmd == 'E') {
    if (run.vflag) noisestats(run.stats, STATS_RESET, -1, run.bflag);
    status = run.aflag ? sealedencrypt(run, sealcost()) : encryptpass(run);
    if (run.vflag) noisestats(run.stats, STATS_REPORT, -2, run.bflag);
  } else {
    status = run.aflag ? sealeddecrypt(run, sealcost()) : decryptpass(run);
  }

  // Success keeps what was written, and an early end does where no file
  // had the name; anything else leaves an existing file of that name as it
  // was.
  const bool keep = status == EXIT_OK || (status == EXIT_TRUNCATED && partialkept());
  if (status == EXIT_TRUNCATED && !keep) partialdropped("decrypt");
  if (!closeall(run, keep) && keep) {
    errprint("Error writing data");
    status = EXIT_IO;
  }
  printf("\r%34s\n", "");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  protectprocess();
  openstdstreams();
  // The password and the cipher's state (which holds the derived key with
  // -a) stay in memory, are left out of any dump and are wiped however the
  // process ends.
  holdsecret(&grun.cs, sizeof grun.cs);
  const int status = run(argc, argv);
  dropsecret(&grun.cs, sizeof grun.cs);
  return status;
}
