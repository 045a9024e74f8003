#include "speckler/run.h"

namespace {
SpecklerRun grun;
}

int main(int argc, char** argv) { return specklermain(grun, argc, argv); }
