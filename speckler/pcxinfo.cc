// The header report: what the picture's header says, how much of the file is
// picture data, and where that data ends.
#include <sys/types.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/files.h"
#include "speckler/run.h"

namespace {

char* nextslot(TextRing& ring) {
  ring.counter = (ring.counter + 1) % TEXT_SLOTS;
  return ring.slot[ring.counter];
}

}  // namespace

namespace {

// Looks for the marker byte in front of a 256-colour palette at the end of
// the file. A file too short to hold one has none.
bool palettemarker(SpecklerRun& run) {
  const int64_t at = run.filesize - (PCX_PALETTE_SIZE + 1);
  if (at < 0) return false;
  if (fseeko(run.pcxfile, static_cast<off_t>(at), SEEK_SET) != 0) return false;
  return getc(run.pcxfile) == PCX_PALETTE_MARKER;
}

}  // namespace

const char* formatpair(TextRing& ring, int32_t a, int32_t b) {
  char* s = nextslot(ring);
  snprintf(s, TEXT_SLOT_SIZE, "(%" PRId32 ",%" PRId32 ")", a, b);
  return s;
}

const char* formatwindow(TextRing& ring, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  char* s = nextslot(ring);
  snprintf(s, TEXT_SLOT_SIZE, "(%" PRId32 ",%" PRId32 ")-(%" PRId32 ",%" PRId32 ")", x1, y1, x2, y2);
  return s;
}

void showpcxinfo(SpecklerRun& run) {
  FILE* f = run.pcxfile;
  printf("PCX File Info:\n");

  int64_t size = -1;
  if (!streamlength(f, &size)) size = -1;
  run.filesize = size;
  run.dataend = run.filesize;

  // A short file fills only the start of the header; the rest reads as 0.
  memset(run.pcxheader, 0, sizeof run.pcxheader);
  if (fseeko(f, 0, SEEK_SET) == 0) {
    const size_t got = fread(run.pcxheader, 1, sizeof run.pcxheader, f);
    (void)got;
  }
  decodepcxheader(run.pcxheader, run.hdr);
  const PcxHeader& p = run.hdr;

  run.colors = colorcount(p.nplanes * p.bitsperpixel);

  // Hexadecimal fields show their sign as a 16-bit word, as the header's
  // first readers did.
  printf("Manufacturer:       %3x          Version:     %3d    Encoding:  %3d\n",
         static_cast<unsigned>(static_cast<uint16_t>(p.manufacturer)), p.version, p.encoding);
  printf("Bits/Pixel/Plane:   %3d          Color Planes:%3d    Colors:      %" PRId32 "\n",
         p.bitsperpixel, p.nplanes, run.colors);
  printf("Window:               %-19s            %s DPI\n",
         formatwindow(run.windows, p.xmin, p.ymin, p.xmax, p.ymax), formatpair(run.pairs, p.hdpi, p.vdpi));

  const int16_t imagewidth = static_cast<int16_t>(p.xmax - p.xmin + 1);
  const int16_t imageheight = static_cast<int16_t>(p.ymax - p.ymin + 1);
  const char* sizetext = formatpair(run.pairs, imagewidth, imageheight);
  printf("Image Size:           %-18s        Size:%s pels\n", sizetext,
         formatpair(run.pairs, p.hscreensize, p.vscreensize));

  const int16_t linebytes = static_cast<int16_t>(p.nplanes * p.bytesperline);
  printf("Bytes/line/plane:     %-7d    Bytes/Line:    %d\n", p.bytesperline, linebytes);

  const int32_t imagebytes = static_cast<int32_t>(linebytes) * imageheight;
  printf("Bytes to hold image:  %-7" PRId32 "    File Size      %" PRId64 " bytes\n", imagebytes, run.filesize);

  const int64_t rlesaved = imagebytes - run.filesize - PCX_HEADER_SIZE;
  if (rlesaved > 0) {
    printf("RLE saved:            %-7" PRId64 "    ", rlesaved);
  } else {
    printf("RLE saved:            none       ");
  }

  if (run.colors == 16) {
    printf("PCX Pallette:  16 color [EGA]\n");
  } else if (run.colors == 4) {
    printf("PCX Pallette:  4  color [CGA]\n");
  } else if (run.colors < 4) {
    printf("PCX Pallett:   NONE [monochrome]\n");
  } else if (haspalette256(p)) {
    if (palettemarker(run)) {
      run.dataend = run.filesize - PCX_PALETTE_SIZE;
      printf("PCX Pallette:  256color [Ver 5 PCX]\n");
    } else {
      printf("PCX Pallette:  %x type\n", static_cast<unsigned>(p.paletteinfo));
    }
  }

  fseeko(f, PCX_HEADER_SIZE, SEEK_SET);
  run.pos = PCX_HEADER_SIZE;
  printf("\n");
}
