#include "png/png.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "png/rows.h"

namespace {

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void putbe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Deflate never packs more than about 1032 bytes into one; a raster larger
// than that many times the image data cannot be in the file.
constexpr uint64_t kDeflateRatio = 1032;

// The longest chunk the format allows.
constexpr uint32_t kChunkMax = 0x7FFFFFFF;

// libdeflate's levels for the stego image data (README, Performance). On
// photographs the fastest takes a fifth of the time of zlib's default
// level for a file a few percent larger than the cover. Rendered pictures,
// whose image data is a quarter of their rows or less, would come out a
// fifth larger at that level; level 6 keeps them within a few percent,
// and on such data costs about what the fastest costs on a photograph.
constexpr int kDeflateLevel = 1;
constexpr int kDeflateLevelRendered = 6;
constexpr uint64_t kRenderedRatio = 4;

// Writing: filtering the rows takes about a sixth of the time, the
// compression the rest. The meter counts filtered bytes, the compression
// (one call) as five times as many, reported when it ends.
constexpr uint64_t kFilterShare = 6;

// Walks the chunk framing (lengths and types only: libpng checks the rest)
// to find the image data chunks, which must be consecutive, and the end
// chunk.
bool scanchunks(const uint8_t* d, size_t size, PngPicture* p, const char** why) {
  size_t pos = 8;
  bool seen = false;
  bool done = false;
  size_t count = 0;
  size_t largest = 0;
  uint64_t payload = 0;
  for (;;) {
    if (size - pos < 12) {
      *why = pos == size ? "the file ends before its end chunk" : "the file ends inside a chunk";
      return false;
    }
    const uint32_t len = be32(d + pos);
    if (len > kChunkMax) {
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
      payload += len;
      ++count;
      largest = std::max<size_t>(largest, len);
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
  p->idatbytes = static_cast<size_t>(payload);
  p->idatchunk = count > 1 ? largest : 0;
  return true;
}

// The first two bytes of the image data: the zlib stream's header.
void readzlibheader(const uint8_t* d, PngPicture* p) {
  size_t got = 0;
  for (size_t pos = p->idatbegin; pos < p->idatend && got < 2; pos += 12 + be32(d + pos)) {
    const size_t len = be32(d + pos);
    for (size_t i = 0; i < len && got < 2; ++i) p->zlibheader[got++] = d[pos + 8 + i];
  }
}

struct IoState {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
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

// A libpng reader over a file in memory.
struct Reader {
  IoState io;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Reader(const uint8_t* data, size_t size) {
    io.data = data;
    io.size = size;
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, onerror, onwarning);
    info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info != nullptr) png_set_read_fn(png, &io, onread);
  }
  ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

// What the decoding reports besides libpng's own errors.
struct DecodeLimits {
  uint64_t maxsamples;
  uint64_t idatbytes;
  const char* why = nullptr;
  PngRead result = PngRead::ok;
};

// Everything that may jump back from libpng lives behind pointers, so no
// local changed after setjmp is read after the jump.

// The chunks before the image data, through libpng: the header, palette
// and transparency, every checksum and chunk order checked.
bool readinfo(png_structp png, png_infop info, PngPicture* p, DecodeLimits* lim) {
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
  p->rowbytes = static_cast<size_t>(uint64_t{w} * static_cast<uint64_t>(p->channels) * (depth == 16 ? 2 : 1));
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
  return true;
}

// The rows through libpng, de-interlaced, and the chunks after them.
bool readrows(png_structp png, png_infop info, PngPicture* p, std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (p->depth < 8) png_set_packing(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != p->rowbytes) png_error(png, "unexpected row layout");
  p->raster.resize(p->rowbytes * p->height);
  rows->resize(p->height);
  for (uint32_t y = 0; y < p->height; ++y) (*rows)[y] = p->raster.data() + p->rowbytes * y;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  return true;
}

bool chunkcrcok(const uint8_t* chunk, uint32_t len) {
  return libdeflate_crc32(0, chunk + 4, static_cast<size_t>(len) + 4) == be32(chunk + 8 + len);
}

bool letters(const uint8_t* type) {
  for (int k = 0; k < 4; ++k) {
    const uint8_t c = static_cast<uint8_t>(type[k] | 0x20);
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// Whether the image data and the chunks after it are such that libpng
// would decode them without complaint, as far as chunks go: every checksum
// right, no chunk longer than libpng takes, after the data only ancillary
// chunks and an empty end chunk.
bool plainchunks(const uint8_t* d, const PngPicture& p, png_structp png) {
  // libpng bounds an image data chunk by the rows it could hold (and
  // others by its chunk allocation limit).
  const uint64_t rowfactor = uint64_t{p.width} * static_cast<uint64_t>(p.channels) * (p.depth > 8 ? 2 : 1) + 1;
  uint64_t idatlimit = uint64_t{p.height} * rowfactor;
  idatlimit += 6 + 5 * (idatlimit / std::min<uint64_t>(rowfactor, 32566) + 1);
  const uint64_t chunkmax = png_get_chunk_malloc_max(png) > 0 ? png_get_chunk_malloc_max(png) : kChunkMax;
  for (size_t pos = p.idatbegin;;) {
    const uint32_t len = be32(d + pos);
    const uint8_t* type = d + pos + 4;
    const bool idat = pos < p.idatend;
    const bool iend = memcmp(type, "IEND", 4) == 0;
    if (!chunkcrcok(d + pos, len) || len > (idat ? idatlimit : chunkmax) || !letters(type)) return false;
    if (!idat && (iend ? len != 0 : (type[0] & 0x20) == 0)) return false;
    if (iend) return true;
    pos += 12 + static_cast<size_t>(len);
  }
}

void report(const PngProgress* progress, uint64_t done, uint64_t total) {
  if (progress != nullptr && progress->report != nullptr) progress->report(progress->context, done, total);
}

// The image data of a picture that is not interlaced, inflated whole with
// libdeflate and unfiltered here. False, with nothing decided, for
// anything out of the ordinary (a damaged or unusual chunk, a stream that
// is not exactly the rows, a window smaller than the stream uses, an
// unknown filter type): libpng then decodes it or refuses it in its own
// words.
bool inflaterows(const uint8_t* d, PngPicture* p, png_structp png, const PngProgress* progress) {
  if (!plainchunks(d, *p, png)) return false;
  const size_t packedrow = static_cast<size_t>((uint64_t{p->width} * static_cast<uint64_t>(p->channels * p->depth) + 7) / 8);
  const size_t stored = (packedrow + 1) * p->height;
  const unsigned window = p->zlibheader[0] >> 4;
  if (window < 7 && stored > size_t{1} << (window + 8)) return false;

  // The stream is the image data chunks' payloads joined (in place when
  // there is one chunk).
  const size_t n = p->idatbytes;
  std::unique_ptr<uint8_t[]> joined;
  const uint8_t* stream = d + p->idatbegin + 8;
  if (p->idatchunk != 0) {
    joined = std::make_unique_for_overwrite<uint8_t[]>(n);
    size_t at = 0;
    for (size_t pos = p->idatbegin; pos < p->idatend; pos += 12 + be32(d + pos)) {
      memcpy(joined.get() + at, d + pos + 8, be32(d + pos));
      at += be32(d + pos);
    }
    stream = joined.get();
  }
  // Samples of 8 and 16 bits are inflated where the raster will be, the
  // rows then moved up over their filter bytes; smaller ones are unpacked
  // from a buffer of their own.
  const bool packed = p->depth < 8;
  std::unique_ptr<uint8_t[]> packedrows;
  if (packed) {
    packedrows = std::make_unique_for_overwrite<uint8_t[]>(stored);
    p->raster.resize(p->rowbytes * p->height);
  } else {
    p->raster.resize(stored);
  }
  uint8_t* const rows = packed ? packedrows.get() : p->raster.data();
  libdeflate_decompressor* z = libdeflate_alloc_decompressor();
  if (z == nullptr) return false;
  size_t used = 0;
  const libdeflate_result r = libdeflate_zlib_decompress_ex(z, stream, n, rows, stored, &used, nullptr);
  libdeflate_free_decompressor(z);
  if (r != LIBDEFLATE_SUCCESS || used != n) return false;

  const int bpp = std::max(1, p->channels * p->depth / 8);
  p->filters.resize(p->height);
  std::vector<uint8_t> zeros(packedrow, 0);
  const uint8_t* prev = zeros.data();
  for (uint32_t y = 0; y < p->height; ++y) {
    if ((y & 255) == 0) report(progress, y, p->height);
    uint8_t* const from = rows + (packedrow + 1) * y;
    const uint8_t type = from[0];
    if (type >= FILTER_COUNT) return false;
    p->filters[y] = type;
    uint8_t* row = from + 1;
    if (!packed) {
      row = p->raster.data() + packedrow * y;
      memmove(row, from + 1, packedrow);
    }
    unfilterrow(type, row, prev, packedrow, bpp);
    if (packed) unpacksamples(row, uint64_t{p->width} * static_cast<unsigned>(p->channels), p->depth, p->raster.data() + p->rowbytes * y);
    prev = row;
  }
  if (!packed) p->raster.resize(p->rowbytes * p->height);
  report(progress, p->height, p->height);
  return true;
}

PngRead decode(const uint8_t* data, size_t size, uint64_t maxsamples, PngPicture* p, const char** why,
               const PngProgress* progress, bool fast) {
  static thread_local char message[160];
  *p = PngPicture{};
  if (size < 8) {
    *why = "the file ends inside its signature";
    return PngRead::corrupt;
  }
  if (!scanchunks(data, size, p, why)) return PngRead::corrupt;
  readzlibheader(data, p);
  Reader r(data, size);
  if (r.info == nullptr) {
    *why = "out of memory";
    return PngRead::toolarge;
  }
  DecodeLimits lim{maxsamples, p->idatbytes};
  std::vector<png_bytep> rows;
  bool ok = readinfo(r.png, r.info, p, &lim);
  if (ok && fast && p->interlace == 0) {
    if (inflaterows(data, p, r.png, progress)) return PngRead::ok;
    return decode(data, size, maxsamples, p, why, progress, false);
  }
  if (ok) ok = readrows(r.png, r.info, p, &rows);
  if (ok) return PngRead::ok;
  p->raster.clear();
  p->raster.shrink_to_fit();
  p->filters.clear();
  if (lim.why != nullptr) {
    *why = lim.why;
    return lim.result;
  }
  snprintf(message, sizeof message, "%s", r.io.msg);
  *why = message;
  return PngRead::corrupt;
}

// The cover's zlib header when it is true of the stream written (deflate,
// no preset dictionary, a window that reaches back over all the data the
// stream can refer to); else one for a 32K window with the cover's level.
void streamheader(const PngPicture& p, size_t n, uint8_t out[2]) {
  const unsigned cmf = p.zlibheader[0];
  const unsigned flg = p.zlibheader[1];
  const bool valid = (cmf & 15) == 8 && cmf >> 4 <= 7 && (flg & 0x20) == 0 && (cmf << 8 | flg) % 31 == 0;
  if (valid && (cmf >> 4 == 7 || n <= size_t{1} << ((cmf >> 4) + 8))) {
    out[0] = static_cast<uint8_t>(cmf);
    out[1] = static_cast<uint8_t>(flg);
    return;
  }
  const unsigned level = valid ? flg >> 6 : 2;
  out[0] = 0x78;
  out[1] = static_cast<uint8_t>(level << 6 | (31 - (0x7800u | level << 6) % 31) % 31);
}

// The stored rows of p with their filter bytes: the cover's filter per row
// when it is known, else the usual choice (none for indices and samples
// below 8 bits, the adaptive one for the rest). Interlaced pictures give
// their seven passes one after the other.
std::unique_ptr<uint8_t[]> filterrows(const PngPicture& p, size_t* total, const PngProgress* progress) {
  const int samples = p.channels;
  const int bpp = std::max(1, samples * p.depth / 8);
  const int pixelbytes = samples * (p.depth == 16 ? 2 : 1);  // in the raster
  const bool interlaced = p.interlace != 0;
  const PngPass* passes = interlaced ? ADAM7 : &WHOLE;
  const int npasses = interlaced ? 7 : 1;
  const bool coverfilters = !interlaced && p.filters.size() == p.height;
  const bool adaptive = p.colourtype != PNG_COLOR_TYPE_PALETTE && p.depth >= 8;
  auto packedbytes = [&](uint64_t pixels) {
    return static_cast<size_t>((pixels * static_cast<uint64_t>(samples * p.depth) + 7) / 8);
  };
  size_t n = 0;
  for (int k = 0; k < npasses; ++k) {
    const uint32_t w = passcount(p.width, passes[k].xstart, passes[k].xstep);
    const uint32_t h = passcount(p.height, passes[k].ystart, passes[k].ystep);
    if (w > 0) n += (packedbytes(w) + 1) * h;
  }
  *total = n;
  auto out = std::make_unique_for_overwrite<uint8_t[]>(n);
  const size_t widest = packedbytes(p.width);
  // Rows gathered from a pass or packed below 8 bits, the one above it,
  // and scratch for the adaptive choice.
  std::vector<uint8_t> work(3 * (widest + 1) + p.rowbytes, 0);
  uint8_t* cur = work.data();
  uint8_t* above = cur + widest + 1;
  uint8_t* scratch = above + widest + 1;
  uint8_t* gathered = scratch + widest + 1;
  size_t at = 0;
  uint64_t rowsdone = 0;
  for (int k = 0; k < npasses; ++k) {
    const PngPass& pass = passes[k];
    const uint32_t w = passcount(p.width, pass.xstart, pass.xstep);
    const uint32_t h = passcount(p.height, pass.ystart, pass.ystep);
    if (w == 0 || h == 0) continue;
    const size_t len = packedbytes(w);
    memset(above, 0, len);
    const uint8_t* prev = above;
    for (uint32_t j = 0; j < h; ++j) {
      const uint8_t* src = p.raster.data() + p.rowbytes * (pass.ystart + uint64_t{j} * pass.ystep);
      const uint8_t* row = src;
      if (interlaced || p.depth < 8) {
        if (interlaced) {
          for (uint32_t i = 0; i < w; ++i) {
            memcpy(gathered + size_t{i} * static_cast<size_t>(pixelbytes),
                   src + (pass.xstart + uint64_t{i} * pass.xstep) * static_cast<uint64_t>(pixelbytes),
                   static_cast<size_t>(pixelbytes));
          }
          src = gathered;
        }
        if (p.depth < 8) {
          packsamples(src, uint64_t{w} * static_cast<unsigned>(samples), p.depth, cur);
        } else {
          memcpy(cur, src, len);
        }
        row = cur;
      }
      int type = FILTER_NONE;
      if (coverfilters && p.filters[j] < FILTER_COUNT) {
        type = p.filters[j];
      } else if (adaptive) {
        type = choosefilter(row, prev, len, bpp, scratch);
      }
      out[at] = static_cast<uint8_t>(type);
      filterrow(type, row, prev, len, bpp, out.get() + at + 1);
      at += len + 1;
      // The row just filtered is the next one's above: swap the buffers
      // when it was built in one.
      if (row == cur) {
        std::swap(cur, above);
        prev = above;
      } else {
        prev = row;
      }
      if ((++rowsdone & 255) == 0) report(progress, at, uint64_t{n} * kFilterShare);
    }
  }
  return out;
}

}  // namespace

PngRead readpng(const uint8_t* data, size_t size, uint64_t maxsamples, PngPicture* p, const char** why,
                const PngProgress* progress) {
  return decode(data, size, maxsamples, p, why, progress, true);
}

PngRead readpnglibpng(const uint8_t* data, size_t size, uint64_t maxsamples, PngPicture* p, const char** why) {
  return decode(data, size, maxsamples, p, why, nullptr, false);
}

bool writepng(const PngPicture& p, const uint8_t* nonidat, size_t size, std::vector<uint8_t>* out, const char** why,
              const PngProgress* progress) {
  out->clear();
  size_t n = 0;
  const std::unique_ptr<uint8_t[]> rows = filterrows(p, &n, progress);
  const uint64_t progresstotal = uint64_t{n} * kFilterShare;
  report(progress, n, progresstotal);

  const bool rendered = p.idatbytes > 0 && p.idatbytes * kRenderedRatio < n;
  libdeflate_compressor* z = libdeflate_alloc_compressor(rendered ? kDeflateLevelRendered : kDeflateLevel);
  if (z == nullptr) {
    *why = "out of memory";
    return false;
  }
  const size_t bound = libdeflate_deflate_compress_bound(z, n);
  const auto stream = std::make_unique_for_overwrite<uint8_t[]>(bound + 6);
  const size_t deflated = libdeflate_deflate_compress(z, rows.get(), n, stream.get() + 2, bound);
  libdeflate_free_compressor(z);
  if (deflated == 0) {
    *why = "the compressor failed";
    return false;
  }
  streamheader(p, n, stream.get());
  putbe32(stream.get() + 2 + deflated, libdeflate_adler32(1, rows.get(), n));
  const size_t streamlen = deflated + 6;

  // Chunks of the cover's size, or one when the cover had one.
  const size_t chunk = p.idatchunk == 0 ? kChunkMax : std::clamp<size_t>(p.idatchunk, 1, kChunkMax);
  const size_t nchunks = (streamlen + chunk - 1) / chunk;
  out->reserve(size + streamlen + 12 * nchunks);
  out->insert(out->end(), nonidat, nonidat + p.idatbegin);
  for (size_t from = 0; from < streamlen; from += chunk) {
    const size_t len = std::min(chunk, streamlen - from);
    uint8_t head[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
    putbe32(head, static_cast<uint32_t>(len));
    out->insert(out->end(), head, head + 8);
    out->insert(out->end(), stream.get() + from, stream.get() + from + len);
    uint8_t crc[4];
    putbe32(crc, libdeflate_crc32(libdeflate_crc32(0, head + 4, 4), stream.get() + from, len));
    out->insert(out->end(), crc, crc + 4);
  }
  out->insert(out->end(), nonidat + p.idatbegin, nonidat + size);
  report(progress, progresstotal, progresstotal);
  return true;
}
