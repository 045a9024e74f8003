#include "png/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Deflate never packs more than about 1032 bytes into one; a raster larger
// than that many times the image data cannot be in the file.
constexpr uint64_t kDeflateRatio = 1032;

// Walks the chunk framing (lengths and types only: libpng checks the rest)
// to find the image data chunks, which must be consecutive, and the end
// chunk.
bool scanchunks(const uint8_t* d, size_t size, PngPicture* p, uint64_t* idatbytes, const char** why) {
  size_t pos = 8;
  bool seen = false;
  bool done = false;
  *idatbytes = 0;
  for (;;) {
    if (size - pos < 12) {
      *why = pos == size ? "the file ends before its end chunk" : "the file ends inside a chunk";
      return false;
    }
    const uint32_t len = be32(d + pos);
    if (len > 0x7FFFFFFFu) {
      *why = "a chunk has an impossible length";
      return false;
    }
    if (len > size - pos - 12) {
      *why = "the file ends inside a chunk";
      return false;
    }
    const uint8_t* type = d + pos + 4;
    if (memcmp(type, "IDAT", 4) == 0) {
      if (done) {
        *why = "its image data chunks are not consecutive";
        return false;
      }
      if (!seen) p->idatbegin = pos;
      seen = true;
      *idatbytes += len;
    } else if (seen && !done) {
      done = true;
      p->idatend = pos;
    }
    pos += 12 + static_cast<size_t>(len);
    if (memcmp(type, "IEND", 4) == 0) break;
  }
  if (!seen) {
    *why = "it has no image data";
    return false;
  }
  p->idatbytes = static_cast<size_t>(*idatbytes);
  return true;
}

struct IoState {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  std::vector<uint8_t>* out = nullptr;
  char msg[160] = {};
};

[[noreturn]] void onerror(png_structp png, png_const_charp msg) {
  auto* io = static_cast<IoState*>(png_get_error_ptr(png));
  snprintf(io->msg, sizeof io->msg, "%s", msg);
  png_longjmp(png, 1);
}

void onwarning(png_structp, png_const_charp) {}

void onread(png_structp png, png_bytep to, size_t len) {
  auto* io = static_cast<IoState*>(png_get_io_ptr(png));
  if (len > io->size - io->pos) png_error(png, "the file ends inside its picture data");
  memcpy(to, io->data + io->pos, len);
  io->pos += len;
}

void onwrite(png_structp png, png_bytep from, size_t len) {
  auto* io = static_cast<IoState*>(png_get_io_ptr(png));
  io->out->insert(io->out->end(), from, from + len);
}

void onflush(png_structp) {}

// What the decoding reports besides libpng's own errors.
struct DecodeLimits {
  uint64_t maxsamples;
  uint64_t idatbytes;
  const char* why = nullptr;
  PngRead result = PngRead::ok;
};

// Everything that may jump back from libpng lives behind pointers, so no
// local changed after setjmp is read after the jump.
bool decode(png_structp png, png_infop info, PngPicture* p, std::vector<png_bytep>* rows, DecodeLimits* lim) {
  if (setjmp(png_jmpbuf(png))) return false;
  // The other chunks are copied, never interpreted: only those that decide
  // the pixels are read.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_check_for_invalid_index(png, 0);
  png_read_info(png, info);
  png_uint_32 w = 0;
  png_uint_32 h = 0;
  int depth = 0;
  int ctype = 0;
  int interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &ctype, &interlace, nullptr, nullptr);
  p->width = w;
  p->height = h;
  p->depth = depth;
  p->colourtype = ctype;
  p->interlace = interlace;
  p->channels = png_get_channels(png, info);
  const uint64_t samples = uint64_t{w} * h * static_cast<uint64_t>(p->channels);
  if (samples > lim->maxsamples) {
    lim->why = "the picture is too large";
    lim->result = PngRead::toolarge;
    return false;
  }
  const uint64_t packed = (uint64_t{w} * static_cast<uint64_t>(p->channels * depth) + 7) / 8 * h;
  if (packed > kDeflateRatio * (lim->idatbytes + 1)) {
    lim->why = "its header claims more pixels than the file holds";
    lim->result = PngRead::corrupt;
    return false;
  }
  if (ctype == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &pal, &n) != 0) {
      p->npalette = n < 0 ? 0 : n > 256 ? 256 : n;
      for (int i = 0; i < p->npalette; ++i) {
        p->palette[i][0] = pal[i].red;
        p->palette[i][1] = pal[i].green;
        p->palette[i][2] = pal[i].blue;
      }
    }
    memset(p->palettealpha, 255, sizeof p->palettealpha);
  }
  png_bytep alpha = nullptr;
  int ntrans = 0;
  png_color_16p colour = nullptr;
  if (png_get_tRNS(png, info, &alpha, &ntrans, &colour) != 0) {
    if (ctype == PNG_COLOR_TYPE_PALETTE && alpha != nullptr) {
      for (int i = 0; i < ntrans && i < 256; ++i) p->palettealpha[i] = alpha[i];
    } else if (colour != nullptr && (ctype == PNG_COLOR_TYPE_GRAY || ctype == PNG_COLOR_TYPE_RGB)) {
      p->haskey = true;
      if (ctype == PNG_COLOR_TYPE_GRAY) {
        p->key[0] = colour->gray;
      } else {
        p->key[0] = colour->red;
        p->key[1] = colour->green;
        p->key[2] = colour->blue;
      }
    }
  }
  if (depth < 8) png_set_packing(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  p->rowbytes = png_get_rowbytes(png, info);
  if (p->rowbytes != uint64_t{w} * static_cast<uint64_t>(p->channels) * (depth == 16 ? 2 : 1)) {
    png_error(png, "unexpected row layout");
  }
  p->raster.resize(p->rowbytes * h);
  rows->resize(h);
  for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = p->raster.data() + p->rowbytes * y;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  return true;
}

bool encode(png_structp png, png_infop info, const PngPicture* p, std::vector<png_bytep>* rows, IoState* io) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, io, onwrite, onflush);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_IHDR(png, info, p->width, p->height, p->depth, p->colourtype, p->interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (p->colourtype == PNG_COLOR_TYPE_PALETTE) {
    // Only for libpng's sake: its chunk is dropped, the file's own is kept.
    png_color pal[256] = {};
    const int n = p->npalette < (1 << p->depth) ? p->npalette : 1 << p->depth;
    png_set_PLTE(png, info, pal, n > 0 ? n : 1);
  }
  png_set_check_for_invalid_index(png, 0);
  // Changed low bits make the data a little less compressible: the best
  // compression and adaptive filters keep the file close to the cover's
  // size. Indices and samples below 8 bits do best unfiltered.
  png_set_compression_level(png, 9);
  png_set_compression_mem_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 p->colourtype == PNG_COLOR_TYPE_PALETTE || p->depth < 8 ? PNG_FILTER_NONE : PNG_ALL_FILTERS);
  const size_t mark = io->out->size();
  png_write_info(png, info);
  io->out->resize(mark);
  if (p->depth < 8) png_set_packing(png);
  rows->resize(p->height);
  auto* base = const_cast<png_bytep>(p->raster.data());
  for (uint32_t y = 0; y < p->height; ++y) (*rows)[y] = base + p->rowbytes * y;
  png_write_image(png, rows->data());
  const size_t idat = io->out->size();
  png_write_end(png, nullptr);
  io->out->resize(idat);
  return true;
}

}  // namespace

PngRead readpng(const uint8_t* data, size_t size, uint64_t maxsamples, PngPicture* p, const char** why) {
  static thread_local char message[160];
  uint64_t idatbytes = 0;
  if (size < 8 || !scanchunks(data, size, p, &idatbytes, why)) {
    if (size < 8) *why = "the file ends inside its signature";
    return PngRead::corrupt;
  }
  IoState io;
  io.data = data;
  io.size = size;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, onerror, onwarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *why = "out of memory";
    return PngRead::toolarge;
  }
  png_set_read_fn(png, &io, onread);
  std::vector<png_bytep> rows;
  DecodeLimits lim{maxsamples, idatbytes};
  const bool ok = decode(png, info, p, &rows, &lim);
  png_destroy_read_struct(&png, &info, nullptr);
  if (ok) return PngRead::ok;
  p->raster.clear();
  p->raster.shrink_to_fit();
  if (lim.why != nullptr) {
    *why = lim.why;
    return lim.result;
  }
  snprintf(message, sizeof message, "%s", io.msg);
  *why = message;
  return PngRead::corrupt;
}

bool writepng(const PngPicture& p, const uint8_t* nonidat, size_t size, std::vector<uint8_t>* out, const char** why) {
  static thread_local char message[160];
  out->clear();
  out->reserve(size + p.idatbytes + p.idatbytes / 8 + 65536);
  out->insert(out->end(), nonidat, nonidat + p.idatbegin);
  IoState io;
  io.out = out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, onerror, onwarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    *why = "out of memory";
    return false;
  }
  std::vector<png_bytep> rows;
  const bool ok = encode(png, info, &p, &rows, &io);
  png_destroy_write_struct(&png, &info);
  if (!ok) {
    snprintf(message, sizeof message, "%s", io.msg);
    *why = message;
    out->clear();
    return false;
  }
  out->insert(out->end(), nonidat + p.idatbegin, nonidat + size);
  return true;
}
