// speckler's one-step commands: S hides a sealed message in a picture, R
// reveals it, C reports what a picture can carry. Each takes the command's
// arguments after its letter, prints its own messages and returns the exit
// status.
#pragma once

#include "speckler/run.h"

int hidecommand(SpecklerRun& run, int nargs, char** args);
int revealcommand(SpecklerRun& run, int nargs, char** args);
int capacitycommand(SpecklerRun& run, int nargs, char** args);
