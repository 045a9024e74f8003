// Measures how detectable messages hidden in JPEG coefficients are on a
// JPEG photo set (bench/photoset.py --jpeg): the coefficient detectors of
// detect/ on the covers, on ±1 changes simulated at each payload with the
// program's change rule (jpegstep: a random message bit into a random
// carrier, the direction from a random coin), and on stego files that the
// real program made (bench/jpeg_stealth.sh makes them). The calibration
// the calibrated detectors need is made here with libjpeg: the picture
// decoded (YCbCr without colour conversion, chroma not interpolated, the
// accurate integer transform), cropped by 4 rows and 4 columns, and
// compressed with the picture's own quantisation tables and sampling.
//
// Each detector's threshold is the highest score among the training
// half's covers of the same mode (colour, grey) and quality, so it flags
// none of them: a warden sees a JPEG's quality in its tables. A second
// set of tables splits the covers by history as well (the manifest's
// aligned column: compressed before on the same grid, which a warden can
// tell from the coefficients' histograms). The tables
// give the held-out half's detection at that threshold and the held-out
// AUC; the stealth budget is the largest payload at which at most 1 in 30
// held-out stego pictures are flagged while their cover is not. Only the
// held-out half gets stego pictures: the training half only sets the
// thresholds.
//
//   jpeg_stealth --set DIR [--payloads 0.005,0.01,...] [--stego NAME=DIR]...
//                [--jobs N] [--scores FILE]
//
// A stego picture of --stego NAME=SDIR is SDIR/PAYLOAD/PICTURE.jpg, the
// payload written as given in --payloads; missing ones are skipped.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <jpeglib.h>

#include "bench/heldout.h"
#include "detect/detect.h"
#include "jpeg/jpeg.h"

namespace {

constexpr int DETECTORS = 5;
const char* const DETECTOR_NAMES[DETECTORS] = {"calq", "calhist", "calblock", "ratio", "pairs"};
const char* const DETECTOR_TITLES[DETECTORS] = {
    "calibrated estimate of the share of carriers changed", "calibrated low-mode histograms (L1)",
    "blockiness less the calibration's", "magnitudes 3 over 2 (uncalibrated)",
    "evenness of magnitude pairs 2k, 2k+1 (uncalibrated)"};

struct Photo {
  std::string name, source, half, kind, mode;
  int quality = 0;
  int aligned = 0;  // compressed before on the same 8x8 grid
};

// ---- The calibration, through libjpeg's decompressor and compressor.

struct Error {
  jpeg_error_mgr mgr;  // first: libjpeg hands back its address
  jmp_buf jump;
};

[[noreturn]] void onerror(j_common_ptr c) { longjmp(reinterpret_cast<Error*>(c->err)->jump, 1); }
void onoutput(j_common_ptr) {}

jpeg_error_mgr* initerror(Error* e) {
  jpeg_error_mgr* m = jpeg_std_error(&e->mgr);
  m->error_exit = onerror;
  m->output_message = onoutput;
  return m;
}

// A decoded picture: interleaved Y, Cb, Cr or grey, and what its
// recompression needs.
struct Pixels {
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<uint8_t> data;
  int hsamp[3] = {}, vsamp[3] = {}, slot[3] = {};
  bool table[NUM_QUANT_TBLS] = {};
  uint16_t quant[NUM_QUANT_TBLS][64] = {};
};

struct Decoder {
  Error err;
  jpeg_decompress_struct c;
};

// Everything that outlives a jump lives behind the pointers.
bool decodeinto(Decoder* d, const uint8_t* data, size_t size, Pixels* px) {
  if (setjmp(d->err.jump)) return false;
  j_decompress_ptr c = &d->c;
  jpeg_mem_src(c, data, static_cast<unsigned long>(size));
  jpeg_read_header(c, TRUE);
  if (c->num_components != 1 && c->num_components != 3) return false;
  c->out_color_space = c->num_components == 3 ? JCS_YCbCr : JCS_GRAYSCALE;
  c->dct_method = JDCT_ISLOW;
  // Chroma repeated, not interpolated: compressing it again with the same
  // sampling averages the copies back to the decoded samples.
  c->do_fancy_upsampling = FALSE;
  c->do_block_smoothing = FALSE;
  jpeg_start_decompress(c);
  px->width = c->output_width;
  px->height = c->output_height;
  px->channels = c->output_components;
  px->data.resize(static_cast<size_t>(px->width) * px->height * static_cast<size_t>(px->channels));
  for (int ci = 0; ci < c->num_components; ++ci) {
    px->hsamp[ci] = c->comp_info[ci].h_samp_factor;
    px->vsamp[ci] = c->comp_info[ci].v_samp_factor;
    px->slot[ci] = c->comp_info[ci].quant_tbl_no;
  }
  for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
    if (c->quant_tbl_ptrs[t] == nullptr) continue;
    px->table[t] = true;
    std::memcpy(px->quant[t], c->quant_tbl_ptrs[t]->quantval, sizeof px->quant[t]);
  }
  const size_t rowbytes = static_cast<size_t>(px->width) * static_cast<size_t>(px->channels);
  while (c->output_scanline < c->output_height) {
    JSAMPROW row = px->data.data() + c->output_scanline * rowbytes;
    jpeg_read_scanlines(c, &row, 1);
  }
  jpeg_finish_decompress(c);
  return true;
}

bool decode(const std::vector<uint8_t>& file, Pixels* px) {
  Decoder d;
  d.c.err = initerror(&d.err);
  jpeg_create_decompress(&d.c);
  const bool ok = decodeinto(&d, file.data(), file.size(), px);
  jpeg_destroy_decompress(&d.c);
  return ok;
}

struct Encoder {
  Error err;
  jpeg_compress_struct c;
  unsigned char* out = nullptr;
  unsigned long size = 0;
};

bool encodeinto(Encoder* e, const Pixels* px, uint32_t crop) {
  if (setjmp(e->err.jump)) return false;
  j_compress_ptr c = &e->c;
  jpeg_mem_dest(c, &e->out, &e->size);
  c->image_width = px->width - crop;
  c->image_height = px->height - crop;
  c->input_components = px->channels;
  c->in_color_space = px->channels == 3 ? JCS_YCbCr : JCS_GRAYSCALE;
  jpeg_set_defaults(c);
  c->dct_method = JDCT_ISLOW;
  for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
    if (!px->table[t]) continue;
    if (c->quant_tbl_ptrs[t] == nullptr) c->quant_tbl_ptrs[t] = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(c));
    std::memcpy(c->quant_tbl_ptrs[t]->quantval, px->quant[t], sizeof px->quant[t]);
  }
  for (int ci = 0; ci < px->channels; ++ci) {
    c->comp_info[ci].h_samp_factor = px->hsamp[ci];
    c->comp_info[ci].v_samp_factor = px->vsamp[ci];
    c->comp_info[ci].quant_tbl_no = px->slot[ci];
  }
  jpeg_start_compress(c, TRUE);
  const size_t rowbytes = static_cast<size_t>(px->width) * static_cast<size_t>(px->channels);
  while (c->next_scanline < c->image_height) {
    auto* row = const_cast<JSAMPROW>(px->data.data() + (c->next_scanline + crop) * rowbytes + crop * px->channels);
    jpeg_write_scanlines(c, &row, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

// The picture cropped by crop rows and columns at the top left, compressed
// with its own tables and sampling.
bool encode(const Pixels& px, uint32_t crop, std::vector<uint8_t>* out) {
  if (px.width <= crop || px.height <= crop) return false;
  Encoder e;
  e.c.err = initerror(&e.err);
  jpeg_create_compress(&e.c);
  const bool ok = encodeinto(&e, &px, crop);
  jpeg_destroy_compress(&e.c);
  if (ok) out->assign(e.out, e.out + e.size);
  free(e.out);
  return ok;
}

// The luminance (or grey) samples of a decoded picture.
Samples luma(const Pixels& px) { return packedsamples(px.data.data(), px.width, px.height, px.channels, 1); }

int planes(const JpegPicture& p, CoefPlane* out) {
  for (int ci = 0; ci < p.ncomp; ++ci) out[ci] = {p.comp[ci].coefs.data(), p.comp[ci].coefs.size() / 64};
  return p.ncomp;
}

// Every detector's score of a JPEG file whose coefficients are p.
bool score(const std::vector<uint8_t>& file, const JpegPicture& p, double* out, std::string* err) {
  Pixels px, calpx;
  std::vector<uint8_t> calfile;
  JpegPicture cal;
  const char* why = "";
  if (!decode(file, &px) || !encode(px, 4, &calfile)) {
    *err = "the calibration failed";
    return false;
  }
  if (readjpeg(calfile.data(), calfile.size(), uint64_t{1} << 31, &cal, &why) != JpegRead::ok ||
      cal.ncomp != p.ncomp || !decode(calfile, &calpx)) {
    *err = std::string("the calibrated picture does not read back: ") + why;
    return false;
  }
  CoefPlane s[JPEG_MAX_COMPONENTS], c[JPEG_MAX_COMPONENTS];
  const int n = planes(p, s);
  planes(cal, c);
  out[0] = coefchangeestimate(s, c, n);
  out[1] = coefhistdistance(s, c, n);
  out[2] = blockiness(luma(px)) - blockiness(luma(calpx));
  out[3] = coefratioscore(s, n);
  out[4] = coefpairscore(s, n);
  return true;
}

// ---- The changes.

// What changed between a cover and a stego picture, by the change rule's
// cases. Anything else (a non-carrier or a DC changed, a step other than
// one, a sign) is a fault.
struct Changes {
  uint64_t carriers = 0;
  uint64_t changed = 0;
  uint64_t up2 = 0;     // 2 -> 3
  uint64_t up = 0;      // m -> m + 1, m >= 3
  uint64_t down = 0;    // m -> m - 1, m >= 3
  uint64_t at2 = 0;     // carriers at magnitude 2 in the cover
  uint64_t faults = 0;
};

bool samelayout(const JpegPicture& a, const JpegPicture& b) {
  if (a.ncomp != b.ncomp) return false;
  for (int ci = 0; ci < a.ncomp; ++ci) {
    if (a.comp[ci].coefs.size() != b.comp[ci].coefs.size()) return false;
  }
  return true;
}

Changes changes(const JpegPicture& cover, const JpegPicture& stego) {
  Changes r;
  for (int ci = 0; ci < cover.ncomp; ++ci) {
    const std::vector<int16_t>& a = cover.comp[ci].coefs;
    const std::vector<int16_t>& b = stego.comp[ci].coefs;
    for (size_t i = 0; i < a.size(); ++i) {
      const bool ac = i % 64 != 0;
      const int m = std::abs(a[i]), n = std::abs(b[i]);
      if (ac && m >= 2) {
        ++r.carriers;
        r.at2 += m == 2;
      }
      if (a[i] == b[i]) continue;
      ++r.changed;
      if (!ac || m < 2 || (a[i] < 0) != (b[i] < 0) || std::abs(m - n) != 1 || n < 2) {
        ++r.faults;
      } else if (m == 2) {
        ++r.up2;
      } else {
        ++(n > m ? r.up : r.down);
      }
    }
  }
  return r;
}

// payload bits per carrier: as many carriers as bits, chosen at random,
// each given a random bit by the change rule with a random direction.
JpegPicture simulate(const JpegPicture& cover, double payload, uint64_t seed) {
  JpegPicture p = cover;
  std::vector<int16_t*> carriers;
  visitjpegcarriers(p, [&](int16_t& c) { carriers.push_back(&c); });
  std::mt19937_64 rng(seed);
  const size_t n = carriers.size();
  const auto bits = std::min(n, static_cast<size_t>(std::llround(payload * static_cast<double>(n))));
  for (size_t i = 0; i < bits; ++i) {
    std::swap(carriers[i], carriers[i + rng() % (n - i)]);
    const uint64_t r = rng();
    *carriers[i] = jpegstep(*carriers[i], static_cast<int>(r & 1), (r & 2) != 0);
  }
  return p;
}

// ---- The measurement.

struct Row {
  int photo = 0;
  int method = 0;    // 0 the simulation, 1.. the --stego programs
  int payload = -1;  // index into the payloads; -1: the cover
  double score[DETECTORS] = {};
  Changes changed;
};

bool measure(const HeldoutOptions& o, const Photo& photo, int index,
             std::vector<Row>* rows, std::string* err) {
  std::vector<uint8_t> file;
  JpegPicture cover;
  const char* why = "";
  const std::string path = o.set + "/" + photo.name + ".jpg";
  if (!readfile(path, &file) || readjpeg(file.data(), file.size(), uint64_t{1} << 31, &cover, &why) != JpegRead::ok) {
    *err = path + ": " + why;
    return false;
  }
  Row c;
  c.photo = index;
  if (!score(file, cover, c.score, err)) {
    *err = path + ": " + *err;
    return false;
  }
  rows->push_back(c);
  if (photo.half != "test") return true;
  const int methods = 1 + static_cast<int>(o.stegos.size());
  const std::vector<double>& payloads = o.payloads;
  for (size_t k = 0; k < payloads.size(); ++k) {
    for (int m = 0; m < methods; ++m) {
      Row r;
      r.photo = index;
      r.method = m;
      r.payload = static_cast<int>(k);
      JpegPicture stego;
      std::vector<uint8_t> bytes;
      std::string spath;
      if (m == 0) {
        stego = simulate(cover, payloads[k], seedof(photo.name, 0, static_cast<int>(k)));
        if (!writejpeg(stego, file.data(), file.size(), &bytes, &why)) {
          *err = path + ": " + why;
          return false;
        }
      } else {
        spath = o.stegos[m - 1].second + "/" + o.payloadtext[k] + "/" + photo.name + ".jpg";
        if (!readfile(spath, &bytes)) continue;
        if (readjpeg(bytes.data(), bytes.size(), uint64_t{1} << 31, &stego, &why) != JpegRead::ok ||
            !samelayout(cover, stego)) {
          *err = spath + ": not a stego picture of its cover";
          return false;
        }
      }
      r.changed = changes(cover, stego);
      if (!score(bytes, stego, r.score, err)) {
        *err = (m == 0 ? path : spath) + ": " + *err;
        return false;
      }
      rows->push_back(r);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  HeldoutOptions o;
  o.payloadtext = {"0.005", "0.01", "0.02", "0.05", "0.1", "0.2"};
  if (const int status = parseheldout(argc, argv, "jpeg_stealth", &o)) return status;
  const std::vector<double>& payloads = o.payloads;
  std::vector<std::string> methods = {"simulated"};
  for (const auto& s : o.stegos) methods.push_back(s.first);

  std::vector<Photo> photos;
  for (const std::vector<std::string>& f : readmanifest(o.set)) {
    if (f.size() >= 8) {
      photos.push_back({f[0], f[1], f[2], f[3], f[4], std::atoi(f[7].c_str()), f.size() >= 9 && f[8] == "1"});
    }
  }
  if (photos.empty()) {
    std::fprintf(stderr, "jpeg_stealth: no JPEG pictures in %s/manifest.tsv\n", o.set.c_str());
    return 1;
  }

  std::vector<std::vector<Row>> rows(photos.size());
  const bool measured = forpictures(photos.size(), o.jobs, [&](size_t i) {
    std::string err;
    if (measure(o, photos[i], static_cast<int>(i), &rows[i], &err)) return true;
    std::fprintf(stderr, "jpeg_stealth: %s\n", err.c_str());
    return false;
  });
  if (!measured) return 1;
  std::vector<Row> all;
  for (const auto& r : rows) all.insert(all.end(), r.begin(), r.end());

  if (!o.scores.empty()) {
    std::ofstream f(o.scores);
    f << "picture\tmode\tquality\tkind\taligned\thalf\tmethod\tpayload";
    for (const char* d : DETECTOR_NAMES) f << '\t' << d;
    f << "\tcarriers\tchanged\tfaults\n";
    for (const Row& r : all) {
      const Photo& p = photos[r.photo];
      f << p.name << '\t' << p.mode << '\t' << p.quality << '\t' << p.kind << '\t' << p.aligned << '\t' << p.half << '\t'
        << (r.payload < 0 ? "cover" : methods[r.method]) << '\t' << (r.payload < 0 ? "0" : o.payloadtext[r.payload]);
      for (double s : r.score) f << '\t' << s;
      f << '\t' << r.changed.carriers << '\t' << r.changed.changed << '\t' << r.changed.faults << '\n';
    }
  }

  // The pictures a figure is over: a mode, a quality (0: every quality)
  // and a history (-1: either; 0 compressed once; 1 twice on the same
  // grid). Thresholds are set per quality and, when the group names one,
  // per history: a warden sees both in the file.
  struct Group {
    std::string mode;
    int quality = 0;
    int history = -1;
  };
  const auto within = [&](const Photo& p, const Group& g) {
    return p.mode == g.mode && (g.quality == 0 || p.quality == g.quality) && (g.history < 0 || p.aligned == g.history);
  };
  const auto coverscores = [&](const Group& g, const std::string& half, int d) {
    std::vector<double> v;
    for (const Row& r : all) {
      if (r.payload < 0 && photos[r.photo].half == half && within(photos[r.photo], g)) v.push_back(r.score[d]);
    }
    return v;
  };
  const auto stegoscores = [&](const Group& g, int method, int payload, int d) {
    std::vector<double> v;
    for (const Row& r : all) {
      const Photo& p = photos[r.photo];
      if (r.payload == payload && r.method == method && p.half == "test" && within(p, g)) v.push_back(r.score[d]);
    }
    return v;
  };
  // The threshold that applies to photo p in group g.
  std::map<std::tuple<std::string, int, int, int>, double> thresholds;
  const auto threshold = [&](const Photo& p, const Group& g, int d) {
    const auto key = std::make_tuple(g.mode, p.quality, g.history, d);
    const auto at = thresholds.find(key);
    if (at != thresholds.end()) return at->second;
    const std::vector<double> c = coverscores({g.mode, p.quality, g.history}, "train", d);
    return thresholds[key] = c.empty() ? INFINITY : *std::max_element(c.begin(), c.end());
  };
  std::vector<std::vector<double>> coverscore(photos.size(), std::vector<double>(DETECTORS));
  for (const Row& r : all) {
    if (r.payload < 0) std::copy(r.score, r.score + DETECTORS, coverscore[r.photo].begin());
  }
  std::vector<int> qualities;
  for (const Photo& p : photos) {
    if (std::find(qualities.begin(), qualities.end(), p.quality) == qualities.end()) qualities.push_back(p.quality);
  }
  std::sort(qualities.begin(), qualities.end());
  const std::vector<std::string> modes = {"colour", "grey"};

  // Held-out pictures of a group: covers flagged by detector d, and stego
  // pictures of (method, payload) flagged, seen (flagged while their cover
  // is not), and how many there are.
  struct Count {
    size_t flagged = 0, seen = 0, n = 0;
  };
  const auto countcovers = [&](const Group& g, int d) {
    Count c;
    for (const Row& r : all) {
      const Photo& p = photos[r.photo];
      if (r.payload >= 0 || p.half != "test" || !within(p, g)) continue;
      ++c.n;
      c.flagged += r.score[d] > threshold(p, g, d);
    }
    return c;
  };
  const auto countof = [&](const Group& g, int method, int payload, int d) {
    Count c;
    for (const Row& r : all) {
      const Photo& p = photos[r.photo];
      if (r.payload != payload || r.method != method || p.half != "test" || !within(p, g)) continue;
      const double t = threshold(p, g, d);
      ++c.n;
      c.flagged += r.score[d] > t;
      c.seen += r.score[d] > t && coverscore[r.photo][d] <= t;
    }
    return c;
  };
  // The AUC at one quality, or the mean of the qualities' AUCs.
  const auto aucof = [&](const Group& g, int method, int payload, int d) {
    double sum = 0;
    int n = 0;
    for (int q : qualities) {
      if (g.quality != 0 && q != g.quality) continue;
      const Group at{g.mode, q, g.history};
      const double a = auc(coverscores(at, "test", d), stegoscores(at, method, payload, d));
      if (std::isnan(a)) continue;
      sum += a;
      ++n;
    }
    return n == 0 ? NAN : sum / n;
  };
  const auto describe = [&](const Group& g) {
    std::string t = g.mode + ", " + (g.quality == 0 ? "every quality" : "quality " + std::to_string(g.quality));
    if (g.history >= 0) t += g.history == 1 ? ", compressed twice on the same grid" : ", compressed once";
    return t;
  };

  std::printf("JPEG photo set %s: %zu pictures; payload in bits per carrier (AC coefficients of magnitude 2 or\n"
              "more; about half a change per bit)\n",
              o.set.c_str(), photos.size());
  std::printf("Thresholds: each detector's highest score on the training covers of the same mode and quality.\n");
  std::printf("Cells: held-out stego pictures detected at that threshold, and the held-out AUC (all qualities:\n"
              "each at its own threshold, the AUC the mean of the qualities').\n");
  std::printf("Detectors:");
  for (int d = 0; d < DETECTORS; ++d) {
    std::printf(" %s (%s)%s", DETECTOR_NAMES[d], DETECTOR_TITLES[d], d + 1 < DETECTORS ? "," : "\n");
  }

  const auto table = [&](int m, const Group& g) {
    size_t train = 0, test = 0;
    bool any = false;
    for (const Row& r : all) {
      const Photo& p = photos[r.photo];
      if (!within(p, g)) continue;
      if (r.payload < 0) ++(p.half == "train" ? train : test);
      any |= r.payload >= 0 && r.method == m;
    }
    if (!any || train == 0) return;
    std::printf("\n== %s, %s: %zu training and %zu held-out covers\n", methods[m].c_str(), describe(g).c_str(), train,
                test);
    std::printf("%-8s %7s", "detector", "fp");
    for (const std::string& p : o.payloadtext) std::printf(" %13s", p.c_str());
    std::printf("\n");
    for (int d = 0; d < DETECTORS; ++d) {
      const Count fp = countcovers(g, d);
      std::printf("%-8s %3zu/%-3zu", DETECTOR_NAMES[d], fp.flagged, fp.n);
      for (size_t k = 0; k < payloads.size(); ++k) {
        const Count c = countof(g, m, static_cast<int>(k), d);
        if (c.n == 0) {
          std::printf(" %13s", "-");
          continue;
        }
        std::printf("  %3zu/%-3zu %4.2f", c.flagged, c.n, aucof(g, m, static_cast<int>(k), d));
      }
      std::printf("\n");
    }
  };
  for (int m = 0; m < static_cast<int>(methods.size()); ++m) {
    for (const std::string& mode : modes) {
      for (int q : qualities) table(m, {mode, q, -1});
      table(m, {mode, 0, -1});
    }
  }
  std::printf("\nBy the covers' history, thresholds set per history as well:\n");
  for (int m = 0; m < static_cast<int>(methods.size()); ++m) {
    for (const std::string& mode : modes) {
      for (int h : {0, 1}) table(m, {mode, 0, h});
    }
  }

  // The changes each method made, against what the change rule predicts:
  // half the bits change a carrier; of the changes from 3 or more, half go
  // up; from 2 every change goes up, so changes at 2 are the carriers at
  // 2's share of the changes.
  std::printf("\nChanges over the held-out pictures: carriers changed per payload bit (0.5 expected), changes\n"
              "from 3 or more that went up (0.5), changes from 2 against the carriers at 2's share (1.0), faults\n"
              "(anything the change rule never does); and the mean scores.\n");
  std::printf("%-12s %7s %5s %8s %6s %6s %6s", "method", "payload", "n", "changed", "perbit", "up", "at2");
  for (const char* d : DETECTOR_NAMES) std::printf(" %9s", d);
  std::printf("\n");
  for (int m = -1; m < static_cast<int>(methods.size()); ++m) {
    for (int k = (m < 0 ? -1 : 0); k < (m < 0 ? 0 : static_cast<int>(payloads.size())); ++k) {
      Changes t;
      double share = 0, mean[DETECTORS] = {};
      size_t n = 0;
      for (const Row& r : all) {
        if (r.payload != k || (k >= 0 && r.method != m) || photos[r.photo].half != "test") continue;
        const Changes& c = r.changed;
        t.carriers += c.carriers;
        t.changed += c.changed;
        t.up2 += c.up2;
        t.up += c.up;
        t.down += c.down;
        t.at2 += c.at2;
        t.faults += c.faults;
        share += c.carriers == 0 ? 0 : static_cast<double>(c.changed) / static_cast<double>(c.carriers);
        for (int d = 0; d < DETECTORS; ++d) mean[d] += r.score[d];
        ++n;
      }
      if (n == 0) continue;
      const double bits = k < 0 ? 0 : payloads[k] * static_cast<double>(t.carriers);
      const double at2 = t.changed == 0 || t.carriers == 0
                             ? NAN
                             : (static_cast<double>(t.up2) / static_cast<double>(t.changed)) /
                                   (static_cast<double>(t.at2) / static_cast<double>(t.carriers));
      std::printf("%-12s %7s %5zu %8.5f %6.3f %6.3f %6.3f", m < 0 ? "cover" : methods[m].c_str(),
                  k < 0 ? "0" : o.payloadtext[k].c_str(), n, share / static_cast<double>(n),
                  bits == 0 ? NAN : static_cast<double>(t.changed) / bits,
                  t.up + t.down == 0 ? NAN : static_cast<double>(t.up) / static_cast<double>(t.up + t.down), at2);
      for (double s : mean) std::printf(" %9.5f", s / static_cast<double>(n));
      std::printf("  faults %llu\n", static_cast<unsigned long long>(t.faults));
    }
  }

  // A program against the simulation on the same pictures: the mean
  // difference of the scores with its standard error, beside the mean
  // shift the simulation makes from the cover.
  if (methods.size() > 1) {
    std::printf("\nEach program against the simulation on the same held-out pictures and payloads: the mean\n"
                "difference of each detector's score (program less simulation) and its standard error, and in\n"
                "brackets the mean shift of the simulation's score from the cover's.\n");
    std::vector<std::vector<const Row*>> byphoto(photos.size(), std::vector<const Row*>(
                                                                   methods.size() * payloads.size() + 1, nullptr));
    for (const Row& r : all) {
      byphoto[r.photo][r.payload < 0 ? 0 : 1 + r.method * payloads.size() + static_cast<size_t>(r.payload)] = &r;
    }
    for (size_t m = 1; m < methods.size(); ++m) {
      for (size_t k = 0; k < payloads.size(); ++k) {
        std::printf("%-10s %7s", methods[m].c_str(), o.payloadtext[k].c_str());
        for (int d = 0; d < DETECTORS; ++d) {
          double sum = 0, sq = 0, shift = 0;
          size_t n = 0;
          for (const auto& rs : byphoto) {
            const Row* a = rs[1 + k];
            const Row* b = rs[1 + m * payloads.size() + k];
            if (a == nullptr || b == nullptr || rs[0] == nullptr) continue;
            const double x = b->score[d] - a->score[d];
            sum += x;
            sq += x * x;
            shift += a->score[d] - rs[0]->score[d];
            ++n;
          }
          if (d == 0) std::printf(" %4zu", n);
          if (n < 2) {
            std::printf(" %8s: %28s", DETECTOR_NAMES[d], "-");
            continue;
          }
          const double mean = sum / static_cast<double>(n);
          const double se = std::sqrt(std::max(0.0, sq / static_cast<double>(n) - mean * mean) / static_cast<double>(n - 1));
          std::printf(" %8s: %+.5f ±%.5f (%+.5f)", DETECTOR_NAMES[d], mean, se, shift / static_cast<double>(n));
        }
        std::printf("\n");
      }
    }
  }

  // The stealth budget: per detector, the largest payload at which it and
  // every smaller payload stay within the allowed held-out detections. A
  // stego picture counts as seen when it is flagged and its cover is not.
  std::printf("\nStealth budget: the largest payload (bits per carrier; carriers changed: about half that) at which,\n"
              "and at every smaller payload, at most 1 in 30 held-out stego pictures are flagged while their cover\n"
              "is not, each at its quality's threshold. Given for the strongest detector (highest mean held-out\n"
              "AUC over the payloads) and for each detector with its mean AUC; the least over all detectors also\n"
              "counts chance crossings of detectors that see nothing. \"<\": seen at the smallest payload; \">=\":\n"
              "unseen at the largest.\n");
  const auto budget = [&](int m, const Group& g) {
    double ok[DETECTORS] = {}, meanauc[DETECTORS] = {};
    bool any = false;
    for (int d = 0; d < DETECTORS; ++d) {
      bool inside = true;
      int scored = 0;
      for (size_t k = 0; k < payloads.size(); ++k) {
        const Count c = countof(g, m, static_cast<int>(k), d);
        if (c.n == 0) continue;
        any = true;
        meanauc[d] += aucof(g, m, static_cast<int>(k), d);
        ++scored;
        inside = inside && static_cast<double>(c.seen) <= ALLOWED * static_cast<double>(c.n);
        if (inside) ok[d] = payloads[k];
      }
      if (scored > 0) meanauc[d] /= scored;
    }
    if (!any) return;
    int strongest, least;
    strongestleast(ok, meanauc, DETECTORS, &strongest, &least);
    std::printf("%-10s %-6s %-5s strongest %s: %s (changed %g); least: %s (%s) |", methods[m].c_str(), g.mode.c_str(),
                g.history >= 0 ? (g.history == 1 ? "twice" : "once") : g.quality == 0 ? "all" : ("q" + std::to_string(g.quality)).c_str(),
                DETECTOR_NAMES[strongest], budgettext(ok[strongest], o).c_str(), ok[strongest] / 2,
                budgettext(ok[least], o).c_str(), DETECTOR_NAMES[least]);
    for (int d = 0; d < DETECTORS; ++d) std::printf(" %s %s/%.2f", DETECTOR_NAMES[d], budgettext(ok[d], o).c_str(), meanauc[d]);
    std::printf("\n");
  };
  for (int m = 0; m < static_cast<int>(methods.size()); ++m) {
    for (const std::string& mode : modes) {
      for (int q : qualities) budget(m, {mode, q, -1});
      budget(m, {mode, 0, -1});
    }
  }
  std::printf("By the covers' history (every quality; once: compressed once, twice: twice on the same grid),\n"
              "thresholds set per history as well:\n");
  for (int m = 0; m < static_cast<int>(methods.size()); ++m) {
    for (const std::string& mode : modes) {
      for (int h : {0, 1}) budget(m, {mode, 0, h});
    }
  }
  return 0;
}
