// What every benchmark reports beside its ratio: the median of its
// interleaved rounds, and the machine's load average at the time, so that a
// figure taken on a busy machine can be read as such.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zml::bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "1.23 4.56 7.89" (1, 5 and 15 minutes), or "?" when unknown.
inline std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

}  // namespace zml::bench
