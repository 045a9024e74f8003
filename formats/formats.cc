/*
 * Picks a picture's format by trying each format's sniff on the file's first bytes, in list order,
 * and returns the first that accepts; PCX goes last because a one-byte mark matches more easily.
 */
#include "formats/formats.h"

#include "bmp/cover.h"
#include "jpeg/cover.h"
#include "pcx/cover.h"
#include "png/cover.h"

// PCX last: its mark is a single byte.
const PictureFormat* const PICTURE_FORMATS[] = {&PNG_FORMAT, &BMP_FORMAT, &JPEG_FORMAT, &PCX_FORMAT};
// The count follows the array's length, so adding a format to the list is enough.
const size_t PICTURE_FORMAT_COUNT = sizeof PICTURE_FORMATS / sizeof PICTURE_FORMATS[0];

const PictureFormat* pictureformat(const std::vector<uint8_t>& file) {
  for (const PictureFormat* f : PICTURE_FORMATS) {
    // The first match wins, so the list order decides between formats whose marks could both
    // match.
    if (f->sniff(file.data(), file.size())) return f;
  }
  return nullptr;
}

const char* pictureformatnames() { return "PNG, BMP, JPEG and PCX"; }
