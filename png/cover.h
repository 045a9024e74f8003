// PNG pictures as covers: the samples of the decoded raster carry, and the
// stego picture is the cover with its image data compressed anew.
#pragma once

#include <string>

#include "picture/picture.h"

extern const PictureFormat PNG_FORMAT;

// The libraries PNG pictures go through, with the versions this program
// runs with (libdeflate's as built): "libpng 1.6.39, zlib 1.2.13, libdeflate 1.14".
std::string pnglibraries();
