// The header report and the extraction walk over arbitrary picture bytes.
//
// Input: the bit count as a signed byte, then the picture.
#include <cstdlib>

#include "fuzz/seam.h"
#include "speckler/run.h"

namespace {
SpecklerRun grun;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietstdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SpecklerRun& run = grun;
  run = SpecklerRun{};
  meterinit(run.meter, true);
  run.lsbcount = static_cast<int8_t>(data[0]);
  run.pcxfile = memread(data + 1, size - 1);
  run.destfile = memfile();
  showpcxinfo(run);
  if (selectlsbs(run) == SPK_OK) {
    const PassEnd how = extractlsbs(run);
    const std::string out = contents(run.destfile);
    // Every bit written comes from a picture byte between the header and
    // the end of the data.
    const int64_t span = run.dataend > PCX_HEADER_SIZE ? run.dataend - PCX_HEADER_SIZE : 0;
    if (static_cast<int64_t>(out.size()) * 8 > span * run.nbits) abort();
    if (how != PassEnd::dataend && how != PassEnd::readfail) abort();
  }
  fclose(run.pcxfile);
  fclose(run.destfile);
  return 0;
}
