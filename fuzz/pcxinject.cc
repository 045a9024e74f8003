// Injection of an arbitrary encrypted stream into arbitrary picture bytes.
// The copy keeps the picture's length and header, and extraction from it
// gives back every encrypted byte that was wholly placed.
//
// Input: the bit count as a signed byte, the encrypted stream's length (two
// bytes, little-endian) and the stream, then the picture.
#include <cstdlib>

#include "fuzz/seam.h"
#include "speckler/run.h"

namespace {
SpecklerRun grun;
SpecklerRun gcheck;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietstdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  SpecklerRun& run = grun;
  run = SpecklerRun{};
  meterinit(run.meter, true);
  run.lsbcount = static_cast<int8_t>(data[0]);
  size_t cryptlen = data[1] | (static_cast<size_t>(data[2]) << 8);
  if (cryptlen > size - 3) cryptlen = size - 3;
  const uint8_t* crypt = data + 3;
  const uint8_t* pic = crypt + cryptlen;
  const size_t piclen = size - 3 - cryptlen;
  run.pcxfile = memread(pic, piclen);
  run.cryptfile = memread(crypt, cryptlen);
  run.destfile = memfile();
  showpcxinfo(run);
  if (selectlsbs(run) == SPK_OK && copypcx(run) == SPK_OK) {
    const PassEnd how = injectlsbs(run);
    const std::string stego = contents(run.destfile);
    if (stego.size() != piclen) abort();
    const size_t head = piclen < PCX_HEADER_SIZE ? piclen : PCX_HEADER_SIZE;
    if (stego.compare(0, head, reinterpret_cast<const char*>(pic), head) != 0) abort();

    // Read back over the same data span: injection may change a byte that
    // a fresh report would take for a palette marker.
    size_t placed = 0;
    if (how == PassEnd::cryptend) placed = cryptlen;
    if (how == PassEnd::dataend && run.cryptread > 0) placed = static_cast<size_t>(run.cryptread - 1);
    if (placed > 0) {
      SpecklerRun& check = gcheck;
      check = run;
      check.pcxfile = memread(reinterpret_cast<const uint8_t*>(stego.data()), stego.size());
      check.cryptfile = nullptr;
      check.destfile = memfile();
      fseeko(check.pcxfile, PCX_HEADER_SIZE, SEEK_SET);
      check.pos = PCX_HEADER_SIZE;
      extractlsbs(check);
      const std::string back = contents(check.destfile);
      fclose(check.pcxfile);
      fclose(check.destfile);
      if (back.size() < placed || back.compare(0, placed, reinterpret_cast<const char*>(crypt), placed) != 0) abort();
    }
  }
  fclose(run.pcxfile);
  fclose(run.cryptfile);
  fclose(run.destfile);
  return 0;
}
