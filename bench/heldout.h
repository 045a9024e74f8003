// What the detectability measurements (stealth.cc, jpeg_stealth.cc) share:
// their command line, the photo set's manifest, the work over its pictures
// on several threads, and the held-out statistics.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/files.h"

inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// A reproducible seed for a picture's simulated hiding (FNV-1a of its name).
inline uint64_t seedof(const std::string& name, int method, int payload) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h ^ (static_cast<uint64_t>(method) << 40) ^ (static_cast<uint64_t>(payload) << 48);
}

// Mann-Whitney AUC of stego scores against cover scores (ties count half).
inline double auc(const std::vector<double>& covers, const std::vector<double>& stegos) {
  if (covers.empty() || stegos.empty()) return NAN;
  double wins = 0;
  for (double s : stegos) {
    for (double c : covers) wins += s > c ? 1 : s == c ? 0.5 : 0;
  }
  return wins / (static_cast<double>(covers.size()) * static_cast<double>(stegos.size()));
}

inline constexpr double ALLOWED = 1.0 / 30;  // held-out detections allowed

struct HeldoutOptions {
  std::string set;
  std::vector<std::string> payloadtext;  // as given, for names and reports
  std::vector<double> payloads;
  std::vector<std::pair<std::string, std::string>> stegos;  // NAME=DIR
  int jobs = 2;
  std::string scores;
};

// Reads the command line into o, whose payloadtext holds the defaults:
// 0 to go on, or the exit status after the message.
inline int parseheldout(int argc, char** argv, const char* tool, HeldoutOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--set" && more) {
      o->set = argv[++i];
    } else if (a == "--payloads" && more) {
      o->payloadtext = split(argv[++i], ',');
    } else if (a == "--stego" && more) {
      const std::string v = argv[++i];
      const size_t eq = v.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--stego NAME=DIR\n");
        return 2;
      }
      o->stegos.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--jobs" && more) {
      o->jobs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--scores" && more) {
      o->scores = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --set DIR [--payloads P,P,...] [--stego NAME=DIR]... [--jobs N] [--scores FILE]\n",
                   tool);
      return 2;
    }
  }
  if (o->set.empty()) {
    std::fprintf(stderr, "%s: --set DIR is needed\n", tool);
    return 2;
  }
  for (const std::string& t : o->payloadtext) o->payloads.push_back(std::atof(t.c_str()));
  return 0;
}

// The rows of the photo set's manifest after its heading, as fields.
inline std::vector<std::vector<std::string>> readmanifest(const std::string& set) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream m(set + "/manifest.tsv");
  std::string line;
  std::getline(m, line);
  while (std::getline(m, line)) rows.push_back(split(line, '\t'));
  return rows;
}

// Calls work(i) for every picture i below n on jobs threads, counting them
// on a terminal; false when a call returned false (no picture is started
// after that).
template <typename Work>
bool forpictures(size_t n, int jobs, Work&& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<size_t> done{0};
  const bool progress = isatty(2) != 0;
  const auto run = [&]() {
    for (size_t i; !failed && (i = next++) < n;) {
      if (!work(i)) {
        failed = true;
        return;
      }
      if (progress) std::fprintf(stderr, "\r%zu of %zu pictures", ++done, n);
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) threads.emplace_back(run);
  for (std::thread& t : threads) t.join();
  if (progress) std::fprintf(stderr, "\n");
  return !failed;
}

// A budget as the reports write it: "<" the smallest payload when even that
// was seen, ">=" the largest when none was.
inline std::string budgettext(double ok, const HeldoutOptions& o) {
  char t[32];
  if (ok == 0) {
    std::snprintf(t, sizeof t, "<%s", o.payloadtext.front().c_str());
  } else if (ok == o.payloads.back()) {
    std::snprintf(t, sizeof t, ">=%g", ok);
  } else {
    std::snprintf(t, sizeof t, "%g", ok);
  }
  return t;
}

// Of n detectors' budgets and mean AUCs: the strongest (the highest mean
// AUC) and the one with the least budget.
inline void strongestleast(const double* ok, const double* meanauc, int n, int* strongest, int* least) {
  *strongest = 0;
  *least = 0;
  for (int d = 1; d < n; ++d) {
    if (meanauc[d] > meanauc[*strongest]) *strongest = d;
    if (ok[d] < ok[*least]) *least = d;
  }
}
