// A stable bottom-up merge sort that is defined for any comparator.
//
// std::sort and std::stable_sort need a strict weak ordering; handed a
// comparison that is not one they may give any order, and std::sort may read
// outside the range. This sort only ever indexes inside [0, n), takes the
// right element only when it is strictly less than the left one (equals keep
// their input order), and gives the same output for the same input whatever
// the comparator answers. Where the comparator is a strict weak ordering the
// result is std::stable_sort's.
//
// Thread-safety: a plain function over the caller's vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace zv::connect {

template <class T, class Less>
void stableMergeSort(std::vector<T>& v, const Less& less) {
  const size_t n = v.size();
  if (n < 2) return;
  std::vector<T> tmp(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo + width < n; lo += 2 * width) {
      const size_t mid = lo + width, hi = std::min(n, lo + 2 * width);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (less(v[j], v[i]))
          tmp[k++] = std::move(v[j++]);
        else
          tmp[k++] = std::move(v[i++]);
      }
      while (i < mid)
        tmp[k++] = std::move(v[i++]);
      while (j < hi)
        tmp[k++] = std::move(v[j++]);
      for (size_t x = lo; x < hi; ++x)
        v[x] = std::move(tmp[x]);
    }
  }
}

}  // namespace zv::connect
