// Detectors of low-bit hiding in 8-bit samples, after the steganalysis
// literature: what an attacker holding a picture can measure of it. They
// read decoded samples only, never a file, so any picture format feeds
// them through the same record.
//
// The estimators of low-bit replacement (WS, SPA, RS) return an estimated
// payload p: the proportion of samples whose low bit was overwritten by a
// random message bit, so about twice the proportion of samples changed
// (half the overwritten bits already held the message's value). A cover
// gives about 0, within a few hundredths either way; p can come out
// slightly below 0 or above 1. The other detectors return scores that grow
// with the changes. Colour pictures are analysed channel by channel (a
// channel's pixels are each other's neighbours, never another channel's)
// and the channels' counts or weights pooled into one figure.
#pragma once

#include <cstddef>
#include <cstdint>

// Pixels of one or more interleaved 8-bit channels: channel k of pixel x in
// row y is at data + y * stride + x * step + k.
struct Samples {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  ptrdiff_t stride = 0;  // bytes from a row to the one below; negative: bottom-up
  int step = 1;          // bytes from a pixel to the next in its row
  int channels = 1;      // channels analysed, at offsets 0 .. channels - 1
};

// Rows side by side, top row first, each pixel step bytes of which the
// first channels are analysed.
inline Samples packedsamples(const uint8_t* data, uint32_t width, uint32_t height, int step, int channels) {
  Samples s;
  s.data = data;
  s.width = width;
  s.height = height;
  s.stride = static_cast<ptrdiff_t>(width) * step;
  s.step = step;
  s.channels = channels;
  return s;
}

inline const uint8_t* samplerow(const Samples& s, uint32_t y) {
  return s.data + s.stride * static_cast<ptrdiff_t>(y);
}

// Weighted stego-image analysis (Fridrich and Goljan, 2004, as improved by
// Ker and Böhme, 2008): the cover is predicted from each sample's eight
// neighbours (the filter [-1 2 -1; 2 0 2; -1 2 -1] / 4), and the payload
// is the weighted least-squares amount of low-bit flipping that best
// explains the difference between picture and prediction, each sample
// weighted by 1 / (5 + the variance of its neighbours) so that flat areas,
// where the prediction is good, count most. biascorrected subtracts the
// bias that comes from the neighbours' own flipped bits entering the
// prediction (the estimate times the weighted correlation of each sample's
// flip direction with the prediction of its neighbours'). Border pixels
// are only neighbours. 0 for pictures under 3 x 3 pixels.
double wsestimate(const Samples& s, bool biascorrected);

// Sample pair analysis (Dumitrescu, Wu and Wang, 2003): pairs of
// horizontally and vertically adjacent samples fall into trace sets by
// their values' difference with the low bits dropped, which low-bit
// replacement never changes; within a set it moves pairs between parity
// classes at known rates. Assuming that in a cover, pairs whose difference
// is the same odd number are as often even-first as odd-first, each trace
// set gives one quadratic equation in the flipping rate; the equations are
// solved together by least squares (Lu and others, 2004) over payloads
// -0.5 to 0.9 (the equations lose their hold near 1). 0 for pictures with
// no pairs.
double spaestimate(const Samples& s);

// RS analysis (Fridrich, Goljan and Du, 2001): groups of four adjacent
// samples along rows are regular or singular as flipping the low bits of
// the middle two makes them rougher or smoother (sum of absolute
// differences), with the flip 0<->1 and with the shifted flip -1<->0; in
// a cover both flips give about as many regular groups, and replacement
// moves the counts along curves whose shape gives the payload from the
// picture and the picture with every low bit flipped. When the quadratic
// has no real root the turning point's value is taken. 0 for pictures
// narrower than four pixels.
double rsestimate(const Samples& s);

// Chi-square attack (Westfeld and Pfitzmann, 1999), windowed: replacement
// evens out the counts of each pair of values 2k, 2k + 1. The samples in
// raster order are cut into 64 windows; each window's histogram is tested
// for equal pair counts (Pearson's statistic over both values of a pair;
// pairs with fewer than ten samples left out), and
// the score is the mean over the windows of the probability that the
// counts are that even by chance (the chi-square upper tail, in the
// Wilson-Hilferty approximation): near 0 for covers, near 1 where every
// sample carries. Messages spread thinly over the picture barely move it.
double chisquarescore(const Samples& s);

// Centre of mass of the histogram characteristic function (Harmsen and
// Pearlman, 2003; over frequencies 0 .. 128 as Ker, 2005): the histogram's
// discrete Fourier transform weighted by frequency. ±1 changes smooth the
// histogram and so lower it. The mean over the channels; a higher value
// means less smoothing, so it is a score only against the cover's own.
double hcfcom(const Samples& s);

// Calibrated adjacency-histogram HCF (Ker, 2005): the centre of mass of
// the two-dimensional characteristic function of the histogram of
// horizontally adjacent sample pairs, for the picture halved in each
// direction (2 x 2 averages, rounded down) divided by that of the picture
// itself. ±1 changes smooth the picture's adjacency histogram much more
// than the halved picture's, so the ratio grows with them. The mean over
// the channels; 0 for pictures under 4 x 2 pixels.
double adjhcfscore(const Samples& s);

// The PCX structural tell: PCX encoders write a value repeated in adjacent
// steps as one run, so two equal adjacent literal bytes are a sign that
// something changed literals after encoding (a cover from a careful
// encoder has none). Fed the picture's steps in order: each literal byte,
// and PCX_RUN for every run, which breaks adjacency.
inline constexpr int PCX_RUN = -1;
struct PcxTell {
  uint64_t literals = 0;
  uint64_t equal = 0;  // literals equal to the literal just before them
  int last = PCX_RUN;
};
inline void pcxtellstep(PcxTell* t, int step) {
  if (step != PCX_RUN) {
    ++t->literals;
    t->equal += step == t->last;
  }
  t->last = step;
}

// Where a stego picture differs from its cover (same dimensions and
// channels): how many samples changed, and in how many of the ten equal
// stretches of the samples in raster order (rows, pixels, channels) at
// least one did.
struct Spread {
  uint64_t samples = 0;
  uint64_t changed = 0;
  int tenths = 0;
};
Spread changespread(const Samples& cover, const Samples& stego);

// ---- Changes to JPEG coefficients.
//
// These read a JPEG picture's quantised DCT coefficients, never a file:
// the caller decodes, and for the calibrated detectors also calibrates
// (Fridrich, Goljan and Hogea, 2002): the picture decoded to pixels,
// cropped by 4 rows and 4 columns so that the block grid no longer lines
// up with the one the changes were made on, and compressed again with the
// same quantisation tables. The calibrated coefficients estimate the
// cover's, the cropped blocks being all but the same picture content.
// The change looked for moves AC coefficients of magnitude 2 or more by
// one in magnitude, up or down at random but from 2 only up; zeros and ±1
// never change. All scores are oriented so that higher means more likely
// changed.

// One component's coefficients: 64 per block in natural order (row by
// row, DC first). A calibrated component pairs with the picture's
// component of the same index; its block count may differ.
struct CoefPlane {
  const int16_t* coefs = nullptr;
  size_t blocks = 0;
};

// Uncalibrated: AC coefficients of magnitude 3 over those of magnitude 2,
// over every component. Changes move more coefficients from 2 to 3 than
// back (2 only goes up, and there are more 2s than 3s), so the ratio grows
// with them, but it varies from picture to picture far more. 0 without
// 2s.
double coefratioscore(const CoefPlane* planes, int n);

// Uncalibrated, after the chi-square attack (Westfeld and Pfitzmann,
// 1999) on the histogram of AC magnitudes pooled over every mode of a
// component: Pearson's statistic of the pairs of magnitudes (2k, 2k + 1),
// k = 1 .. 4, for equal counts (pairs under ten coefficients left out),
// over the coefficients of those pairs, negated. Random ±1 changes smooth
// the histogram and so even out the pairs somewhat; a cover's pairs are
// far from even. 0 when no pair counts.
double coefpairscore(const CoefPlane* planes, int n);

// Calibrated histograms (Fridrich, 2004, its individual-histogram
// features): for the five lowest AC modes of every component, the L1
// distance between the picture's and the calibrated histogram of the
// values -3 .. 3, each divided by the block count; summed.
double coefhistdistance(const CoefPlane* stego, const CoefPlane* calibrated, int n);

// Calibrated estimate of the share of carriers (magnitude 2 or more)
// changed. The change rule moves an expected share q of the cover's
// magnitude histogram h as
//   h'(2) = h(2) - q h(2) + q/2 h(3)
//   h'(3) = h(3) - q h(3) + q h(2) + q/2 h(4)
//   h'(m) = h(m) - q h(m) + q/2 (h(m-1) + h(m+1))   (m >= 4);
// with the calibrated histogram for h, q is the weighted least-squares fit
// of the picture's histograms at magnitudes 2 .. 8 of every AC mode of
// every component, in the spirit of the calibrated estimate of F5's
// changes (Fridrich, Goljan and Hogea, 2002). Each bin is weighted by the
// inverse of its count, as Poisson noise; the count is the mean of both
// histograms', since a weight from the calibration's alone favours the
// bins it happens to underestimate and so overestimates q. A cover gives
// about 0 (the calibration's bias either way); a message of p bits per
// carrier about p / 2.
double coefchangeestimate(const CoefPlane* stego, const CoefPlane* calibrated, int n);

// Blockiness (Fridrich, 2004: B1): the mean absolute difference of
// samples on either side of the 8 x 8 grid's boundaries, rows and
// columns, over every channel. Coefficient changes add discontinuities at
// the block edges, so the picture's blockiness minus its calibration's
// grows with them. 0 for pictures of no more than 8 x 8 pixels.
double blockiness(const Samples& s);
