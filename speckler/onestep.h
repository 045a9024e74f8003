// speckler's one-step commands: S hides a sealed message in a picture, R
// reveals it, C reports what a picture can carry, D how detectable it is. Each takes the command's
// arguments after its letter, prints its own messages and returns the exit
// status.
#pragma once

#include "speckler/run.h"

int hidecommand(SpecklerRun& run, int nargs, char** args);
int revealcommand(SpecklerRun& run, int nargs, char** args);
int capacitycommand(SpecklerRun& run, int nargs, char** args);
// D: what the detectors of hidden messages measure of a picture, and with
// its cover given, where the two differ.
int checkcommand(SpecklerRun& run, int nargs, char** args);
