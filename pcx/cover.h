// PCX pictures as covers. Their carriers are literal bytes of the picture
// data, which lie in the file itself: the stego picture is the cover's bytes
// with some literals' low bits changed, its header, runs and palette as
// they were.
//
// The classic set is every literal byte in walk order, as the low-bit
// commands use them. The sealed set keeps only the literals that hiding
// cannot betray: those whose bits above the carried ones differ from both
// neighbours' (so no change can make two equal neighbours, which an
// encoder would have written as a run) and, in 256-colour pictures, whose
// palette group holds close colours.
#pragma once

#include "picture/picture.h"

extern const PictureFormat PCX_FORMAT;
