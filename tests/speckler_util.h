// Shared pieces of the speckler tests: the program's fixed texts, small
// hand-built pictures and a reference for where literal bytes lie.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace spk {

inline std::string rep(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// Expected start of standard output on every run. The safe-output test expects exactly this and
// nothing more when extract or inject is refused.
inline std::string banner() {
  return rep('=', 75) + "\n" + "                                  SPECKLER(tm)\n" + rep('-', 75) + "\n" +
         "    A PCX BIT INJECTCTOR/EXTRACTOR FOR THE TOLVANE(tm) ENCRYPTION SYSTEM   \n" + rep('-', 75) + "\n" +
         rep('=', 75) + "\n\n";
}

// Each pause is "[MORE]", a carriage return and seven spaces that blank the six-character prompt
// on a terminal. So the expected text holds both the prompt and its erasure.
inline std::string usage() {
  const std::string pause = "[MORE]\r       \n\n";
  return "Usage:\n"
         "\n"
         "To get info on a PCX file:\n"
         "SPECKLER P ORIGINAL.PCX\n"
         "         |   |\n"
         "         |   +-----------------------> PCX file name\n"
         "         +---------------------------> Print PCX info Command\n"
         "\n"
         "To extract the lowest significant bits of a PCX image:\n"
         "SPECKLER E ORIGINAL.PCX LSB.DAT {bits}\n"
         "         |  |           |         |\n"
         "         |  |           |         +--> Number of bits to inject\n"
         "         |  |           |\n"
         "         |  |           +------------> Extracted bits output file)\n"
         "         |  +------------------------> Original PCX file to hide data into\n"
         "         +---------------------------> Extract bits command\n"
         "\n"
         "\n" +
         pause +
         "To inject an encrypted document in a PCX image:\n"
         "SPECKLER I ORIGINAL.PCX CRYPT.DAT STEGO.PCX {bits}\n"
         "         |  |           |         |          |\n"
         "         |  |           |         |          +-> number of bits to extract\n"
         "         |  |           |         |\n"
         "         |  |           |         +--> Output File with encrypted data\n"
         "         |  |           +------------> Encrypted data file from TOLVANE **\n"
         "         |  +------------------------> Original PCX file to hide data into\n"
         "         +---------------------------> Inject bits command\n"
         " ** Must be the encrypted result of TOLVANE using an SPECKLER extracted PCX\n"
         "    file as the random number file for this to work! See documentation.\n"
         "\n" +
         pause +
         "The SPECKLER program is written as a companion to the TOLVANE encryption\n"
         "software.  It's purpose is to aid you in hiding encrypted messages in an\n"
         "image file.  This version only supports PCX files.\n"
         "\n"
         "The hiding of secret messages in another medium (a picture, a movie, a sound,\n"
         "etc. is known as STEGANOGRAPHY, and its use is to help you send a secret\n"
         "message when it is dangerous/illegal to send a clearly encrypted messages.\n";
}

// The leading carriage return and 45 spaces overwrite the meter line before "Done." ends it.
inline std::string doneline() { return "\rDone." + rep(' ', 45) + "\n"; }
inline std::string extracthead() { return "Extracting lsb's from PCX image:\n"; }
inline std::string extractclear() { return "\r" + rep(' ', 54) + "\r"; }
inline std::string copyhead() { return "Copying original PCX file to STEGOED PCX file...\n"; }
inline std::string copyclear() { return "\r" + rep(' ', 46) + "\r"; }
inline std::string injecthead() { return "Injecting cyphertext in new PCX image:\n"; }
inline std::string injectclear() { return "\r" + rep(' ', 59) + "\r"; }
inline std::string mixdone() { return "\rDone mixing bits..." + rep(' ', 34) + "\r"; }

// Mask and high bit are printed in three-wide fields, so small values come out with leading
// spaces.
inline std::string bitinfo(int count, int mask, int high) {
  char buf[120];
  snprintf(buf, sizeof buf, "BIT INFO:  Number of LSB's:%d      LSB-BitMask:%3d      LSB HighBit:%3d\n", count, mask,
           high);
  return buf;
}

// One redraw of the meter as it looks off a terminal; phase is the spinner
// phase after the redraw (1 for a run's first).
inline std::string meter(int64_t pos, int64_t total, int phase) {
  // Integer division, so total must not be zero. Example: pos 4096 of total 8192 gives 50.
  const int64_t percent = pos * 100 / total;
  std::string s = "\r";
  // Cells 0 to 20 are filled while c is at most percent/5. At 50% that is 11 solid cells and 10
  // shaded ones, and even at 0% one cell is solid.
  for (int64_t c = 0; c < 21; ++c) s += c <= percent / 5 ? '\xDB' : '\xB1';
  char buf[32];
  snprintf(buf, sizeof buf, " %3d%% ", static_cast<int>(percent));
  s += buf;
  // The spinner character is picked by phase modulo 4. The backspace after it leaves the cursor on
  // the spinner for the next redraw.
  s += "/-\\|"[phase & 3];
  s += '\b';
  return s;
}

// Defaults describe an 8 by 1 picture with 8 bits per pixel, one plane, 8 bytes per line and
// run-length encoding.
struct Header {
  int manufacturer = 10, version = 5, encoding = 1, bpp = 8;
  int xmin = 0, ymin = 0, xmax = 7, ymax = 0;
  int hdpi = 0, vdpi = 0;
  int planes = 1, bytesperline = 8, paletteinfo = 0;
  int hscreen = 0, vscreen = 0;
};

// Writes v low byte first. The caller must leave room for two bytes at offset at.
inline void put16(std::string& h, int at, int v) {
  h[at] = static_cast<char>(v & 0xFF);
  h[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Builds the 128-byte header. Every byte not set here, such as the 16-colour palette area and the
// filler after offset 74, stays zero.
inline std::string header(const Header& p) {
  std::string h(128, '\0');
  h[0] = static_cast<char>(p.manufacturer);
  h[1] = static_cast<char>(p.version);
  h[2] = static_cast<char>(p.encoding);
  h[3] = static_cast<char>(p.bpp);
  put16(h, 4, p.xmin);
  put16(h, 6, p.ymin);
  put16(h, 8, p.xmax);
  put16(h, 10, p.ymax);
  put16(h, 12, p.hdpi);
  put16(h, 14, p.vdpi);
  h[65] = static_cast<char>(p.planes);
  put16(h, 66, p.bytesperline);
  put16(h, 68, p.paletteinfo);
  put16(h, 70, p.hscreen);
  put16(h, 72, p.vscreen);
  return h;
}

// Each value is truncated to a char, so only its low 8 bits count.
inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// A small example picture: nine data bytes, no palette.
inline std::string example() { return header(Header{}) + bytes({0x05, 0xC3, 0x7A, 0x12, 0x03, 0x40, 0x2E, 0x91, 0xB4}); }

// Offsets of the literal bytes of a picture whose data ends at dataend,
// found the plain way: a count byte takes the next byte with it, and the
// byte that reaches dataend is not used.
inline std::vector<size_t> literals(const std::string& pic, size_t dataend) {
  std::vector<size_t> out;
  size_t at = 128;
  // The loop stops before dataend-1, so a last byte is never taken, whether a literal or a count.
  // Example: for example() with dataend 137, 0x05 at 128 is a literal, 0xC3 at 129 is a count that
  // skips 0x7A, 131 to 135 are literals and 136 is left out. That gives six literals, which hold
  // twelve bits at two bits each.
  while (at + 1 < dataend) {
    const auto b = static_cast<unsigned char>(pic[at]);
    // Both top bits set marks a run count. The byte after it is its value, never a literal.
    if ((b & 0xC0) == 0xC0) {
      at += 2;
    } else {
      out.push_back(at);
      at += 1;
    }
  }
  return out;
}

inline ProgResult speckler(const std::vector<std::string>& args, const std::string& cwd = "") {
  return runprog(specklerpath(), args, "", cwd);
}

// A 24-bit BMP of width x height pixels with gentle gradients and noise.
inline std::string bmppicture(uint32_t width, uint32_t height) {
  // Each BMP row is padded to a multiple of 4 bytes. For example, width 5 needs 15 bytes and gets
  // a stride of 16.
  const uint32_t stride = (width * 3 + 3) / 4 * 4;
  // 54 bytes cover the 14-byte file header and the 40-byte info header, followed by the pixel
  // rows.
  std::string b(54 + static_cast<size_t>(stride) * height, '\0');
  const auto le = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  // The header fields are the file size, the pixel offset, the info-header size, width and height,
  // one plane and 24 bits per pixel. Compression and the remaining fields stay zero.
  le(2, static_cast<uint32_t>(b.size()), 4);
  le(10, 54, 4);
  le(14, 40, 4);
  le(18, width, 4);
  le(22, height, 4);
  le(26, 1, 2);
  le(28, 24, 2);
  const std::string noise = pseudobytes(static_cast<size_t>(width) * height, 5);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = 54 + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
      // The low three bits of a per-pixel noise byte add 0 to 7 to each channel.
      const int n = static_cast<unsigned char>(noise[static_cast<size_t>(y) * width + x]) & 7;
      // Pixels are stored blue, green, red. Blue ramps across x, green across y and red along the
      // diagonal from 70.
      b[at] = static_cast<char>((x * 200 / width + n) & 255);
      b[at + 1] = static_cast<char>((y * 200 / height + n) & 255);
      b[at + 2] = static_cast<char>(((x + y) * 100 / (width + height) + 70 + n) & 255);
    }
  }
  return b;
}

}  // namespace spk
