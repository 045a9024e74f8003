#include "common/files.h"
#include "common/secrets.h"
#include "speckler/run.h"

namespace {
SpecklerRun grun;
}

int main(int argc, char** argv) {
  // No core dump may hold a password or a key.
  protectprocess();
  openstdstreams();
  return specklermain(grun, argc, argv);
}
