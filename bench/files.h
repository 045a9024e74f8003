// Reading a whole file, as the measurement tools do with their inputs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The file whole into *out: false when it cannot be opened or read.
inline bool readfile(const std::string& path, std::vector<uint8_t>* out) {
  out->clear();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->insert(out->end(), buf, buf + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// The file whole; empty when it cannot be read.
inline std::vector<uint8_t> readfile(const std::string& path) {
  std::vector<uint8_t> d;
  readfile(path, &d);
  return d;
}
