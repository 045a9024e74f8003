// Every picture format the one-step hiding takes, in the order their first
// bytes are tried: the one list a new format joins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "picture/picture.h"

extern const PictureFormat* const PICTURE_FORMATS[];
extern const size_t PICTURE_FORMAT_COUNT;

// The format whose first bytes file starts with; null for none.
const PictureFormat* pictureformat(const std::vector<uint8_t>& file);

// The names of the formats, for messages: "PNG, BMP, JPEG and PCX".
const char* pictureformatnames();
