// Sealed decryption (-a) of arbitrary bytes, with and without a header,
// under an arbitrary password and window limit. The key derivation runs at
// the library's smallest cost so that the reader, not Argon2id, is what
// gets fuzzed; nothing else differs from the program's decryption.
//
// Input: a flag byte (bit 0: no header; the rest picks the window limit
// 2..31), a password length byte and the password, then the sealed file.
#include <sodium.h>

#include <cstdlib>

#include "fuzz/seam.h"
#include "fuzz/tolvane_input.h"
#include "tolvane/sealed.h"

namespace {

TolvaneRun grun;
int gstatus;

void pass(void*) {
  gstatus = sealeddecrypt(grun, SealCost{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietstdout();
  if (!sealinit()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Taker in{data, size};
  TolvaneRun& run = grun;
  freshrun(run, 'D');
  run.aflag = true;
  const uint8_t flags = in.byte();
  run.nflag = (flags & 1) != 0;
  run.cs.limitchnl = static_cast<uint16_t>(2 + (flags >> 1) % 30);
  if (!takepassword(in, run.cs)) return 0;
  const std::string enc = in.take(in.left);
  run.infile = memread(reinterpret_cast<const uint8_t*>(enc.data()), enc.size());
  run.outfile = memfile();
  run.insize = enc.size();

  gstatus = -1;
  const int stopped = catchexit(pass, nullptr);
  const std::string out = contents(run.outfile);
  fclose(run.infile);
  fclose(run.outfile);
  // A deliberate stop (a self-check) is the program's own answer.
  if (stopped >= 0) return 0;
  // Without the keys nothing verifies: the one answer is the failure.
  if (gstatus != EXIT_OK && gstatus != EXIT_SEALFAIL) abort();
  if (gstatus == EXIT_OK && out.size() != run.datalen) abort();
  return 0;
}
