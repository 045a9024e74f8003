// SPECKLER's entry: banner, command line, the command's files, the header
// report, the bit selection and one pass, ending in the exit status.
#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/console.h"
#include "common/errprint.h"
#include "common/files.h"
#include "jpeg/jpeg.h"
#include "png/cover.h"
#include "speckler/onestep.h"
#include "speckler/run.h"

namespace {

// The output, written beside its name until the run decides to leave it.
OutputFile gdest;

// Printed only for the PCX commands and their usage text, because dispatch returns before it for
// --help, --version and S, R, C and D.
void banner() {
  const char* equals = "===========================================================================";
  const char* dashes = "---------------------------------------------------------------------------";
  printf("%s\n", equals);
  printf("                                  SPECKLER(tm)\n");
  printf("%s\n", dashes);
  printf("    A PCX BIT INJECTCTOR/EXTRACTOR FOR THE TOLVANE(tm) ENCRYPTION SYSTEM   \n");
  printf("%s\n", dashes);
  printf("%s\n", equals);
  printf("\n");
}

// The help of today's command lines: every command on a line, no pauses.
int showhelp() {
  printf(
      "speckler hides a message in a picture, sealed with a password, and finds it again.\n"
      "\n"
      "  speckler S COVER MESSAGE STEGO PASSWORD [BITS] [-sN] [-f]   hide MESSAGE in a copy of COVER\n"
      "  speckler R STEGO MESSAGE PASSWORD [BITS] [-sN] [-f]         reveal the message hidden in STEGO\n"
      "  speckler C PICTURE                                          how much PICTURE can carry\n"
      "  speckler D PICTURE [COVER]                                  how detectable hiding in PICTURE is\n"
      "  speckler P PICTURE.pcx                                      a PCX picture's header\n"
      "  speckler E PICTURE.pcx LSB.dat [BITS]                       extract its literal bytes' low bits\n"
      "  speckler I PICTURE.pcx CRYPT.dat NEW.pcx [BITS]             inject a file's bits into a copy\n"
      "  speckler ?                                                  the full usage text\n"
      "\n"
      "PASSWORD  5 to 150 characters; '*' (quoted) to type it unseen; -p FILE in its place for\n"
      "          the file's first line (-p - : standard input). On the command line a password is\n"
      "          visible to other users of this machine for a moment: prefer '*' or -p FILE\n"
      "MESSAGE   - reads standard input (S) or writes standard output (R)\n"
      "BITS      1 to 4 bits per carrier (default 1, the hardest to detect)\n"
      "-sN       the cipher's window limit, 2 to 31 (default 5); R finds BITS and N itself\n"
      "-f        replace an existing output (without it S and R ask, or refuse with no terminal)\n"
      "-c        S and R as E, tolvane and I do it, unsealed (PCX only)\n"
      "\n"
      "S, R, C and D take PNG, BMP, JPEG and PCX pictures; P, E and I take PCX pictures.\n"
      "Exit status 0 on success; 13 when R finds no message for the password. See man speckler.\n");
  // Asked-for help ends with success, unlike the usage text after a bad command line, which ends
  // with SPK_USAGE.
  return SPK_OK;
}

int showversion() {
  printf("speckler %s\n%s, %s, libsodium %s\n", SUITE_VERSION, pnglibraries().c_str(), jpeglibrary().c_str(),
         sodium_version_string());
  return SPK_OK;
}

void morepause() {
  // The carriage return leaves the cursor at the prompt's start, so the spaces printed after the
  // key press overwrite it.
  printf("[MORE]\r");
  waitkey();
  printf("       \n\n");
}

void closeinputs(SpecklerRun& run) {
  // Each pointer is cleared after closing, so calling this again closes nothing twice.
  if (run.pcxfile != nullptr) fclose(run.pcxfile);
  run.pcxfile = nullptr;
  if (run.cryptfile != nullptr) fclose(run.cryptfile);
  run.cryptfile = nullptr;
}

// Closes every file of the run, leaving the output under its name only when
// keep is set; false (errno set) when a kept output lost data.
bool closeall(SpecklerRun& run, bool keep) {
  closeinputs(run);
  // destfile only aliases gdest.f (set in createdest), so it is not closed here; keepoutput or
  // dropoutput decide what becomes of the file behind it.
  run.destfile = nullptr;
  if (keep) return keepoutput(gdest);
  dropoutput(gdest);
  return true;
}

// The run's outcome once all files are closed: a clean ending and a picture
// too small for the encrypted file keep the output, any failure leaves an
// existing file of that name as it was. A lost write outranks a clean
// ending but not a failure already reported.
int finish(SpecklerRun& run, int status, const char* writefail) {
  const bool keep = status == SPK_OK || status == SPK_OVERFLOW;
  // A failed close matters only for a kept output. With SPK_READFAIL the output is dropped and the
  // status comes back unchanged, while an SPK_OVERFLOW whose close loses data becomes
  // SPK_WRITEFAIL.
  if (!closeall(run, keep) && keep) {
    errprint(writefail);
    return SPK_WRITEFAIL;
  }
  return status;
}

// Creates the command's output, refusing one that is any of the inputs so
// that nothing is truncated; false, with every file closed, on failure.
bool createdest(SpecklerRun& run, const char* path, bool readtoo, const FileId* avoid, int navoid,
                const char* what, const char* inputs, const char* failmsg) {
  const CreateResult made = createoutput(path, readtoo, avoid, navoid, &gdest);
  // Taken before the result is checked, so that run.destfile matches gdest whether or not creation
  // succeeded.
  run.destfile = gdest.f;
  if (made == CreateResult::ok) return true;
  if (made == CreateResult::samefile) {
    errorf("%s %s is %s; refusing to overwrite it\n", what, path, inputs);
  } else {
    errprint(failmsg);
  }
  // Closes the inputs already open and drops any output, so callers just return SPK_USAGE.
  closeall(run, false);
  return false;
}

// Peeks at the manufacturer byte; an empty file is no picture either.
bool ispcx(FILE* f) {
  const int first = getc(f);
  if (first == EOF) return false;
  // The byte is pushed back so that later reads of the header start at offset 0.
  ungetc(first, f);
  return first == PCX_MANUFACTURER;
}

void notpcx(const char* name) { errorf("Not a PCX picture: %s\n", name); }

// The carriage return and 45 spaces overwrite whatever progress text the line holds.
void donebanner() { printf("\rDone.%45s\n", ""); }

char commandletter(const char* word) {
  // A leading '-' or '/' is skipped, so 's', '-S' and '/s' all give 'S'. Only one character
  // counts, so 'Sxyz' is 'S' too, and a lone '-' gives the terminating NUL, which matches no
  // command.
  const char c = (word[0] == '-' || word[0] == '/') ? word[1] : word[0];
  return static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

// Counts the encrypted file's bytes past the ones injected.
int64_t restofcrypt(SpecklerRun& run) {
  int64_t rest = 0;
  while (getc_unlocked(run.cryptfile) != EOF) ++rest;
  return rest;
}

int runextract(SpecklerRun& run) {
  const PassEnd how = extractlsbs(run);
  if (how == PassEnd::readfail) {
    // Files are closed and the output dropped before the report. finish cannot change
    // SPK_READFAIL, since a failed status keeps nothing.
    finish(run, SPK_READFAIL, "Couldn't write LSB data file");
    reportpcxread(run.readerrno);
    return SPK_READFAIL;
  }
  const int status = finish(run, SPK_OK, "Couldn't write LSB data file");
  // Done is printed only when closing kept every byte, since a lost write turns the status into
  // SPK_WRITEFAIL.
  if (status == SPK_OK) donebanner();
  return status;
}

int runinject(SpecklerRun& run) {
  const char* writefail = "ERROR WRITING STEGOED PCX FILE!";
  // The whole picture is copied first, so the header and every byte the walk leaves alone are
  // already in the new file before injectlsbs rewrites from the end of the header on.
  int status = copypcx(run);
  if (status != SPK_OK) return finish(run, status, writefail);

  const PassEnd how = injectlsbs(run);
  switch (how) {
    case PassEnd::cryptend:
      // The encrypted file was used up inside the picture, which is the clean ending.
      status = finish(run, SPK_OK, writefail);
      if (status == SPK_OK) printf("\rDone mixing bits...%34s\r", "");
      return status;
    case PassEnd::cryptfail: {
      // errno is saved across finish, whose closing can change it, so the message reports the read
      // error itself.
      const int err = errno;
      finish(run, SPK_READFAIL, writefail);
      errno = err;
      errprint("Error reading Encrypted File");
      return SPK_READFAIL;
    }
    case PassEnd::readfail:
      finish(run, SPK_READFAIL, writefail);
      reportpcxread(run.readerrno);
      return SPK_READFAIL;
    case PassEnd::dataend:
      break;
  }
  // The picture is full. The byte in bitacc is at best partly placed, so it
  // counts as not injected, with everything after it.
  const int64_t notinjected = 1 + restofcrypt(run);
  // cryptread counts every byte read, the partly placed one included. Example: cryptread 100 with
  // 20 bytes left gives notinjected 21 and total 99 + 21 = 120, the encrypted file's length.
  const int64_t total = run.cryptread - 1 + notinjected;
  status = finish(run, SPK_OVERFLOW, writefail);
  // The message appears only while the status is still SPK_OVERFLOW; if closing lost data, finish
  // has already reported a write failure instead.
  if (status == SPK_OVERFLOW) {
    errorf("The picture is too small: %" PRId64 " of the %" PRId64
           " bytes of the encrypted file were not injected\n",
           notinjected, total);
  }
  return status;
}

}  // namespace

// The usage text in three pages, pausing for a key between them; callers return SPK_USAGE after
// it.
void showusage() {
  printf("Usage:\n");
  printf("\n");
  printf("To get info on a PCX file:\n");
  printf("SPECKLER P ORIGINAL.PCX\n");
  printf("         |   |\n");
  printf("         |   +-----------------------> PCX file name\n");
  printf("         +---------------------------> Print PCX info Command\n");
  printf("\n");
  printf("To extract the lowest significant bits of a PCX image:\n");
  printf("SPECKLER E ORIGINAL.PCX LSB.DAT {bits}\n");
  printf("         |  |           |         |\n");
  printf("         |  |           |         +--> Number of bits to inject\n");
  printf("         |  |           |\n");
  printf("         |  |           +------------> Extracted bits output file)\n");
  printf("         |  +------------------------> Original PCX file to hide data into\n");
  printf("         +---------------------------> Extract bits command\n");
  printf("\n");
  printf("\n");
  morepause();
  printf("To inject an encrypted document in a PCX image:\n");
  printf("SPECKLER I ORIGINAL.PCX CRYPT.DAT STEGO.PCX {bits}\n");
  printf("         |  |           |         |          |\n");
  printf("         |  |           |         |          +-> number of bits to extract\n");
  printf("         |  |           |         |\n");
  printf("         |  |           |         +--> Output File with encrypted data\n");
  printf("         |  |           +------------> Encrypted data file from TOLVANE **\n");
  printf("         |  +------------------------> Original PCX file to hide data into\n");
  printf("         +---------------------------> Inject bits command\n");
  printf(" ** Must be the encrypted result of TOLVANE using an SPECKLER extracted PCX\n");
  printf("    file as the random number file for this to work! See documentation.\n");
  printf("\n");
  morepause();
  printf("The SPECKLER program is written as a companion to the TOLVANE encryption\n");
  printf("software.  It's purpose is to aid you in hiding encrypted messages in an\n");
  printf("image file.  This version only supports PCX files.\n");
  printf("\n");
  printf("The hiding of secret messages in another medium (a picture, a movie, a sound,\n");
  printf("etc. is known as STEGANOGRAPHY, and its use is to help you send a secret\n");
  printf("message when it is dangerous/illegal to send a clearly encrypted messages.\n");
}

// Reads only leading whitespace, an optional sign and the digits up to the first other character;
// text with no digits gives 0.
int16_t parsecount(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Only the low 16 bits count, so the digits are taken modulo 2^16 and no
  // text can overflow.
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = (value * 10 + (*p - '0')) & 0xFFFF;
    ++p;
  }
  // Negation uses the same modulus. Examples: '-1' gives 0xFFFF, that is -1; '65539' gives 3;
  // '40000' comes back as -25536.
  if (negative) value = (0x10000 - value) & 0xFFFF;
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

int selectlsbs(SpecklerRun& run) {
  if (run.lsbcount > 4) {
    printf("Sorry, but I cannot support more than four least significant\n");
    printf("bits as the PCX format uses the upper two bits as part of its\n");
    printf("RLE data compression method.   Selecting more than four lsb's\n");
    printf("has been found to radically alter the picture and would give\n");
    printf("away the fact that it containes steganographical data.\n");
    printf("\n");
    return SPK_USAGE;
  }
  // A 1-bit picture, for instance, refuses any count above 1.
  if (run.hdr.bitsperpixel < run.lsbcount) {
    printf("I'm sorry, but the header for this picture has less bits/pixel\n");
    printf("than the number of bits you've requested to extract/inject, even\n");
    printf("though the number of color planes may be higher.  Please use a\n");
    printf("smaller lsb value.\n");
    return SPK_USAGE;
  }
  if (run.lsbcount >= 1) {
    // Example: lsbcount 3 gives lsbmask 7 (binary 111) and lsbhighbit 4. nbits, the mask's set
    // bits, is then 3, the number of bits each literal byte carries in the passes.
    run.lsbmask = static_cast<uint16_t>((1 << run.lsbcount) - 1);
    run.lsbhighbit = static_cast<uint16_t>(1 << (run.lsbcount - 1));
  } else {
    printf("You've chosen an invalid least_significant_bit value\n");
    printf("Valid values are 1-8, however they depend on the image\n");
    printf("processed.\n");
  }
  run.nbits = __builtin_popcount(run.lsbmask);
  printf("BIT INFO:  Number of LSB's:%d      LSB-BitMask:%3d      LSB HighBit:%3d\n", run.lsbcount, run.lsbmask,
         run.lsbhighbit);
  return SPK_OK;
}

namespace {

int dispatch(SpecklerRun& run, int argc, char** argv) {
  meterinit(run.meter, true);
  const int nargs = argc - 1;
  // The one-step commands and the help check their own arguments and
  // print no banner.
  if (nargs >= 1) {
    // These exact strings are tested before commandletter, which would turn '--help' into '-' and
    // so into no command.
    if (strcmp(argv[1], "--help") == 0) return showhelp();
    if (strcmp(argv[1], "--version") == 0) return showversion();
    switch (commandletter(argv[1])) {
      // Each one-step command gets only the words after its command word.
      case 'S': return hidecommand(run, nargs - 1, argv + 2);
      case 'R': return revealcommand(run, nargs - 1, argv + 2);
      case 'C': return capacitycommand(run, nargs - 1, argv + 2);
      case 'D': return checkcommand(run, nargs - 1, argv + 2);
      default: break;
    }
  }
  banner();
  // A PCX command with no file, or no words at all, shows the usage pages.
  if (nargs < 2) {
    showusage();
    return SPK_USAGE;
  }
  const char* word = argv[1];
  const char letter = commandletter(word);
  const int nfiles = nargs - 1;
  char** files = argv + 2;
  bool countgiven = false;
  // S, R, C and D never arrive here. The file counts include BITS, which, when given, is the last
  // word.
  switch (letter) {
    case 'P':
      if (nfiles != 1) {
        showusage();
        return SPK_USAGE;
      }
      break;
    case 'E':
      if (nfiles != 2 && nfiles != 3) {
        showusage();
        return SPK_USAGE;
      }
      countgiven = nfiles == 3;
      break;
    case 'I':
      if (nfiles != 3 && nfiles != 4) {
        showusage();
        return SPK_USAGE;
      }
      countgiven = nfiles == 4;
      break;
    case '?':
    case 'H':
      showusage();
      return SPK_USAGE;
    default:
      printf("Unknown command %s\n", word);
      showusage();
      return SPK_USAGE;
  }
  // Without BITS, one bit per literal byte is used. parsecount gives any text a 16-bit value, and
  // selectlsbs judges it.
  run.lsbcount = countgiven ? parsecount(files[nfiles - 1]) : 1;

  run.pcxfile = openread(files[0]);
  if (run.pcxfile == nullptr) {
    errprint("Couldn't open PCX file");
    return SPK_USAGE;
  }
  // The report describes whatever the header holds; the passes would only
  // turn a file of another kind into nonsense.
  const bool pcx = ispcx(run.pcxfile);
  // P still reports a non-PCX file's header and names the file as not PCX afterwards.
  if (!pcx && (letter == 'E' || letter == 'I')) {
    notpcx(files[0]);
    closeall(run, false);
    return SPK_USAGE;
  }
  // The identities of the inputs, so that createoutput can refuse an output that is one of them.
  // There are at most two: the PCX file and, for I, the encrypted file.
  FileId avoid[2];
  int navoid = 0;
  avoid[navoid++] = fileidof(run.pcxfile);
  if (letter == 'E') {
    if (!createdest(run, files[1], false, avoid, navoid, "LSB data file", "the PCX file",
                    "Couldn't create LSB data file")) {
      // createdest has already closed every file.
      return SPK_USAGE;
    }
  } else if (letter == 'I') {
    run.cryptfile = openread(files[1]);
    if (run.cryptfile == nullptr) {
      errprint("Couldn't open Encrypted File");
      closeall(run, false);
      return SPK_USAGE;
    }
    avoid[navoid++] = fileidof(run.cryptfile);
    if (!createdest(run, files[2], true, avoid, navoid, "New PCX file", "the PCX file or the encrypted file",
                    "Couldn't create new PCX file")) {
      return SPK_USAGE;
    }
  }

  showpcxinfo(run);
  if (letter == 'P') {
    // P writes nothing, so its files are closed with nothing kept, and it ends with success even
    // for a file that is not PCX.
    closeall(run, false);
    if (!pcx) notpcx(files[0]);
    donebanner();
    return SPK_OK;
  }
  // selectlsbs compares the count with run.hdr's bits per pixel and sets the mask the passes use.
  const int selected = selectlsbs(run);
  if (selected != SPK_OK) {
    closeall(run, false);
    return selected;
  }
  return letter == 'E' ? runextract(run) : runinject(run);
}

}  // namespace

int specklermain(SpecklerRun& run, int argc, char** argv) {
  // A picture or a message larger than memory allows ends with the
  // documented status, its unfinished output removed.
  try {
    // dispatch and every command it calls run under this handler, so an allocation failure
    // anywhere in them ends here with SPK_NOMEMORY.
    return dispatch(run, argc, argv);
  } catch (const std::bad_alloc&) {
    errorf("Not enough memory\n");
    return SPK_NOMEMORY;
  }
}
