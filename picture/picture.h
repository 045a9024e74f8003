// A picture as hiding sees it: its carriers (the bytes, samples or
// coefficients whose low bits can carry a message) in a fixed order, the
// bytes that hiding never changes (its identity), and the picture written
// back. Every picture format implements this; hiding knows no format.
//
// A carrier is named by its index in its set's order; locate turns indices
// into places (a format's own handle), which lowbits and change take. Any
// change that change makes keeps every carrier a carrier and leaves the
// identity as it was, so the stego picture has the cover's carriers, in the
// same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/progress.h"

// classic: every candidate in picture order, as the low-bit commands use
// them (a format that has such commands only). sealed: only the carriers
// that hiding cannot betray.
enum class CarrierSet { classic, sealed };

enum class VisitEnd { done, truncated };

// Takes the identity's bytes, in an order fixed by the format.
struct IdentitySink {
  void (*add)(void* ctx, const uint8_t* bytes, size_t n) = nullptr;
  void* ctx = nullptr;
};

inline void addidentity(const IdentitySink* s, const void* bytes, size_t n) {
  if (s != nullptr) s->add(s->ctx, static_cast<const uint8_t*>(bytes), n);
}

inline constexpr int MAX_CARRIER_BITS = 4;

// What one walk over a picture learns.
struct PictureMeasure {
  uint64_t candidates = 0;  // the classic set: PCX literal bytes; samples
  uint64_t sealed[MAX_CARRIER_BITS + 1] = {};  // sealed carriers by bits per carrier
};

// Carriers wanted from one set: wanted[0..count) are carrier indices in
// ascending order; locate fills where[k] with carrier wanted[k]'s place.
struct CarrierQuery {
  int bits = 1;
  CarrierSet set = CarrierSet::sealed;
  const uint64_t* wanted = nullptr;
  size_t count = 0;
  uint64_t* where = nullptr;
};

// Receives the places of a set's carriers in order, a batch at a time:
// take(ctx, first, where, n) gets those of carriers first .. first + n - 1.
struct CarrierBatches {
  void (*take)(void* ctx, uint64_t first, const uint64_t* where, size_t n) = nullptr;
  void* ctx = nullptr;
};

inline constexpr size_t CARRIER_BATCH = 4096;

// A picture's 8-bit colour samples as a viewer sees them, for measuring how
// detectable hiding is: channel k of pixel x in row y is at
// base + y * rowstep + x * pixelstep + k.
struct SampleView {
  const uint8_t* base = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t rowstep = 0;
  int pixelstep = 0;
  int channels = 0;
};

// The steps of a run-length-encoded picture that an encoder would have
// written as runs: equal neighbouring literals.
struct StructureTell {
  uint64_t literals = 0;
  uint64_t equal = 0;
};

struct Picture {
  virtual ~Picture() = default;

  // Largest bits per carrier (0..MAX_CARRIER_BITS); 0: no carriers.
  virtual int maxbits() const = 0;
  // Bits per pixel (per sample of a plane), for messages.
  virtual int bitsperpixel() const = 0;
  // Whether the classic set exists (the pictures of the low-bit commands).
  virtual bool hasclassic() const { return false; }
  // What its carriers are, in the plural, for reports: "samples" (colour
  // samples or palette indices), "literals", "coefficients".
  virtual const char* carriers() const { return "samples"; }
  // The share of its carriers a message may change, at 1 bit per carrier,
  // and stay below the alarm of every detector the project ships on its
  // photo set (bench/stealth.sh): it depends on how the format's carriers
  // change.
  virtual double stealthshare() const = 0;
  // Whether the file is encoded anew when written (its size changes).
  virtual bool reencodes() const { return false; }
  // One line on what the picture is, for reports.
  virtual std::string describe() const = 0;
  // Its 8-bit colour samples, where it has them (not palette indices, not
  // 16-bit samples, not a JPEG's coefficients).
  virtual bool samples(SampleView*) { return false; }
  // Equal neighbouring literals, for a run-length-encoded format.
  virtual bool structure(StructureTell*) { return false; }

  // One walk: the carriers of every set and, with identity, the identity's
  // bytes. truncated: the picture's data are cut short.
  virtual VisitEnd measure(PictureMeasure* m, const IdentitySink* identity) = 0;
  // Finds the places of the carriers of nq queries, in one walk where the
  // format can.
  virtual VisitEnd locate(CarrierQuery* q, int nq) = 0;
  // Hands the places of every carrier of the set for bits to batches, in
  // order: for work that needs most carriers.
  virtual VisitEnd visit(int bits, CarrierSet set, const CarrierBatches& batches) = 0;
  // The low bits of the carrier at where.
  virtual unsigned lowbits(uint64_t where, int bits) const = 0;
  // Gives the carrier at where the low bits value, as the set's change
  // rule does; coin is a random bit for a rule that may go either way.
  // True when the picture changed.
  virtual bool change(uint64_t where, int bits, CarrierSet set, unsigned value, unsigned coin) = 0;
  // Brings the file up to date with the carriers; false (*why says why)
  // when the encoder fails.
  virtual bool encode(const char** why) = 0;
  // The file: as read, or as encoded.
  virtual const std::vector<uint8_t>& file() const = 0;

  Meter* meter = nullptr;  // drawn during walks when set
};

enum class OpenEnd { ok, damaged, refused };

// A format: whether a file's first bytes announce it, and how to open one.
// open takes the file's bytes; on damaged (cut short, corrupt) or refused
// (a kind the format does not take) *why says why.
struct PictureFormat {
  const char* name;
  bool (*sniff)(const uint8_t* head, size_t len);
  OpenEnd (*open)(std::vector<uint8_t>&& file, std::unique_ptr<Picture>* out, const char** why);
};

// At most this many samples: larger pictures are refused.
inline constexpr uint64_t MAX_SAMPLES = uint64_t{1} << 31;
