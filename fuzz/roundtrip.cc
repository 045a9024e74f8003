// Arbitrary plaintext, password, window limit and noise, encrypted and then
// decrypted, give the plaintext back. Running out of noise is no failure.
//
// Input: a flag byte (bit 0 no header, bit 1 old version, bit 2 bit fix,
// bit 3 statistics, bit 4 the internal generator instead of the noise
// bytes), the window limit byte, a password length byte and the password,
// two bytes of plaintext length (little-endian), the plaintext, and the
// noise bytes.
#include <cstdlib>

#include "fuzz/seam.h"
#include "fuzz/tolvane_input.h"

namespace {

TolvaneRun grun;
int gstatus;
bool gnoiseended;

// The end of the noise is marked and the pass runs on, drawing from the
// internal generator (zero noise would make the bit fix search long), and
// the target then ignores it. Jumping out of the pass at that point instead
// would skip the destructors of its frames.
void noiseended() {
  gnoiseended = true;
  grun.noise.rndfile = nullptr;
}

void encrypt(void*) {
  TolvaneRun& run = grun;
  if (run.vflag) noisestats(run.stats, STATS_RESET, -1, run.bflag);
  gstatus = encryptpass(run);
  if (run.vflag) noisestats(run.stats, STATS_REPORT, -2, run.bflag);
}

void decrypt(void*) { gstatus = decryptpass(grun); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietstdout();
  noisestop = noiseended;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Taker in{data, size};
  TolvaneRun& run = grun;
  freshrun(run, 'E');
  const uint8_t flags = in.byte();
  run.nflag = (flags & 1) != 0;
  // Without a header nothing tells the decryption that there is no length
  // prefix, so the old version is only tried with one.
  run.oflag = (flags & 2) != 0 && !run.nflag;
  run.bflag = (flags & 4) != 0;
  run.vflag = (flags & 8) != 0;
  const bool internal = (flags & 16) != 0;
  const uint16_t limit = static_cast<uint16_t>(2 + in.byte() % 30);
  run.cs.limitchnl = limit;
  if (!takepassword(in, run.cs)) return 0;
  const char* password = run.cs.password;
  const size_t plainlen = in.byte() | (static_cast<size_t>(in.byte()) << 8);
  const std::string plain = in.take(plainlen);
  const std::string noise = in.take(in.left);

  run.infile = memread(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  run.insize = run.datalen = plain.size();
  run.outfile = memfile();
  FILE* noisefile = nullptr;
  if (!internal) {
    noisefile = memread(reinterpret_cast<const uint8_t*>(noise.data()), noise.size());
    run.noise.rndfile = noisefile;
    run.noise.rndleft = static_cast<int64_t>(noise.size());
  }
  gstatus = -1;
  gnoiseended = false;
  const int stopped = catchexit(encrypt, nullptr);
  const std::string enc = contents(run.outfile);
  fclose(run.infile);
  fclose(run.outfile);
  if (noisefile != nullptr) fclose(noisefile);
  if (gnoiseended) return 0;
  if (stopped >= 0) return 0;  // a self-check stop
  if (gstatus != EXIT_OK) abort();

  const bool nflag = run.nflag;
  std::string pw = password;
  freshrun(run, 'D');
  run.nflag = nflag;
  run.cs.limitchnl = limit;
  memcpy(run.cs.password, pw.c_str(), pw.size() + 1);
  run.infile = memread(reinterpret_cast<const uint8_t*>(enc.data()), enc.size());
  run.insize = run.datalen = enc.size();
  run.outfile = memfile();
  gstatus = -1;
  const int dstopped = catchexit(decrypt, nullptr);
  const std::string back = contents(run.outfile);
  fclose(run.infile);
  fclose(run.outfile);
  if (dstopped >= 0 || gstatus != EXIT_OK || back != plain) abort();
  return 0;
}
