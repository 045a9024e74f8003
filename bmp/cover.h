// BMP pictures as covers: the samples carry where they lie in the file, so
// the stego picture is the cover's bytes with some samples changed.
#pragma once

#include "picture/picture.h"

extern const PictureFormat BMP_FORMAT;
