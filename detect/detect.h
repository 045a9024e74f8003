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
