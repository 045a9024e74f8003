#include "jpeg/jpeg.h"

// jpeglib.h wants FILE and size_t declared first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>

namespace {

// ---- libjpeg's errors come back here instead of ending the process.

struct JpegError {
  jpeg_error_mgr mgr;  // first: libjpeg hands back its address
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

[[noreturn]] void onerror(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->msg);
  longjmp(e->jump, 1);
}

// A warning is an error: a file that decodes only with libjpeg's guesses
// (extraneous bytes, a bad code, an early end) might not decode the same
// way from the stego file. Two warnings are about metadata libjpeg does not
// need, and leave the coefficients alone.
void onmessage(j_common_ptr c, int level) {
  if (level >= 0) return;
  if (c->err->msg_code == JWRN_JFIF_MAJOR || c->err->msg_code == JWRN_ADOBE_XFORM) return;
  onerror(c);
}

void onoutput(j_common_ptr) {}

void initerror(JpegError* e) {
  jpeg_std_error(&e->mgr);
  e->mgr.error_exit = onerror;
  e->mgr.emit_message = onmessage;
  e->mgr.output_message = onoutput;
  e->msg[0] = '\0';
}

struct Progress {
  jpeg_progress_mgr mgr;  // first: libjpeg hands back its address
  JpegProgress fn = nullptr;
  void* ctx = nullptr;
};

void onprogress(j_common_ptr c) {
  const auto* p = reinterpret_cast<const Progress*>(c->progress);
  const jpeg_progress_mgr& m = p->mgr;
  constexpr uint64_t kStep = 1024;
  const uint64_t total = static_cast<uint64_t>(std::max(m.total_passes, 1)) * kStep;
  uint64_t done = static_cast<uint64_t>(std::max(m.completed_passes, 0)) * kStep;
  if (m.pass_limit > 0 && m.pass_counter > 0) {
    done += static_cast<uint64_t>(m.pass_counter) * kStep / static_cast<uint64_t>(m.pass_limit);
  }
  p->fn(p->ctx, std::min(done, total), total);
}

void initprogress(Progress* p, JpegProgress fn, void* ctx) {
  p->mgr.progress_monitor = onprogress;
  p->fn = fn;
  p->ctx = ctx;
}

// ---- What libjpeg itself knows: its standard Huffman tables and its
// quality scaling.

struct LibjpegTables {
  bool ok = false;
  // [class: 0 DC, 1 AC][luminance, chrominance]
  uint8_t bits[2][2][17] = {};
  uint8_t values[2][2][256] = {};
  uint16_t ijg[101][64] = {};  // luminance table of each quality
};

bool filltables(jpeg_compress_struct* c, JpegError* err, LibjpegTables* t) {
  if (setjmp(err->jump)) return false;
  jpeg_create_compress(c);
  c->in_color_space = JCS_YCbCr;
  c->input_components = 3;
  jpeg_set_defaults(c);
  for (int slot = 0; slot < 2; ++slot) {
    const JHUFF_TBL* dc = c->dc_huff_tbl_ptrs[slot];
    const JHUFF_TBL* ac = c->ac_huff_tbl_ptrs[slot];
    memcpy(t->bits[0][slot], dc->bits, 17);
    memcpy(t->values[0][slot], dc->huffval, 256);
    memcpy(t->bits[1][slot], ac->bits, 17);
    memcpy(t->values[1][slot], ac->huffval, 256);
  }
  for (int q = 1; q <= 100; ++q) {
    jpeg_set_quality(c, q, TRUE);
    memcpy(t->ijg[q], c->quant_tbl_ptrs[0]->quantval, sizeof t->ijg[q]);
  }
  return true;
}

const LibjpegTables& libjpegtables() {
  static const LibjpegTables tables = [] {
    LibjpegTables t;
    JpegError err;
    initerror(&err);
    jpeg_compress_struct c;
    memset(&c, 0, sizeof c);
    c.err = &err.mgr;
    t.ok = filltables(&c, &err, &t);
    jpeg_destroy_compress(&c);
    return t;
  }();
  return tables;
}

// ---- The segments of a file, found by their markers and lengths alone
// (libjpeg judges their contents).

struct Segment {
  uint8_t marker = 0;
  size_t begin = 0;  // the fill bytes before the marker, if any
  size_t at = 0;     // the marker's code byte
  size_t end = 0;    // after its payload; a scan header: after its scan data
};

constexpr uint8_t kSOI = 0xD8;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kSOS = 0xDA;
constexpr uint8_t kDHT = 0xC4;
constexpr uint8_t kDRI = 0xDD;

unsigned be16(const uint8_t* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// The end of the entropy-coded data from pos: the first 0xFF (of a run of
// them) that introduces a marker other than a stuffed zero or a restart
// marker. 0 when the file ends first.
size_t scanend(const uint8_t* d, size_t n, size_t pos) {
  for (;;) {
    const void* ff = memchr(d + pos, 0xFF, n - pos);
    if (ff == nullptr) return 0;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(ff) - d);
    size_t next = at + 1;
    while (next < n && d[next] == 0xFF) ++next;
    if (next >= n) return 0;
    const uint8_t b = d[next];
    if (b != 0x00 && (b < 0xD0 || b > 0xD7)) return at;
    pos = next + 1;
  }
}

// The segments from the start marker to the end marker. False (and *why)
// when the structure is broken; segs then holds those found before.
bool walk(const uint8_t* d, size_t n, std::vector<Segment>* segs, const char** why) {
  segs->clear();
  if (n < 2 || d[0] != 0xFF || d[1] != kSOI) {
    *why = "it does not start with a JPEG start marker";
    return false;
  }
  segs->push_back({kSOI, 0, 1, 2});
  size_t pos = 2;
  int scans = 0;
  for (;;) {
    const size_t begin = pos;
    if (pos < n && d[pos] != 0xFF) {
      *why = "stray bytes stand between its segments";
      return false;
    }
    while (pos < n && d[pos] == 0xFF) ++pos;
    if (pos >= n) {
      *why = "the file ends before its end marker";
      return false;
    }
    const uint8_t m = d[pos];
    const size_t at = pos++;
    if (m == kEOI) {
      segs->push_back({m, begin, at, pos});
      return true;
    }
    if (m == 0x00 || m == kSOI) {
      *why = "it has a misplaced marker";
      return false;
    }
    // Restart markers belong inside scan data. libjpeg passes over one
    // elsewhere, but one that a dropped table segment left right after a
    // scan would read as part of it.
    if (m >= 0xD0 && m <= 0xD7) {
      *why = "a restart marker stands outside a scan";
      return false;
    }
    if (m == 0x01) {  // TEM has no length
      segs->push_back({m, begin, at, pos});
      continue;
    }
    if (n - pos < 2 || be16(d + pos) > n - pos) {
      *why = "the file ends inside a segment";
      return false;
    }
    if (be16(d + pos) < 2) {
      *why = "a segment has an impossible length";
      return false;
    }
    size_t end = pos + be16(d + pos);
    if (m == kSOS) {
      if (++scans > JPEG_MAX_SCANS) {
        *why = "it has more scans than any encoder writes";
        return false;
      }
      end = scanend(d, n, end);
      if (end == 0) {
        *why = "the file ends inside its picture data";
        return false;
      }
    }
    segs->push_back({m, begin, at, end});
    pos = end;
  }
}

// ---- What the cover's segments say, as far as the writer needs it.

struct Parsed {
  const char* unsupported = nullptr;
  const char* corrupt = nullptr;
  bool sof = false;
  int sofmarker = 0;
  int precision = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int ncomp = 0;
  int ids[JPEG_MAX_COMPONENTS] = {};
  int dcslot[JPEG_MAX_COMPONENTS] = {-1, -1, -1};
  int acslot[JPEG_MAX_COMPONENTS] = {-1, -1, -1};
  std::vector<JpegScan> scans;
  unsigned restart = 0;
  bool nonstandard = false;
};

const char* sofverdict(uint8_t m) {
  switch (m) {
    case 0xC3:
      return "lossless JPEG is not supported";
    case 0xC5:
    case 0xC6:
    case 0xC7:
    case 0xDE:
    case 0xDF:
      return "hierarchical JPEG is not supported";
    case 0xC9:
    case 0xCA:
    case 0xCB:
    case 0xCC:
    case 0xCD:
    case 0xCE:
    case 0xCF:
      return "arithmetic-coded JPEG is not supported";
    default:
      return nullptr;
  }
}

bool standardtable(const LibjpegTables& t, int cls, const uint8_t* bits, const uint8_t* values, int count) {
  for (int slot = 0; slot < 2; ++slot) {
    if (memcmp(t.bits[cls][slot] + 1, bits, 16) == 0 && memcmp(t.values[cls][slot], values, count) == 0) return true;
  }
  return false;
}

void parsedht(const uint8_t* q, size_t len, Parsed* info) {
  const LibjpegTables& t = libjpegtables();
  size_t i = 0;
  while (i < len) {
    if (len - i < 17) {
      info->corrupt = "a Huffman table segment is cut short";
      return;
    }
    const int cls = q[i] >> 4;
    int count = 0;
    for (int k = 1; k <= 16; ++k) count += q[i + k];
    if (count > 256 || len - i - 17 < static_cast<size_t>(count)) {
      info->corrupt = "a Huffman table segment is cut short";
      return;
    }
    if (cls > 1 || !t.ok || !standardtable(t, cls, q + i + 1, q + i + 17, count)) info->nonstandard = true;
    i += 17 + static_cast<size_t>(count);
  }
}

void parsesof(uint8_t m, const uint8_t* q, size_t len, Parsed* info) {
  if (info->sof) {
    info->corrupt = "it has two frame headers";
    return;
  }
  info->sof = true;
  info->sofmarker = m;
  if (len < 6 || len != 6 + 3 * static_cast<size_t>(q[5])) {
    info->corrupt = "its frame header has a bad length";
    return;
  }
  info->precision = q[0];
  info->height = be16(q + 1);
  info->width = be16(q + 3);
  const int nf = q[5];
  if (info->precision == 12) {
    info->unsupported = "12-bit JPEG is not supported";
  } else if (nf == 4) {
    info->unsupported = "CMYK and YCCK JPEGs are not supported";
  } else if (nf != 1 && nf != 3 && nf != 0) {
    info->unsupported = "only grey and three-component colour JPEGs are supported";
  }
  if (nf != 1 && nf != 3) return;
  info->ncomp = nf;
  for (int i = 0; i < nf; ++i) info->ids[i] = q[6 + 3 * i];
}

void parsesos(const uint8_t* q, size_t len, unsigned restart, Parsed* info) {
  if (!info->sof || info->ncomp == 0) {
    info->corrupt = "a scan comes before its frame header";
    return;
  }
  if (len < 1 || q[0] < 1 || q[0] > 4 || len != 4 + 2 * static_cast<size_t>(q[0])) {
    info->corrupt = "a scan header has a bad length";
    return;
  }
  JpegScan s;
  s.ncomp = q[0];
  const uint8_t* tail = q + 1 + 2 * s.ncomp;
  s.ss = tail[0];
  s.se = tail[1];
  s.ah = tail[2] >> 4;
  s.al = tail[2] & 15;
  for (int i = 0; i < s.ncomp; ++i) {
    int ci = 0;
    while (ci < info->ncomp && info->ids[ci] != q[1 + 2 * i]) ++ci;
    if (ci == info->ncomp) {
      info->corrupt = "a scan names a component its frame does not have";
      return;
    }
    s.comp[i] = ci;
    const int td = q[2 + 2 * i] >> 4;
    const int ta = q[2 + 2 * i] & 15;
    if (s.ss == 0 && s.ah == 0 && info->dcslot[ci] < 0) info->dcslot[ci] = td;
    if (s.se > 0 && info->acslot[ci] < 0) info->acslot[ci] = ta;
  }
  if (info->scans.empty()) {
    info->restart = restart;
  } else if (restart != info->restart && info->unsupported == nullptr) {
    info->unsupported = "its restart interval changes between scans";
  }
  info->scans.push_back(s);
}

void parse(const uint8_t* d, const std::vector<Segment>& segs, Parsed* info) {
  unsigned restart = 0;
  for (const Segment& s : segs) {
    if (info->unsupported != nullptr) return;
    const uint8_t m = s.marker;
    if (const char* no = sofverdict(m)) {
      info->unsupported = no;
      return;
    }
    if (s.end - s.at < 3) continue;  // no length
    const uint8_t* q = d + s.at + 3;
    const size_t len = be16(d + s.at + 1) - 2;
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      parsesof(m, q, len, info);
    } else if (m == kDHT) {
      parsedht(q, len, info);
    } else if (m == kDRI) {
      if (len != 2) {
        info->corrupt = "its restart interval segment has a bad length";
      } else {
        restart = be16(q);
      }
    } else if (m == kSOS) {
      parsesos(q, len, restart, info);
    }
  }
}

// Whether the scans send every bit of every coefficient of every
// component; what they leave out reads as zero bits, which a carrier's low
// bit could not survive.
bool complete(const Parsed& info) {
  bool sent[JPEG_MAX_COMPONENTS][64] = {};
  for (const JpegScan& s : info.scans) {
    if (s.al != 0) continue;
    for (int i = 0; i < s.ncomp; ++i) {
      for (int k = s.ss; k <= s.se && k < 64; ++k) sent[s.comp[i]][k] = true;
    }
  }
  for (int ci = 0; ci < info.ncomp; ++ci) {
    for (int k = 0; k < 64; ++k) {
      if (!sent[ci][k]) return false;
    }
  }
  return true;
}

// ---- The coefficient arrays.
//
// libjpeg's coefficient interface holds every block in "virtual arrays"
// of its memory manager. Their methods are replaced for those arrays so
// that libjpeg reads into, and writes from, the record's own vectors: the
// coefficients are held once, as jpegtran holds them, and never copied.

uint32_t roundup(uint32_t v, int to) {
  return (v + static_cast<uint32_t>(to) - 1) / static_cast<uint32_t>(to) * static_cast<uint32_t>(to);
}

// One component's blocks, as libjpeg sees them: a row pointer for every
// block row it may ask for.
struct Blocks {
  std::vector<JBLOCKROW> rows;
};

struct Arrays {
  Blocks blocks[JPEG_MAX_COMPONENTS];
  // Reading: the arrays libjpeg has asked for, and their sizes (blocks a
  // row, rows) as it will ask.
  int count = 0;
  JDIMENSION wanted[JPEG_MAX_COMPONENTS][2] = {};
  JBLOCKARRAY (*libjpegaccess)(j_common_ptr, jvirt_barray_ptr, JDIMENSION, JDIMENSION, boolean) = nullptr;
};

[[noreturn]] void arrayfault(j_common_ptr c) {
  c->err->msg_code = JERR_BAD_VIRTUAL_ACCESS;
  (*c->err->error_exit)(c);
  abort();  // error_exit never returns
}

// The reader's coefficient controller asks for one array per component, in
// component order, with the sizes readjpeg has already made room for.
jvirt_barray_ptr requestblocks(j_common_ptr c, int, boolean, JDIMENSION perrow, JDIMENSION numrows, JDIMENSION) {
  auto* a = static_cast<Arrays*>(c->client_data);
  if (a->count >= JPEG_MAX_COMPONENTS || perrow != a->wanted[a->count][0] || numrows != a->wanted[a->count][1]) {
    arrayfault(c);
  }
  return reinterpret_cast<jvirt_barray_ptr>(&a->blocks[a->count++]);
}

JBLOCKARRAY accessblocks(j_common_ptr c, jvirt_barray_ptr ptr, JDIMENSION start, JDIMENSION num, boolean writable) {
  auto* a = static_cast<Arrays*>(c->client_data);
  for (Blocks& b : a->blocks) {
    if (ptr != reinterpret_cast<jvirt_barray_ptr>(&b)) continue;
    if (start > b.rows.size() || num > b.rows.size() - start) arrayfault(c);
    return b.rows.data() + start;
  }
  return a->libjpegaccess(c, ptr, start, num, writable);
}

void takearrays(j_common_ptr c, Arrays* a) {
  c->client_data = a;
  a->libjpegaccess = c->mem->access_virt_barray;
  c->mem->access_virt_barray = accessblocks;
}

// ---- Reading.

struct Decoder {
  JpegError err;
  jpeg_decompress_struct cinfo;
  Progress progress;
  Arrays arrays;
  // Verdicts of ours, when decode stops without libjpeg's error.
  const char* why = nullptr;
  JpegRead result = JpegRead::ok;
};

// Whether the blocks hold only coefficients 8-bit JPEG can code: AC
// within ten bits, DC within the range 8-bit samples give (so any
// difference of two fits the eleven bits DC differences have). The AC
// bound on every coefficient first, in one branch-free pass; only a DC of
// -1024 (a black block, quantised by 1) or a fault needs the second.
bool inrange(const int16_t* c, size_t blocks) {
  bool bad = false;
  for (size_t i = 0; i < blocks * 64; ++i) bad |= static_cast<uint16_t>(c[i] + JPEG_MAX_AC) > 2 * JPEG_MAX_AC;
  if (!bad) return true;
  for (size_t b = 0; b < blocks; ++b, c += 64) {
    bad = c[0] < -1024 || c[0] > 1023;
    for (int k = 1; k < 64 && !bad; ++k) bad = c[k] < -JPEG_MAX_AC || c[k] > JPEG_MAX_AC;
    if (bad) return false;
  }
  return true;
}

// Everything that may jump back from libjpeg lives behind pointers, so no
// local changed after setjmp is read after the jump.
bool decode(Decoder* dec, const uint8_t* data, size_t size, uint64_t maxcoefs, JpegPicture* p) {
  if (setjmp(dec->err.jump)) return false;
  j_decompress_ptr c = &dec->cinfo;
  jpeg_create_decompress(c);
  if (dec->progress.fn != nullptr) c->progress = &dec->progress.mgr;
  jpeg_mem_src(c, data, size);
  jpeg_read_header(c, TRUE);
  if (c->arith_code || c->data_precision != 8) {
    dec->why = c->arith_code ? "arithmetic-coded JPEG is not supported" : "only 8-bit JPEG is supported";
    dec->result = JpegRead::unsupported;
    return false;
  }
  if (c->jpeg_color_space == JCS_GRAYSCALE && c->num_components == 1) {
    p->colour = JpegColour::grey;
  } else if (c->jpeg_color_space == JCS_YCbCr && c->num_components == 3) {
    p->colour = JpegColour::ycbcr;
  } else if (c->jpeg_color_space == JCS_RGB && c->num_components == 3) {
    p->colour = JpegColour::rgb;
  } else {
    dec->why = "only grey and three-component colour JPEGs are supported";
    dec->result = JpegRead::unsupported;
    return false;
  }
  // libjpeg holds whole MCUs: the blocks that pad the right and bottom
  // edges as well.
  uint64_t held = 0;
  for (int ci = 0; ci < c->num_components; ++ci) {
    const jpeg_component_info& k = c->comp_info[ci];
    held += uint64_t{roundup(k.width_in_blocks, k.h_samp_factor)} * roundup(k.height_in_blocks, k.v_samp_factor) * 64;
  }
  if (held > maxcoefs) {
    dec->why = "the picture is too large";
    dec->result = JpegRead::toolarge;
    return false;
  }
  Arrays& a = dec->arrays;
  p->ncomp = c->num_components;
  for (int ci = 0; ci < p->ncomp; ++ci) {
    const jpeg_component_info& k = c->comp_info[ci];
    const uint32_t stride = roundup(k.width_in_blocks, k.h_samp_factor);
    const uint32_t rows = roundup(k.height_in_blocks, k.v_samp_factor);
    std::vector<int16_t>& v = p->comp[ci].coefs;
    v.assign(size_t{stride} * rows * 64, 0);
    a.wanted[ci][0] = stride;
    a.wanted[ci][1] = rows;
    a.blocks[ci].rows.resize(rows);
    for (uint32_t r = 0; r < rows; ++r) {
      a.blocks[ci].rows[r] = reinterpret_cast<JBLOCKROW>(v.data() + size_t{r} * stride * 64);
    }
  }
  takearrays(reinterpret_cast<j_common_ptr>(c), &a);
  c->mem->request_virt_barray = requestblocks;
  jpeg_read_coefficients(c);
  if (a.count != p->ncomp) {
    dec->why = "libjpeg did not read every component";
    dec->result = JpegRead::corrupt;
    return false;
  }
  p->width = c->image_width;
  p->height = c->image_height;
  for (int ci = 0; ci < p->ncomp; ++ci) {
    const jpeg_component_info& k = c->comp_info[ci];
    JpegComponent& jc = p->comp[ci];
    jc.id = k.component_id;
    jc.hsamp = k.h_samp_factor;
    jc.vsamp = k.v_samp_factor;
    jc.quantslot = k.quant_tbl_no;
    jc.widthblocks = k.width_in_blocks;
    jc.heightblocks = k.height_in_blocks;
    if (k.quant_table != nullptr) memcpy(jc.quant, k.quant_table->quantval, sizeof jc.quant);
    // The padding goes: block rows move up to their place in the record,
    // which is never behind where they stand.
    const size_t stride = roundup(jc.widthblocks, jc.hsamp);
    const size_t w = jc.widthblocks;
    int16_t* const base = jc.coefs.data();
    for (size_t r = 0; r < jc.heightblocks; ++r) {
      if (r > 0 && w != stride) memmove(base + r * w * 64, base + r * stride * 64, w * sizeof(JBLOCK));
      if (!inrange(base + r * w * 64, w)) {
        dec->why = "a coefficient lies outside the range of 8-bit JPEG";
        dec->result = JpegRead::corrupt;
        return false;
      }
    }
    jc.coefs.resize(w * jc.heightblocks * 64);
  }
  return true;
}

void release(JpegPicture* p) {
  for (JpegComponent& c : p->comp) {
    c.coefs.clear();
    c.coefs.shrink_to_fit();
  }
}

// ---- Writing.

// libjpeg's output, in a buffer of ours (from malloc) that grows as
// needed: whatever happens, the caller frees it.
struct Destination {
  jpeg_destination_mgr mgr;  // first: libjpeg hands back its address
  unsigned char* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;
};

void startoutput(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  d->mgr.next_output_byte = d->buf;
  d->mgr.free_in_buffer = d->cap;
}

// Called with the buffer full.
boolean growoutput(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  const size_t cap = d->cap * 2;
  auto* more = static_cast<unsigned char*>(realloc(d->buf, cap));
  if (more == nullptr) {
    c->err->msg_code = JERR_OUT_OF_MEMORY;
    (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
  }
  d->mgr.next_output_byte = more + d->cap;
  d->mgr.free_in_buffer = cap - d->cap;
  d->buf = more;
  d->cap = cap;
  return TRUE;
}

void endoutput(j_compress_ptr c) {
  auto* d = reinterpret_cast<Destination*>(c->dest);
  d->len = d->cap - d->mgr.free_in_buffer;
}

struct Encoder {
  JpegError err;
  jpeg_compress_struct cinfo;
  Progress progress;
  Destination dest;
  Arrays arrays;
  std::vector<int16_t> norow;  // stands for the rows past the bottom edge, never read
  std::vector<jpeg_scan_info> script;  // empty: libjpeg's own
};

bool encode(Encoder* enc, const JpegPicture* p) {
  if (setjmp(enc->err.jump)) return false;
  j_compress_ptr c = &enc->cinfo;
  jpeg_create_compress(c);
  if (enc->progress.fn != nullptr) c->progress = &enc->progress.mgr;
  c->dest = &enc->dest.mgr;
  const J_COLOR_SPACE space = p->colour == JpegColour::grey    ? JCS_GRAYSCALE
                              : p->colour == JpegColour::ycbcr ? JCS_YCbCr
                                                               : JCS_RGB;
  c->image_width = p->width;
  c->image_height = p->height;
  c->input_components = p->ncomp;
  c->in_color_space = space;
  jpeg_set_defaults(c);
  jpeg_set_colorspace(c, space);
  // The cover's own JFIF and Adobe segments are kept; libjpeg's would be
  // dropped anyway.
  c->write_JFIF_header = FALSE;
  c->write_Adobe_marker = FALSE;
  bool lowslots = true;
  for (int ci = 0; ci < p->ncomp; ++ci) lowslots &= p->comp[ci].dcslot <= 1 && p->comp[ci].acslot <= 1;
  for (int ci = 0; ci < p->ncomp; ++ci) {
    const JpegComponent& jc = p->comp[ci];
    jpeg_component_info& k = c->comp_info[ci];
    k.component_id = jc.id;
    k.h_samp_factor = jc.hsamp;
    k.v_samp_factor = jc.vsamp;
    // Only libjpeg's table segment, which is dropped, uses these values:
    // coefficients are never quantised again.
    k.quant_tbl_no = jc.quantslot;
    if (c->quant_tbl_ptrs[jc.quantslot] == nullptr) {
      c->quant_tbl_ptrs[jc.quantslot] = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(c));
    }
    memcpy(c->quant_tbl_ptrs[jc.quantslot]->quantval, jc.quant, sizeof jc.quant);
    if (lowslots) {
      k.dc_tbl_no = jc.dcslot;
      k.ac_tbl_no = jc.acslot;
    }
  }
  c->restart_interval = p->restartinterval;
  c->optimize_coding = p->optimized ? TRUE : FALSE;
  if (!enc->script.empty()) {
    c->scan_info = enc->script.data();
    c->num_scans = static_cast<int>(enc->script.size());
  } else if (p->progressive) {
    jpeg_simple_progression(c);
  }
  // libjpeg's transcoder reads the blocks inside the picture, and asks for
  // whole MCU rows.
  Arrays& a = enc->arrays;
  jvirt_barray_ptr arrays[JPEG_MAX_COMPONENTS] = {};
  for (int ci = 0; ci < p->ncomp; ++ci) {
    const JpegComponent& jc = p->comp[ci];
    std::vector<JBLOCKROW>& rows = a.blocks[ci].rows;
    rows.assign(roundup(jc.heightblocks, jc.vsamp), reinterpret_cast<JBLOCKROW>(enc->norow.data()));
    auto* base = const_cast<int16_t*>(jc.coefs.data());
    for (size_t r = 0; r < jc.heightblocks; ++r) rows[r] = reinterpret_cast<JBLOCKROW>(base + r * jc.widthblocks * 64);
    arrays[ci] = reinterpret_cast<jvirt_barray_ptr>(&a.blocks[ci]);
  }
  takearrays(reinterpret_cast<j_common_ptr>(c), &a);
  jpeg_write_coefficients(c, arrays);
  jpeg_finish_compress(c);
  return true;
}

// libjpeg's coding of p, with the cover's scan script or its own. On
// success *buf (from malloc) is the caller's.
bool runencode(const JpegPicture& p, bool coverscript, size_t sizehint, JpegProgress progress, void* ctx,
               unsigned char** buf, size_t* len, char* msg) {
  Encoder enc;
  memset(&enc.cinfo, 0, sizeof enc.cinfo);
  initerror(&enc.err);
  enc.cinfo.err = &enc.err.mgr;
  initprogress(&enc.progress, progress, ctx);
  uint32_t widest = 0;
  for (int ci = 0; ci < p.ncomp; ++ci) widest = std::max(widest, roundup(p.comp[ci].widthblocks, 4));
  enc.norow.assign(size_t{widest} * 64, 0);
  if (coverscript) {
    for (const JpegScan& s : p.scans) {
      jpeg_scan_info si{};
      si.comps_in_scan = s.ncomp;
      for (int i = 0; i < s.ncomp; ++i) si.component_index[i] = s.comp[i];
      si.Ss = s.ss;
      si.Se = s.se;
      si.Ah = s.ah;
      si.Al = s.al;
      enc.script.push_back(si);
    }
  }
  // Room for about the cover's size, so the buffer seldom grows.
  enc.dest.mgr.init_destination = startoutput;
  enc.dest.mgr.empty_output_buffer = growoutput;
  enc.dest.mgr.term_destination = endoutput;
  enc.dest.buf = static_cast<unsigned char*>(malloc(sizehint));
  enc.dest.cap = sizehint;
  const bool room = enc.dest.buf != nullptr;
  const bool ok = room && encode(&enc, &p);
  jpeg_destroy_compress(&enc.cinfo);
  if (!ok) {
    free(enc.dest.buf);
    snprintf(msg, JMSG_LENGTH_MAX, "%s", room ? enc.err.msg : "out of memory");
    return false;
  }
  *buf = enc.dest.buf;
  *len = enc.dest.len;
  return true;
}

// What libjpeg and the splice rely on in a record, which its caller may
// have changed.
bool wellformed(const JpegPicture& p, size_t size) {
  if (p.ncomp != 1 && p.ncomp != 3) return false;
  for (int ci = 0; ci < p.ncomp; ++ci) {
    const JpegComponent& c = p.comp[ci];
    if (c.hsamp < 1 || c.hsamp > 4 || c.vsamp < 1 || c.vsamp > 4 || c.quantslot < 0 || c.quantslot > 3 ||
        c.dcslot < 0 || c.dcslot > 3 || c.acslot < 0 || c.acslot > 3 ||
        c.coefs.size() != size_t{c.widthblocks} * c.heightblocks * 64) {
      return false;
    }
  }
  for (const JpegSpan& k : p.kept) {
    if (k.end > size || k.begin > k.end) return false;
  }
  return true;
}

void append(std::vector<uint8_t>* out, const uint8_t* from, size_t begin, size_t end) {
  out->insert(out->end(), from + begin, from + end);
}

}  // namespace

JpegRead readjpeg(const uint8_t* data, size_t size, uint64_t maxcoefs, JpegPicture* p, const char** why,
                  JpegProgress progress, void* ctx) {
  static thread_local char message[JMSG_LENGTH_MAX];
  *p = JpegPicture{};
  std::vector<Segment> segs;
  const char* walkwhy = nullptr;
  const bool walked = walk(data, size, &segs, &walkwhy);
  Parsed info;
  parse(data, segs, &info);
  if (info.unsupported != nullptr) {
    *why = info.unsupported;
    return JpegRead::unsupported;
  }

  Decoder dec;
  memset(&dec.cinfo, 0, sizeof dec.cinfo);
  initerror(&dec.err);
  dec.cinfo.err = &dec.err.mgr;
  initprogress(&dec.progress, progress, ctx);
  const bool decoded = decode(&dec, data, size, maxcoefs, p);
  const bool progressive = dec.cinfo.progressive_mode != 0;
  const int scansread = dec.cinfo.input_scan_number;
  jpeg_destroy_decompress(&dec.cinfo);

  const char* fault = nullptr;
  JpegRead result = JpegRead::corrupt;
  if (!decoded) {
    if (dec.why != nullptr) {
      fault = dec.why;
      result = dec.result;
    } else {
      snprintf(message, sizeof message, "%s", dec.err.msg);
      fault = message;
    }
  } else if (!walked) {
    fault = walkwhy;
  } else if (info.corrupt != nullptr) {
    fault = info.corrupt;
  } else if (!info.sof || info.width != p->width || info.height != p->height || info.ncomp != p->ncomp ||
             progressive != (info.sofmarker == 0xC2) || scansread != static_cast<int>(info.scans.size())) {
    fault = "its segments do not agree with its decoding";
  } else if (!complete(info)) {
    fault = "its scans leave coefficient bits unsent";
    result = JpegRead::unsupported;
  }
  if (fault != nullptr) {
    release(p);
    *why = fault;
    return result;
  }

  p->precision = info.precision;
  p->sofmarker = info.sofmarker;
  p->progressive = progressive;
  p->restartinterval = info.restart;
  p->optimized = info.nonstandard;
  p->scans = std::move(info.scans);
  for (int ci = 0; ci < p->ncomp; ++ci) {
    p->comp[ci].dcslot = std::max(info.dcslot[ci], 0);
    p->comp[ci].acslot = std::max(info.acslot[ci], 0);
  }
  size_t scan = 0;
  bool marked = false;  // where the tables go, for this scan
  for (const Segment& s : segs) {
    if (s.marker == kSOS) {
      ++scan;
      marked = false;
      continue;
    }
    if (s.marker == kDHT) {
      if (!marked) p->kept.push_back({s.begin, s.begin, scan, true});
      marked = true;
      continue;
    }
    if (!p->kept.empty() && !p->kept.back().tables && p->kept.back().end == s.begin &&
        p->kept.back().beforescan == scan) {
      p->kept.back().end = s.end;
    } else {
      p->kept.push_back({s.begin, s.end, scan});
    }
  }
  // After the end marker.
  const size_t eoiend = segs.back().end;
  if (eoiend < size) {
    if (!p->kept.back().tables && p->kept.back().end == eoiend) {
      p->kept.back().end = size;
    } else {
      p->kept.push_back({eoiend, size, scan});
    }
  }
  return JpegRead::ok;
}

bool writejpeg(const JpegPicture& p, const uint8_t* cover, size_t size, std::vector<uint8_t>* out, const char** why,
               JpegProgress progress, void* ctx) {
  static thread_local char message[JMSG_LENGTH_MAX];
  out->clear();
  if (!wellformed(p, size)) {
    *why = "the picture's record does not match its file";
    return false;
  }
  unsigned char* buf = nullptr;
  size_t len = 0;
  // libjpeg reads some scripts it does not write; then its own.
  const size_t hint = size + size / 16 + 65536;
  if (!runencode(p, true, hint, progress, ctx, &buf, &len, message) &&
      !runencode(p, false, hint, progress, ctx, &buf, &len, message)) {
    *why = message;
    return false;
  }
  std::vector<Segment> segs;
  const char* walkwhy = nullptr;
  if (!walk(buf, len, &segs, &walkwhy)) {
    free(buf);
    *why = "libjpeg's output could not be read back";
    return false;
  }
  out->reserve(size + size / 8 + 4096);
  size_t next = 0;  // of p.kept
  size_t scan = 0;
  std::vector<const Segment*> tables;  // libjpeg's, for its next scan
  for (const Segment& s : segs) {
    // libjpeg's frame, quantisation tables and restart interval are the
    // cover's already.
    if (s.marker == kDHT) tables.push_back(&s);
    if (s.marker != kSOS) continue;
    for (; next < p.kept.size() && p.kept[next].beforescan <= scan; ++next) {
      if (p.kept[next].tables && p.kept[next].beforescan == scan) {
        for (const Segment* t : tables) append(out, buf, t->begin, t->end);
        tables.clear();
      }
      append(out, cover, p.kept[next].begin, p.kept[next].end);
    }
    for (const Segment* t : tables) append(out, buf, t->begin, t->end);
    tables.clear();
    append(out, buf, s.begin, s.end);
    ++scan;
  }
  for (; next < p.kept.size(); ++next) append(out, cover, p.kept[next].begin, p.kept[next].end);
  free(buf);
  return true;
}

uint64_t countjpegcarriers(const JpegPicture& p) {
  uint64_t n = 0;
  for (int ci = 0; ci < p.ncomp; ++ci) {
    const int16_t* c = p.comp[ci].coefs.data();
    const size_t size = p.comp[ci].coefs.size();
    for (size_t b = 0; b < size; b += 64) n += static_cast<uint64_t>(std::popcount(jpegcarriermask(c + b)));
  }
  return n;
}

namespace {

// Bit k set for the nonzero, and for the negative, coefficients among 1 to
// 63 of a block.
void signmasks(const int16_t* block, uint64_t* nonzero, uint64_t* negative) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t z = 0;
  uint64_t n = 0;
  for (int i = 0; i < 64; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8));
    const __m128i iszero = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    const __m128i isneg = _mm_packs_epi16(_mm_cmplt_epi16(a, zero), _mm_cmplt_epi16(b, zero));
    z |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(iszero))) << i;
    n |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(isneg))) << i;
  }
  *nonzero = ~z & ~uint64_t{1};
  *negative = n & ~uint64_t{1};
#else
  *nonzero = 0;
  *negative = 0;
  for (int k = 1; k < 64; ++k) {
    *nonzero |= static_cast<uint64_t>(block[k] != 0) << k;
    *negative |= static_cast<uint64_t>(block[k] < 0) << k;
  }
#endif
}

}  // namespace

void jpegidentity(const JpegPicture& p, JpegSink sink, void* ctx) {
  uint8_t head[4 + 4 + 4 + 2 + JPEG_MAX_COMPONENTS * (3 + 128)];
  size_t n = 0;
  const auto le = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) head[n++] = static_cast<uint8_t>(v >> (8 * i));
  };
  memcpy(head, "JPEG", 4);
  n = 4;
  le(p.width, 4);
  le(p.height, 4);
  le(static_cast<uint32_t>(p.precision), 1);
  le(static_cast<uint32_t>(p.ncomp), 1);
  for (int ci = 0; ci < p.ncomp; ++ci) {
    const JpegComponent& c = p.comp[ci];
    le(static_cast<uint32_t>(c.id), 1);
    le(static_cast<uint32_t>(c.hsamp), 1);
    le(static_cast<uint32_t>(c.vsamp), 1);
    for (uint16_t q : c.quant) le(q, 2);
  }
  sink(ctx, head, n);

  constexpr size_t kBlock = 26;
  constexpr size_t kBlocks = 1024;
  uint8_t buf[kBlocks * kBlock];
  const auto put = [](uint8_t* to, uint64_t v) {
    for (int i = 0; i < 8; ++i) to[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  for (int ci = 0; ci < p.ncomp; ++ci) {
    const int16_t* c = p.comp[ci].coefs.data();
    const size_t blocks = p.comp[ci].coefs.size() / 64;
    for (size_t b0 = 0; b0 < blocks; b0 += kBlocks) {
      const size_t count = std::min(kBlocks, blocks - b0);
      for (size_t b = 0; b < count; ++b) {
        const int16_t* blk = c + (b0 + b) * 64;
        uint8_t* to = buf + b * kBlock;
        const auto dc = static_cast<uint16_t>(blk[0]);
        to[0] = static_cast<uint8_t>(dc);
        to[1] = static_cast<uint8_t>(dc >> 8);
        uint64_t nonzero = 0;
        uint64_t negative = 0;
        signmasks(blk, &nonzero, &negative);
        put(to + 2, nonzero);
        put(to + 10, negative);
        put(to + 18, jpegcarriermask(blk));
      }
      sink(ctx, buf, count * kBlock);
    }
  }
}

JpegQuality jpegquality(const JpegPicture& p) {
  const LibjpegTables& t = libjpegtables();
  JpegQuality best;
  if (!t.ok || p.ncomp == 0) return best;
  uint64_t bestdistance = UINT64_MAX;
  for (int q = 100; q >= 1; --q) {
    uint64_t distance = 0;
    for (int i = 0; i < 64; ++i) {
      distance += static_cast<uint64_t>(std::abs(int{t.ijg[q][i]} - int{p.comp[0].quant[i]}));
    }
    if (distance < bestdistance) {
      bestdistance = distance;
      best.quality = q;
      best.exact = distance == 0;
    }
  }
  return best;
}

std::string jpeglibrary() {
  const int v = LIBJPEG_TURBO_VERSION_NUMBER;
  return "libjpeg-turbo " + std::to_string(v / 1000000) + "." + std::to_string(v / 1000 % 1000) + "." +
         std::to_string(v % 1000);
}
