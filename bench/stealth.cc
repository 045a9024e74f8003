// Measures how detectable hidden messages are on a photo set: every
// detector of detect/ on the covers, on low-bit replacement and ±1 changes
// simulated at each payload, and on stego pictures that real programs made
// (bench/stealth.sh makes them). Each detector's threshold is the highest
// score of the training half's covers, so it flags none of them; the
// tables give the held-out half's detection rate at that threshold and the
// held-out AUC, and the stealth budget: the largest payload every detector
// misses on all but at most 1 in 30 held-out stego pictures.
//
//   stealth --set DIR [--payloads 0.005,0.01,...] [--stego NAME=DIR]...
//           [--jobs N] [--scores FILE]
//
// DIR holds manifest.tsv and the covers (bench/photoset.py). A stego
// picture of --stego NAME=SDIR is SDIR/PAYLOAD/PICTURE.png or .bmp, the
// payload written as given in --payloads; missing ones are skipped.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>


#include "bench/heldout.h"
#include "bmp/bmp.h"
#include "detect/detect.h"
#include "png/png.h"

namespace {

// Detector scores, each oriented so that higher means more likely stego.
constexpr int DETECTORS = 7;
// A detector's index is the same in these names, in the titles, in score's out array and in the
// columns of the scores file, so all of them must be kept in step.
const char* const DETECTOR_NAMES[DETECTORS] = {"ws", "wsbc", "spa", "rs", "chisq", "hcf", "adjhcf"};
const char* const DETECTOR_TITLES[DETECTORS] = {
    "weighted stego-image",      "weighted stego-image, bias corrected", "sample pair analysis",
    "RS analysis",               "windowed chi-square",                  "HCF centre of mass (negated)",
    "calibrated adjacency HCF"};

// Fields of one manifest line, in its order. half is matched against "train" and "test", mode
// against "colour" and "grey", and kind against png, jpeg and jpegdown.
struct Picture {
  std::string name, source, half, kind, mode;
};

// Decoded samples in one layout for every source: rows of R, G, B or grey.
struct Plane {
  uint32_t width = 0, height = 0;
  int channels = 0;
  // Packed rows of width * channels bytes, with no padding between them.
  std::vector<uint8_t> data;
  Samples samples() const { return packedsamples(data.data(), width, height, channels, channels); }
};

// 8-bit grey or RGB PNG, 24-bit or grey-palette 8-bit BMP.
bool readplane(const std::string& path, Plane* p, std::string* err) {
  std::vector<uint8_t> file;
  if (!readfile(path, &file)) {
    *err = "cannot read " + path;
    return false;
  }
  const char* why = "unsupported";
  // A file of more than 8 bytes that starts with 0x89 is read as PNG; anything else is tried as
  // BMP.
  if (file.size() > 8 && file[0] == 0x89) {
    PngPicture png;
    // Only depth 8 with one or three channels is kept; any other PNG fails here.
    if (readpng(file.data(), file.size(), uint64_t{1} << 31, &png, &why) != PngRead::ok || png.depth != 8 ||
        (png.channels != 1 && png.channels != 3)) {
      *err = path + ": " + why;
      return false;
    }
    p->width = png.width;
    p->height = png.height;
    p->channels = png.channels;
    p->data.resize(static_cast<size_t>(png.width) * png.height * png.channels);
    // Copied row by row because a PNG row holds rowbytes bytes, which may exceed the width *
    // channels samples the plane keeps.
    for (uint32_t y = 0; y < png.height; ++y) {
      std::memcpy(&p->data[static_cast<size_t>(y) * png.width * png.channels], &png.raster[y * png.rowbytes],
                  static_cast<size_t>(png.width) * png.channels);
    }
    return true;
  }
  BmpPicture bmp;
  if (readbmp(file.data(), file.size(), uint64_t{1} << 31, &bmp, &why) != BmpRead::ok) {
    *err = path + ": " + why;
    return false;
  }
  // A picture with ncolour 1 is read as indices: the first byte of each pixel's palette entry
  // becomes a grey sample. Otherwise colour[2], [1] and [0] are taken in turn, giving R, G, B
  // order.
  const bool index = bmp.ncolour == 1;
  p->width = bmp.width;
  p->height = bmp.height;
  p->channels = index ? 1 : 3;
  p->data.resize(static_cast<size_t>(bmp.width) * bmp.height * p->channels);
  size_t i = 0;
  for (uint32_t y = 0; y < bmp.height; ++y) {
    const uint8_t* px = file.data() + bmprow(bmp, y);
    for (uint32_t x = 0; x < bmp.width; ++x, px += bmp.pixelbytes) {
      if (index) {
        p->data[i++] = bmp.palette[px[bmp.colour[0]]][0];
      } else {
        p->data[i++] = px[bmp.colour[2]];
        p->data[i++] = px[bmp.colour[1]];
        p->data[i++] = px[bmp.colour[0]];
      }
    }
  }
  return true;
}

void score(const Plane& p, double* out) {
  const Samples s = p.samples();
  out[0] = wsestimate(s, false);
  out[1] = wsestimate(s, true);
  out[2] = spaestimate(s);
  out[3] = rsestimate(s);
  out[4] = chisquarescore(s);
  // Negated so that, as for the other detectors, a higher score means more likely stego.
  out[5] = -hcfcom(s);
  out[6] = adjhcfscore(s);
}

// Low-bit replacement or ±1 changes: payload * samples carriers, chosen
// at random, each given a random message bit.
Plane simulate(const Plane& cover, double payload, bool plusminus, uint64_t seed) {
  Plane p = cover;
  // The seed comes only from the picture name, the method and the payload index, so the job that
  // scores a picture, and the order of scoring, do not change the result.
  std::mt19937_64 rng(seed);
  const size_t n = p.data.size();
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  // The carrier count is payload * n rounded: a payload of 0.01 over 1,000,000 samples gives
  // 10,000. The payload must not exceed 1.
  const size_t carriers = static_cast<size_t>(std::llround(payload * static_cast<double>(n)));
  for (size_t i = 0; i < carriers; ++i) {
    // A partial shuffle: step i swaps a random one of order[i..n-1] into place i, so the first
    // carriers indices are distinct and drawn uniformly without shuffling the whole array.
    std::swap(order[i], order[i + rng() % (n - i)]);
    uint8_t& b = p.data[order[i]];
    const unsigned bit = rng() & 1;
    if (!plusminus) {
      b = static_cast<uint8_t>((b & ~1u) | bit);
    } else if ((b & 1u) != bit) {
      b = static_cast<uint8_t>(b == 0 ? 1 : b == 255 ? 254 : (rng() & 1) != 0 ? b + 1 : b - 1);
    }
  }
  return p;
}

// One scored picture: a cover, or one stego version of it made by a method at a payload.
struct Row {
  int picture = 0;
  int method = 0;    // 0 replacement, 1 ±1, 2.. the --stego programs
  int payload = -1;  // index into the payloads; -1: the cover
  double score[DETECTORS] = {};
  double changed = 0;  // fraction of samples changed
  int tenths = 0;
};

}  // namespace

int main(int argc, char** argv) {
  HeldoutOptions o;
  // The payloads are also kept as text: the stego directories are looked up by that text and the
  // table headings show it, so a directory name must match it exactly.
  o.payloadtext = {"0.005", "0.01", "0.02", "0.03", "0.05", "0.1"};
  if (const int status = parseheldout(argc, argv, "stealth", &o)) return status;
  const std::vector<double>& payloads = o.payloads;
  // Method indices 0 and 1 are simulated; from 2 on, index m names o.stegos[m - 2].
  std::vector<std::string> methods = {"replacement", "plusminus"};
  for (const auto& s : o.stegos) methods.push_back(s.first);

  std::vector<Picture> pictures;
  for (const std::vector<std::string>& f : readmanifest(o.set)) {
    // Lines with fewer than five fields are skipped.
    if (f.size() >= 5) pictures.push_back({f[0], f[1], f[2], f[3], f[4]});
  }
  if (pictures.empty()) {
    std::fprintf(stderr, "stealth: no pictures in %s/manifest.tsv\n", o.set.c_str());
    return 1;
  }

  std::vector<std::vector<Row>> rows(pictures.size());
  // Each picture's call writes only rows[i], so the calls share no written state. A call returns
  // false on an unreadable cover, and a false measured ends main with status 1.
  const bool measured = forpictures(pictures.size(), o.jobs, [&](size_t i) {
    const Picture& pic = pictures[i];
    Plane cover;
    std::string err;
    if (!readplane(o.set + "/" + pic.name + ".png", &cover, &err)) {
      std::fprintf(stderr, "stealth: %s\n", err.c_str());
      return false;
    }
    // The cover row comes first, with payload -1 and method 0.
    Row c;
    c.picture = static_cast<int>(i);
    score(cover, c.score);
    rows[i].push_back(c);
    for (size_t k = 0; k < payloads.size(); ++k) {
      for (int m = 0; m < static_cast<int>(methods.size()); ++m) {
        Plane stego;
        if (m < 2) {
          stego = simulate(cover, payloads[k], m == 1, seedof(pic.name, m, static_cast<int>(k)));
        } else {
          const std::string base = o.stegos[m - 2].second + "/" + o.payloadtext[k] + "/" + pic.name;
          std::string e;
          // A program's stego picture is tried as .png and then as .bmp; when neither reads, that
          // payload is skipped for this picture, so stego counts can differ between payloads.
          if (!readplane(base + ".png", &stego, &e) && !readplane(base + ".bmp", &stego, &e)) continue;
        }
        Row r;
        r.picture = static_cast<int>(i);
        r.method = m;
        r.payload = static_cast<int>(k);
        score(stego, r.score);
        const Spread sp = changespread(cover.samples(), stego.samples());
        r.changed = sp.samples == 0 ? NAN : static_cast<double>(sp.changed) / static_cast<double>(sp.samples);
        r.tenths = sp.tenths;
        rows[i].push_back(r);
      }
    }
    return true;
  });
  if (!measured) return 1;
  std::vector<Row> all;
  for (const auto& r : rows) all.insert(all.end(), r.begin(), r.end());

  if (!o.scores.empty()) {
    std::ofstream f(o.scores);
    f << "picture\tmode\tkind\thalf\tmethod\tpayload";
    for (const char* d : DETECTOR_NAMES) f << '\t' << d;
    f << "\tchanged\ttenths\n";
    for (const Row& r : all) {
      const Picture& p = pictures[r.picture];
      // Cover rows print the method "cover" and the payload 0.
      f << p.name << '\t' << p.mode << '\t' << p.kind << '\t' << p.half << '\t'
        << (r.payload < 0 ? "cover" : methods[r.method]) << '\t' << (r.payload < 0 ? "0" : o.payloadtext[r.payload]);
      for (double s : r.score) f << '\t' << s;
      f << '\t' << r.changed << '\t' << r.tenths << '\n';
    }
  }

  // Scores of detector d for the covers or stegos (method, payload) of a
  // mode, a half and, unless empty, a kind.
  const auto pick = [&](const std::string& mode, const std::string& half, const std::string& kind, int method,
                        int payload, int d) {
    std::vector<double> v;
    for (const Row& r : all) {
      const Picture& p = pictures[r.picture];
      if (p.mode != mode || p.half != half || (!kind.empty() && p.kind != kind)) continue;
      // Payload -1 selects the covers whatever their method, since every cover row carries method
      // 0; any other payload also needs the method to match. An empty kind takes all kinds.
      if (r.payload != payload || (payload >= 0 && r.method != method)) continue;
      v.push_back(r.score[d]);
    }
    return v;
  };
  const auto count = [&](const std::string& mode, const std::string& half, const std::string& kind) {
    // Counts covers; detector 0 is used only because every row has a score for each detector.
    return pick(mode, half, kind, 0, -1, 0).size();
  };
  const auto threshold = [&](const std::string& mode, const std::string& kind, int d) {
    // With no training covers the threshold is INFINITY, which flags nothing. Because above counts
    // only scores strictly over the threshold, the training cover that sets it is not flagged, and
    // so no training cover is.
    const std::vector<double> c = pick(mode, "train", kind, 0, -1, d);
    return c.empty() ? INFINITY : *std::max_element(c.begin(), c.end());
  };
  const auto above = [](const std::vector<double>& v, double t) {
    return static_cast<size_t>(std::count_if(v.begin(), v.end(), [t](double x) { return x > t; }));
  };

  std::printf("Photo set %s: %zu pictures; payload in bits per carrier sample (half a change per bit)\n",
              o.set.c_str(), pictures.size());
  std::printf("Thresholds: each detector's highest score on the training half's covers of the same mode.\n");
  std::printf("Cells: held-out stego pictures detected at that threshold, and the held-out AUC.\n");
  std::printf("Detectors:");
  for (int d = 0; d < DETECTORS; ++d) std::printf(" %s (%s)%s", DETECTOR_NAMES[d], DETECTOR_TITLES[d], d + 1 < DETECTORS ? "," : "\n");

  const std::vector<std::string> modes = {"colour", "grey"};
  const std::vector<std::string> kinds = {"png", "jpeg", "jpegdown"};
  const auto table = [&](int m, const std::string& mode, const std::string& kind) {
    const size_t train = count(mode, "train", kind), test = count(mode, "test", kind);
    // A table needs covers in both halves and at least one stego row of method m in this mode.
    if (train == 0 || test == 0) return;
    bool any = false;
    for (const Row& r : all) any |= r.payload >= 0 && r.method == m && pictures[r.picture].mode == mode;
    if (!any) return;
    std::printf("\n== %s, %s%s%s: %zu training and %zu held-out covers\n", methods[m].c_str(), mode.c_str(),
                kind.empty() ? "" : ", kind ", kind.c_str(), train, test);
    std::printf("%-8s %7s", "detector", "fp");
    for (const std::string& p : o.payloadtext) std::printf(" %13s", p.c_str());
    std::printf("\n");
    for (int d = 0; d < DETECTORS; ++d) {
      const double t = threshold(mode, kind, d);
      const std::vector<double> covers = pick(mode, "test", kind, 0, -1, d);
      // The fp column: held-out covers over the threshold, out of all held-out covers.
      std::printf("%-8s %3zu/%-3zu", DETECTOR_NAMES[d], above(covers, t), covers.size());
      for (size_t k = 0; k < payloads.size(); ++k) {
        const std::vector<double> s = pick(mode, "test", kind, m, static_cast<int>(k), d);
        if (s.empty()) {
          std::printf(" %13s", "-");
          continue;
        }
        // Each cell: detected held-out stegos out of their count, then the AUC of the held-out
        // covers against those stegos.
        std::printf("  %3zu/%-3zu %4.2f", above(s, t), s.size(), auc(covers, s));
      }
      std::printf("\n");
    }
  };
  for (int m = 0; m < static_cast<int>(methods.size()); ++m) {
    // An empty kind pools every kind of cover in the mode.
    for (const std::string& mode : modes) table(m, mode, "");
  }
  std::printf("\nBy kind of cover, thresholds set on the training covers of that kind and mode:\n");
  for (int m = 0; m < static_cast<int>(methods.size()); ++m) {
    for (const std::string& mode : modes) {
      for (const std::string& kind : kinds) table(m, mode, kind);
    }
  }

  // The estimates against the payload, over both halves, and what changed.
  std::printf("\nMean estimates over all pictures (covers: payload 0), fraction of samples changed, tenths with changes:\n");
  std::printf("%-12s %-6s %7s %8s %8s %8s %8s %9s %6s\n", "method", "mode", "payload", "ws", "wsbc", "spa", "rs",
              "changed", "tenths");
  for (int m = -1; m < static_cast<int>(methods.size()); ++m) {
    for (const std::string& mode : modes) {
      // m = -1 is the cover line, where k takes only -1; for each method, k runs over the
      // payloads. Only the first four detectors, the estimates, are averaged, and covers print 0
      // for changed and for tenths.
      for (int k = (m < 0 ? -1 : 0); k < (m < 0 ? 0 : static_cast<int>(payloads.size())); ++k) {
        double sum[4] = {}, changed = 0, tenths = 0;
        int n = 0;
        for (const Row& r : all) {
          if (pictures[r.picture].mode != mode || r.payload != k || (k >= 0 && r.method != m)) continue;
          for (int d = 0; d < 4; ++d) sum[d] += r.score[d];
          changed += r.changed;
          tenths += r.tenths;
          ++n;
        }
        if (n == 0) continue;
        std::printf("%-12s %-6s %7s %8.4f %8.4f %8.4f %8.4f %9.5f %6.1f\n", m < 0 ? "cover" : methods[m].c_str(),
                    mode.c_str(), k < 0 ? "0" : o.payloadtext[k].c_str(), sum[0] / n, sum[1] / n, sum[2] / n,
                    sum[3] / n, k < 0 ? 0.0 : changed / n, k < 0 ? 0.0 : tenths / n);
      }
    }
  }

  // The stealth budget: per detector, the largest payload at which it and
  // every smaller payload stay within the allowed held-out detections. A
  // stego picture counts as seen when it is flagged and its cover is not:
  // a cover over the threshold is the detector's false alarm, not the
  // hiding's.
  std::vector<std::vector<double>> coverscore(pictures.size(), std::vector<double>(DETECTORS));
  for (const Row& r : all) {
    // Each picture's cover scores, looked up by picture index when its stego rows are counted
    // below.
    if (r.payload < 0) std::copy(r.score, r.score + DETECTORS, coverscore[r.picture].begin());
  }
  std::printf("\nStealth budget: the largest payload (bits per carrier sample; carriers changed: half that) at\n"
              "which, and at every smaller payload, at most 1 in 30 held-out stego pictures are flagged while their\n"
              "cover is not. Given for the strongest detector (highest mean held-out AUC over the payloads) and\n"
              "for each detector with its mean AUC; the least over all detectors also counts chance crossings of\n"
              "detectors that see nothing. \"<\" : seen at the smallest payload; \">=\" : unseen at the largest.\n");
  for (int m = 0; m < static_cast<int>(methods.size()); ++m) {
    for (const std::string& mode : modes) {
      double ok[DETECTORS] = {}, meanauc[DETECTORS] = {};
      bool any = false;
      for (int d = 0; d < DETECTORS; ++d) {
        const double t = threshold(mode, "", d);
        const std::vector<double> covers = pick(mode, "test", "", 0, -1, d);
        bool within = true;
        int scored = 0;
        for (size_t k = 0; k < payloads.size(); ++k) {
          size_t seen = 0, n = 0;
          for (const Row& r : all) {
            const Picture& p = pictures[r.picture];
            if (p.mode != mode || p.half != "test" || r.payload != static_cast<int>(k) || r.method != m) continue;
            ++n;
            // A stego counts as seen only when it crosses the threshold and its own cover does
            // not.
            seen += r.score[d] > t && coverscore[r.picture][d] <= t;
          }
          if (n == 0) continue;
          any = true;
          meanauc[d] += auc(covers, pick(mode, "test", "", m, static_cast<int>(k), d));
          ++scored;
          // within turns false at the first payload over the allowance and stays false, so ok[d]
          // ends at the last payload of an unbroken run from the smallest, and stays 0 if the
          // smallest already fails. At 1 in 30, 60 stego pictures allow 2 seen. Payloads without
          // stego rows are skipped and neither break the run nor count in the mean AUC.
          within = within && static_cast<double>(seen) <= ALLOWED * static_cast<double>(n);
          if (within) ok[d] = payloads[k];
        }
        if (scored > 0) meanauc[d] /= scored;
      }
      // No held-out stego of this method and mode exists, so no line is printed.
      if (!any) continue;
      int strongest, least;
      strongestleast(ok, meanauc, DETECTORS, &strongest, &least);
      std::printf("%-12s %-6s strongest %s: %s (changed %g); least over all: %s (%s) |", methods[m].c_str(),
                  mode.c_str(), DETECTOR_NAMES[strongest], budgettext(ok[strongest], o).c_str(), ok[strongest] / 2,
                  budgettext(ok[least], o).c_str(), DETECTOR_NAMES[least]);
      for (int d = 0; d < DETECTORS; ++d) {
        std::printf(" %s %s/%.2f", DETECTOR_NAMES[d], budgettext(ok[d], o).c_str(), meanauc[d]);
      }
      std::printf("\n");
    }
  }
  return 0;
}
