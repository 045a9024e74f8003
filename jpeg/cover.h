// JPEG pictures as covers, in the compressed domain: AC coefficients of
// magnitude 2 or more carry one bit each (the low bit of the magnitude),
// and the stego picture is the cover with its scans coded anew from the
// changed coefficients (see jpeg/jpeg.h).
#pragma once

#include "picture/picture.h"

extern const PictureFormat JPEG_FORMAT;
