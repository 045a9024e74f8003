#include "common/files.h"
#include "speckler/run.h"

namespace {
SpecklerRun grun;
}

int main(int argc, char** argv) {
  openstdstreams();
  return specklermain(grun, argc, argv);
}
