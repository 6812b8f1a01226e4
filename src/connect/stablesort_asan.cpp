// The alert order's sort under AddressSanitizer: project names that differ
// only in case make the order's comparison no strict weak ordering (the kind
// of input with which std::sort may read outside the list). The sort must stay
// inside the list and give the same output for the same input. Exit 0 on
// success; the sanitizer ends the run on any bad access.
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "connect/stablesort.h"

namespace {

struct Row {
  int sev;
  std::string name, title;
  int id;
};

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The alert order: severity, then title when the names are byte-equal, else
// the names in lower case.
bool less(const Row& a, const Row& b) {
  if (a.sev != b.sev) return a.sev < b.sev;
  if (a.name == b.name) return a.title < b.title;
  return lower(a.name) < lower(b.name);
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  const char* names[] = {"beta", "Beta", "BETA", "bEta", "", "alpha", "Alpha"};
  const char* titles[] = {"a", "b", "B", "A"};
  for (int round = 0; round < 3000; ++round) {
    std::vector<Row> v;
    const size_t n = 1 + rng() % 400;
    for (size_t i = 0; i < n; ++i)
      v.push_back(
          {static_cast<int>(rng() % 3), names[rng() % 7], titles[rng() % 4], static_cast<int>(i)});
    std::vector<Row> a = v, b = v;
    zv::connect::stableMergeSort(a, less);
    zv::connect::stableMergeSort(b, less);
    for (size_t i = 0; i < n; ++i) {
      if (a[i].id != b[i].id) {
        std::printf("round %d: the same input gave two orders\n", round);
        return 1;
      }
      if (i > 0 && a[i - 1].sev > a[i].sev) {
        std::printf("round %d: severities out of order\n", round);
        return 1;
      }
    }
  }
  std::printf("3000 randomized rounds: in range, one order per input\n");
  return 0;
}
