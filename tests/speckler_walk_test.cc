// The file walk reads the picture in blocks: it must meet the same steps,
// stop at the same place and redraw the meter at the same points as a walk
// over the whole picture in memory, wherever the blocks are cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "speckler/run.h"
#include "pcx/walk.h"

namespace {

constexpr int64_t kStart = 128;

struct Step {
  int count;  // 0 for a literal
  int value;
  bool operator==(const Step&) const = default;
};

// Picture data of literals and runs in which, at the first block's edge,
// a run pair is cut in two by the block; at the second edge a literal ends
// the block.
std::string picture(size_t size) {
  std::string data(static_cast<size_t>(kStart), '\0');
  uint32_t seed = 11;
  while (data.size() < size) {
    seed = seed * 1103515245u + 12345u;
    const size_t here = data.size() - static_cast<size_t>(kStart);
    if (here == WALK_BLOCK - 1 || (seed >> 16) % 4 == 0) {
      data += static_cast<char>(0xC1 + (seed >> 8) % 60);
      data += static_cast<char>(seed >> 20);
    } else if (here == 2 * WALK_BLOCK - 1) {
      data += '\x05';
    } else {
      data += static_cast<char>((seed >> 18) & 0xBF);
    }
  }
  return data;
}

struct WalkResult {
  WalkEnd how;
  int64_t pos;
  std::vector<Step> steps;
  std::string meter;
};

std::string drain(FILE* f) {
  fflush(f);
  rewind(f);
  std::string s;
  for (int c; (c = getc(f)) != EOF;) s += static_cast<char>(c);
  fclose(f);
  return s;
}

// How the file walk is given its literal bytes.
enum class Feed { bytes, stretches, blocks };

// Walks the picture file (cut to size bytes) to dataend, stopping after
// stopafter steps. Fed blocks, the walk can only stop at a literal: it
// stops at the first literal that reaches stopafter.
WalkResult walkfile(const std::string& data, int64_t dataend, size_t stopafter, Feed feed) {
  FILE* f = tmpfile();
  fwrite(data.data(), 1, data.size(), f);
  fseeko(f, kStart, SEEK_SET);
  SpecklerRun run;
  run.pcxfile = f;
  run.pos = kStart;
  run.dataend = dataend;
  meterinit(run.meter, true);
  run.meter.out = tmpfile();
  run.meter.flush = false;
  WalkResult r;
  const bool runsstop = feed != Feed::blocks;
  const auto onrun = [&](int count, int value) {
    r.steps.push_back({count, value});
    return !runsstop || r.steps.size() < stopafter;
  };
  if (feed == Feed::blocks) {
    r.how = walkpicture(
        run,
        [&](const unsigned char* bytes, size_t n, uint64_t literals) {
          for (size_t i = 0; i < n;) {
            if ((literals >> i) & 1) {
              r.steps.push_back({0, bytes[i]});
              if (r.steps.size() >= stopafter) return static_cast<int>(i);
              ++i;
            } else {
              r.steps.push_back({bytes[i], bytes[i + 1]});
              i += 2;
            }
          }
          return BLOCK_GOES_ON;
        },
        [&](int b) {
          r.steps.push_back({0, b});
          return r.steps.size() < stopafter;
        },
        onrun);
  } else if (feed == Feed::stretches) {
    r.how = walkpicture(
        run,
        [&](const unsigned char* bytes, size_t n) {
          for (size_t i = 0; i < n; ++i) r.steps.push_back({0, bytes[i]});
          return r.steps.size() < stopafter;
        },
        onrun);
  } else {
    r.how = walkpicture(
        run,
        [&](int b) {
          r.steps.push_back({0, b});
          return r.steps.size() < stopafter;
        },
        onrun);
  }
  r.pos = run.pos;
  r.meter = drain(run.meter.out);
  fclose(f);
  return r;
}

// The same walk over the picture in memory, with the meter the file walk
// must draw: at every multiple of METER_STEP up to the bytes read.
WalkResult walkmemory(const std::string& data, int64_t dataend, size_t stopafter, bool runsstop = true) {
  WalkResult r;
  size_t endbyte = 0;
  size_t last = static_cast<size_t>(kStart);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  r.how = walkbuffer(
      bytes, data.size(), static_cast<size_t>(kStart), static_cast<size_t>(dataend), &endbyte,
      [&](size_t at, unsigned char b) {
        last = at + 1;
        r.steps.push_back({0, b});
        return r.steps.size() < stopafter;
      },
      [&](size_t at, unsigned char count, unsigned char value) {
        last = at + 2;
        r.steps.push_back({count, value});
        return !runsstop || r.steps.size() < stopafter;
      });
  // Bytes read: through the byte that ended the walk, or the count whose
  // value was missing.
  r.pos = static_cast<int64_t>(last);
  if (r.how == WalkEnd::dataend && endbyte < data.size()) r.pos = static_cast<int64_t>(endbyte) + 1;
  if (r.how == WalkEnd::readfail && last < data.size()) r.pos = static_cast<int64_t>(data.size());
  Meter m;
  meterinit(m, true);
  m.out = tmpfile();
  m.flush = false;
  for (int64_t p = METER_STEP; p <= r.pos; p += METER_STEP) {
    if (p > kStart) progressbar(m, p, dataend);
  }
  // A byte that could not be read redraws the meter where it stands.
  if (r.how != WalkEnd::stopped && endbyte == data.size() && last == data.size() && r.pos % METER_STEP == 0)
    progressbar(m, r.pos, dataend);
  r.meter = drain(m.out);
  return r;
}

TEST(SpecklerWalk, FileWalkMatchesTheWalkInMemoryHoweverFed) {
  const std::string pic = picture(static_cast<size_t>(kStart) + 3 * WALK_BLOCK + 777);
  // The run pair cut by the first block's edge is walked as a pair.
  const size_t cut = static_cast<size_t>(kStart) + WALK_BLOCK - 1;
  ASSERT_TRUE(isrlecount(static_cast<unsigned char>(pic[cut])));

  struct Case {
    const char* name;
    size_t size;      // the picture file cut to this
    int64_t dataend;  // as the header gives it
    size_t stopafter;
  };
  const size_t full = pic.size();
  const Case cases[] = {
      {"to dataend", full, static_cast<int64_t>(full) - 5, SIZE_MAX},
      {"dataend at the file's end", full, static_cast<int64_t>(full), SIZE_MAX},
      {"dataend just past the first block", full, static_cast<int64_t>(kStart) + WALK_BLOCK + 1, SIZE_MAX},
      {"dataend at the first block's edge", full, static_cast<int64_t>(kStart) + WALK_BLOCK, SIZE_MAX},
      {"file ends after a cut run count", cut + 1, static_cast<int64_t>(full), SIZE_MAX},
      {"file ends at a block's edge", static_cast<size_t>(kStart) + 2 * WALK_BLOCK, static_cast<int64_t>(full),
       SIZE_MAX},
      {"file ends on a meter step", 4096, static_cast<int64_t>(full), SIZE_MAX},
      {"stopped in the second block", full, static_cast<int64_t>(full), 300000},
  };
  for (const Case& c : cases) {
    for (const Feed feed : {Feed::bytes, Feed::stretches, Feed::blocks}) {
      // Fed whole stretches, the walk stops only where a stretch ends.
      if (feed == Feed::stretches && c.stopafter != SIZE_MAX) continue;
      SCOPED_TRACE(std::string(c.name) + (feed == Feed::blocks      ? ", in 64-byte blocks"
                                          : feed == Feed::stretches ? ", in stretches of literals"
                                                                    : ", byte by byte"));
      const std::string data = pic.substr(0, c.size);
      const WalkResult file = walkfile(data, c.dataend, c.stopafter, feed);
      const WalkResult memory = walkmemory(data, c.dataend, c.stopafter, feed != Feed::blocks);
      EXPECT_EQ(file.how, memory.how);
      EXPECT_EQ(file.pos, memory.pos);
      EXPECT_TRUE(file.steps == memory.steps) << file.steps.size() << " steps, expected " << memory.steps.size();
      EXPECT_TRUE(file.meter == memory.meter) << file.meter.size() << " meter bytes, expected " << memory.meter.size();
    }
  }
}

// The literal mask of 64 bytes against the walk step by step, on bytes
// where counts, and values that look like counts, come in stretches of
// every length at both parities.
TEST(SpecklerWalk, LiteralMaskMatchesTheStepByStepWalk) {
  std::vector<std::string> blocks = {
      std::string(64, '\xC1'),                       // 32 runs of value 0xC1
      std::string(63, '\x05') + "\xC2" + "\x07",     // a count last: its value is the 65th byte
      std::string(63, '\xC3') + "\x07",              // 31 runs of 0xC3, then a count and value 0x07
      "\x01" + std::string(64, '\xC4'),              // a stretch from an odd offset
      std::string(65, '\x3F'),                       // literals only
  };
  uint32_t seed = 5;
  for (int k = 0; k < 2000; ++k) {
    std::string b;
    while (b.size() < 66) {
      seed = seed * 1103515245u + 12345u;
      b += static_cast<char>((seed >> 16) % 3 == 0 ? 0xC0 | (seed >> 8) : (seed >> 20) & 0xFF);
    }
    blocks.push_back(b);
  }
  for (const std::string& b : blocks) {
    SCOPED_TRACE(testing::PrintToString(b));
    const auto* bytes = reinterpret_cast<const unsigned char*>(b.data());
    uint64_t want = 0;
    size_t wantnext = 0;
    size_t endbyte = 0;
    walkbuffer(
        bytes, b.size(), 0, b.size(), &endbyte,
        [&](size_t at, unsigned char) {
          if (at < 64) want |= uint64_t{1} << at;
          if (at < 64) wantnext = at + 1;
          return at < 64;
        },
        [&](size_t at, unsigned char, unsigned char) {
          if (at < 64) wantnext = at + 2;
          return at < 64;
        });
    size_t next = 0;
    EXPECT_EQ(literalmask(bytes, &next), want);
    EXPECT_EQ(next, wantnext);
  }
}

}  // namespace
