// JPEG pictures as covers, in the compressed domain: the quantized DCT
// coefficients read with libjpeg's coefficient interface, never decoded to
// pixels, and written back with it. Nothing is rounded again, so a
// coefficient written is the coefficient read.
//
// The stego file is the cover's bytes except the Huffman tables and the
// scans: every other segment (APPn, COM, DQT, the frame header, DRI, any
// other), the bytes after the end marker and the fill bytes before markers
// are the cover's own, in the cover's order. The scans are libjpeg's, made
// with the cover's scan script and restart interval; see writejpeg for
// exactly what differs.
//
// Carriers are AC coefficients of magnitude 2 or more; a change moves a
// magnitude by one and never to 0 or 1, so the stego file has exactly the
// cover's carriers. Everything else a coefficient says (its sign, whether
// it carries, every DC and every non-carrier) is the identity: what
// hiding never changes, and what neither a metadata edit nor a lossless
// re-optimisation of the Huffman tables can change.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline constexpr int JPEG_MAX_COMPONENTS = 3;
// Largest AC magnitude an 8-bit JPEG can code (ten bits). A carrier there
// only steps down.
inline constexpr int JPEG_MAX_AC = 1023;
// Largest scan count accepted: every scan costs a pass over the picture's
// blocks, and encoders write a few tens at most.
inline constexpr int JPEG_MAX_SCANS = 256;
// A JPEG carrier holds one bit.
inline constexpr int JPEG_MAX_BITS = 1;

enum class JpegColour { grey, ycbcr, rgb };

struct JpegComponent {
  int id = 0;  // as in the frame header
  int hsamp = 1;
  int vsamp = 1;
  int quantslot = 0;  // the frame's table selector
  // Huffman slots of its first DC and first AC scan (the writer reuses
  // them when they suit libjpeg, see writejpeg).
  int dcslot = 0;
  int acslot = 0;
  uint32_t widthblocks = 0;  // blocks that hold picture, without MCU padding
  uint32_t heightblocks = 0;
  uint16_t quant[64] = {};  // the table its scans were decoded with, natural order
  // 64 coefficients per block in natural (row by row) order, DC first;
  // blocks left to right, block rows top to bottom.
  std::vector<int16_t> coefs;
};

// One scan of the cover's script: components by index into comp[].
struct JpegScan {
  int ncomp = 0;
  int comp[4] = {};
  int ss = 0;
  int se = 63;
  int ah = 0;
  int al = 0;
};

// Bytes [begin, end) of the cover that the stego file keeps, standing
// before scan number beforescan (scans.size(): after the last scan; the
// end marker and anything after it are such spans). An empty span with
// tables set marks where the cover's first Huffman table segment before
// that scan stood: the stego file's tables for the scan go there.
struct JpegSpan {
  size_t begin = 0;
  size_t end = 0;
  size_t beforescan = 0;
  bool tables = false;
};

struct JpegPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  int precision = 8;
  int sofmarker = 0;  // 0xC0 baseline, 0xC1 extended sequential, 0xC2 progressive
  bool progressive = false;
  JpegColour colour = JpegColour::grey;
  int ncomp = 0;
  JpegComponent comp[JPEG_MAX_COMPONENTS];
  unsigned restartinterval = 0;  // MCUs between restart markers; 0: none
  // The cover's Huffman tables are not the standard ones (so the stego
  // file's are optimised for it as well).
  bool optimized = false;
  std::vector<JpegScan> scans;
  std::vector<JpegSpan> kept;  // in file order
};

enum class JpegRead { ok, corrupt, unsupported, toolarge };

// Called now and then with the work done so far out of total.
using JpegProgress = void (*)(void* ctx, uint64_t done, uint64_t total);

// Reads data[0..size). On an error *why says what is wrong in a short
// phrase (libjpeg's own message when libjpeg found it), and p's
// coefficients are released.
// corrupt: not a JPEG, cut short, a bad marker or length, a restart marker
//   outside a scan, anything libjpeg refuses or warns about (a file that decodes only with warnings could
//   not be trusted to come back the same), a coefficient out of 8-bit
//   JPEG's range, more than JPEG_MAX_SCANS scans.
// unsupported: arithmetic coding, lossless or hierarchical JPEG, other than
//   8-bit samples, other than 1 or 3 components (CMYK, YCCK), a restart
//   interval that changes between scans, scans that leave coefficient bits
//   unsent (a progression cut short).
// toolarge: more than maxcoefs coefficients (counted with libjpeg's MCU
//   padding, as it holds them), judged before any is allocated.
JpegRead readjpeg(const uint8_t* data, size_t size, uint64_t maxcoefs, JpegPicture* p, const char** why,
                  JpegProgress progress = nullptr, void* ctx = nullptr);

// The stego file: p's coefficients coded by libjpeg into the cover's
// frame. cover[0..size) is the file p was read from. What differs from
// the cover:
// - Huffman tables: the standard ones, or optimised for the coefficients
//   when the cover's were not standard (progressive files always); one
//   table a segment, where the cover's first table segment before the
//   same scan stood, else just before the scan (the cover's own table
//   segments are dropped, with any fill bytes before them).
// - Scan headers: the cover's components, spectral selection and
//   successive approximation; Huffman selectors the cover's when they are
//   0 or 1 (else libjpeg's: 0 for the first component, 1 for the others),
//   selectors a scan does not use 0.
// - Scan data: libjpeg's coding, restart markers at the cover's interval;
//   the padding blocks that fill an interleaved scan's MCUs at the right and
//   bottom edges are coded as libjpeg codes them (the DC of the block
//   before, no AC), whatever the cover's encoder put there.
// - When libjpeg refuses to write the cover's scan script (a component
//   order within a scan, a point transform or a repeated component that it
//   reads but does not write), its own script is used: one interleaved
//   scan, or its standard progression; segments that stood between scans
//   stand before the scan of the same number, or after the last.
// False when libjpeg fails (*why says why; out is left empty).
bool writejpeg(const JpegPicture& p, const uint8_t* cover, size_t size, std::vector<uint8_t>* out, const char** why,
               JpegProgress progress = nullptr, void* ctx = nullptr);

// The carriers, the change rule and the identity: pure functions of the
// coefficients.

// Whether an AC coefficient carries.
inline bool jpegcarrier(int16_t c) { return c >= 2 || c <= -2; }

// A carrier's bit: the low bit of its magnitude.
inline int jpegcarrierbit(int16_t c) { return (c < 0 ? -c : c) & 1; }

// The carrier c with bit wantbit: unchanged when it has it; else its
// magnitude one higher (up) or one lower, keeping its sign; from 2 always
// up, from JPEG_MAX_AC always down, so no carrier stops carrying or leaves
// 8-bit JPEG's range. up should come from the keyed generator, so changes
// leave the histogram of magnitudes balanced.
inline int16_t jpegstep(int16_t c, int wantbit, bool up) {
  const int m = c < 0 ? -c : c;
  if ((m & 1) == wantbit) return c;
  const int n = m == 2 ? 3 : m >= JPEG_MAX_AC ? m - 1 : up ? m + 1 : m - 1;
  return static_cast<int16_t>(c < 0 ? -n : n);
}

// Bit k set for every carrier among the block's coefficients 1 to 63.
inline uint64_t jpegcarriermask(const int16_t* block) {
#if defined(__SSE2__)
  // Sixteen coefficients at a time: |c| > 1 as one byte each, then a bit.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  uint64_t m = 0;
  for (int i = 0; i < 64; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8));
    const __m128i absa = _mm_max_epi16(a, _mm_sub_epi16(zero, a));
    const __m128i absb = _mm_max_epi16(b, _mm_sub_epi16(zero, b));
    const __m128i big = _mm_packs_epi16(_mm_cmpgt_epi16(absa, one), _mm_cmpgt_epi16(absb, one));
    m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(big))) << i;
  }
  return m & ~uint64_t{1};
#else
  uint64_t m = 0;
  for (int k = 1; k < 64; ++k) m |= static_cast<uint64_t>(jpegcarrier(block[k])) << k;
  return m;
#endif
}

// Calls f(int16_t& c) for every carrier, in the fixed carrier order:
// component by component as in the frame, blocks in p's order (block rows
// top to bottom, left to right), coefficients 1 to 63 in natural order.
template <typename F>
void visitjpegcarriers(JpegPicture& p, F&& f) {
  for (int ci = 0; ci < p.ncomp; ++ci) {
    std::vector<int16_t>& v = p.comp[ci].coefs;
    int16_t* const c = v.data();
    const size_t n = v.size();
    for (size_t b = 0; b < n; b += 64) {
      for (uint64_t m = jpegcarriermask(c + b); m != 0; m &= m - 1) f(c[b + static_cast<size_t>(std::countr_zero(m))]);
    }
  }
}

uint64_t countjpegcarriers(const JpegPicture& p);

// The identity, fed to sink in pieces: "JPEG", width and height (32 bits,
// little-endian), precision and component count (a byte each); per
// component its id, sampling factors (a byte each) and quantisation table
// (64 16-bit little-endian values, natural order); then per component
// every block in p's order, 26 bytes: its DC (16 bits) and three 64-bit
// masks of its AC coefficients, bit k for coefficient k (bit 0 clear): the
// nonzero ones, the negative ones and the carriers, all little-endian.
// That is every AC coefficient as min(|c|, 2)·sign(c), in a third of the
// bytes one each would take. Not the progressive flag, the scan script, the
// restart interval nor any segment but the frame's, so a lossless
// re-coding of the same coefficients keeps it.
using JpegSink = void (*)(void* ctx, const uint8_t* data, size_t len);
void jpegidentity(const JpegPicture& p, JpegSink sink, void* ctx);

// The IJG quality (1 to 100) whose luminance table, as libjpeg scales its
// standard table for that quality, lies nearest the picture's first
// component's table (least sum of absolute differences over the 64
// entries; the higher quality on a tie). exact: the tables are equal.
struct JpegQuality {
  int quality = 0;  // 0: could not be estimated
  bool exact = false;
};
JpegQuality jpegquality(const JpegPicture& p);

// The JPEG library, with the version this program was built with:
// "libjpeg-turbo 2.1.5".
std::string jpeglibrary();
