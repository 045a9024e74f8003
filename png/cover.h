// PNG pictures as covers: the samples of the decoded raster carry, and the
// stego picture is the cover with its image data compressed anew.
#pragma once

#include "picture/picture.h"

extern const PictureFormat PNG_FORMAT;
