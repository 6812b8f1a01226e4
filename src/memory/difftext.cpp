/*
 * Turns two UTF-8 texts into code points, finds the runs that are equal, deleted or inserted, and
 * renders them as HTML. diffMainIn sets aside the common ends and hands the differing middle to
 * compute, which either answers at once or splits the pair and calls diffMainIn again on each
 * half; cleanupMerge then tidies each joined list on the way back up. One Budget goes by reference
 * through the whole recursion, so all halves share a single deadline. The search works on views
 * into the caller's strings and copies text only when a segment is pushed, so those strings must
 * outlive the call.
 */
#include "memory/difftext.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/text.h"

namespace zv::memory {
namespace {

using View = std::u32string_view;
using Segs = std::vector<DiffSegment>;

// Bounds of one call: the clock and the time past which open pairs give up.
struct Budget {
  const Clock& clock;
  Clock::Time deadline;
  // Strictly later: a reading equal to the deadline is still in time, so a deadline of
  // Clock::Time::max() never expires.
  bool over() const { return clock.now() > deadline; }
};

size_t commonPrefix(View a, View b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i])
    ++i;
  return i;
}

size_t commonSuffix(View a, View b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i])
    ++i;
  return i;
}

// Knuth-Morris-Pratt over code points: linear in both lengths, whatever the
// text repeats (a naive search is quadratic on repetitive text).
class Finder {
 public:
  // fail_[i] is the length of the longest proper prefix of the needle that also ends at i: "abab"
  // gives 0, 0, 1, 2. Only a view of the needle is kept, so its text must outlive the Finder.
  explicit Finder(View needle) : needle_(needle), fail_(needle.size(), 0) {
    size_t k = 0;
    for (size_t i = 1; i < needle_.size(); ++i) {
      while (k > 0 && needle_[i] != needle_[k])
        k = fail_[k - 1];
      if (needle_[i] == needle_[k]) ++k;
      fail_[i] = static_cast<uint32_t>(k);
    }
  }
  // Calls fn(position) for every occurrence in hay, overlapping ones included,
  // in increasing order, until fn answers false.
  template <typename Fn>
  void each(View hay, Fn&& fn) const {
    // An empty needle has no occurrences here; going on would read needle_[0] out of range.
    if (needle_.empty() || needle_.size() > hay.size()) return;
    size_t k = 0;
    for (size_t i = 0; i < hay.size(); ++i) {
      // k is below the needle's length here, because a full match falls back through fail_ before
      // the next character is read.
      while (k > 0 && hay[i] != needle_[k])
        k = fail_[k - 1];
      if (hay[i] == needle_[k]) ++k;
      if (k == needle_.size()) {
        if (!fn(i + 1 - k)) return;
        // Keeps the part of the match that can start the next one, so "aa" in "aaa" is reported at
        // 0 and at 1.
        k = fail_[k - 1];
      }
    }
  }
  std::optional<size_t> first(View hay) const {
    std::optional<size_t> at;
    each(hay, [&](size_t p) {
      at = p;
      return false;
    });
    return at;
  }

 private:
  View needle_;
  std::vector<uint32_t> fail_;  // texts stay far below 4G code points
};

void push(Segs& out, DiffOp op, View text) {
  out.push_back(DiffSegment{op, std::u32string(text)});
}

Segs deleteInsert(View a, View b) {
  Segs out;
  push(out, DiffOp::Delete, a);
  push(out, DiffOp::Insert, b);
  return out;
}

void append(Segs& out, Segs&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Merges runs of edits into at most one deletion and one insertion, moves their
// common affixes into the equalities around them, joins adjacent equalities,
// then slides single edits between equalities over a neighbour when that
// removes it, and starts again while anything slid.
void cleanupMerge(Segs& diffs) {
  for (;;) {
    // First pass, streamed into a new list.
    Segs out;
    out.reserve(diffs.size() + 1);
    std::u32string textDelete, textInsert;
    int countDelete = 0, countInsert = 0;
    // Edits are written out only when an equality follows them, so without this one a trailing run
    // would be lost. It is dropped after the pass if it is still empty.
    diffs.push_back(DiffSegment{DiffOp::Equal, {}});  // closes the last run
    for (auto& seg : diffs) {
      if (seg.op == DiffOp::Insert) {
        ++countInsert;
        textInsert += seg.text;
        continue;
      }
      if (seg.op == DiffOp::Delete) {
        ++countDelete;
        textDelete += seg.text;
        continue;
      }
      // The counts are of segments, not characters: more than one means there is something to
      // merge or a pair to compare.
      if (countDelete + countInsert > 1) {
        if (countDelete != 0 && countInsert != 0) {
          // Deleting "ab" and inserting "ac" moves "a" into the equality before, leaving "b"
          // deleted and "c" inserted.
          size_t n = commonPrefix(textInsert, textDelete);
          if (n != 0) {
            if (!out.empty() && out.back().op == DiffOp::Equal) {
              out.back().text.append(textInsert, 0, n);
            } else {
              out.push_back(DiffSegment{DiffOp::Equal, textInsert.substr(0, n)});
            }
            textInsert.erase(0, n);
            textDelete.erase(0, n);
          }
          // Measured after the common prefix is cut, so the two cannot claim the same characters.
          // The suffix goes to the front of seg, the equality that ends this run.
          n = commonSuffix(textInsert, textDelete);
          if (n != 0) {
            seg.text.insert(0, textInsert, textInsert.size() - n, n);
            textInsert.resize(textInsert.size() - n);
            textDelete.resize(textDelete.size() - n);
          }
        }
        if (!textDelete.empty()) out.push_back(DiffSegment{DiffOp::Delete, std::move(textDelete)});
        if (!textInsert.empty()) out.push_back(DiffSegment{DiffOp::Insert, std::move(textInsert)});
        out.push_back(std::move(seg));
      } else if (countDelete + countInsert == 1) {
        if (countDelete) out.push_back(DiffSegment{DiffOp::Delete, std::move(textDelete)});
        if (countInsert) out.push_back(DiffSegment{DiffOp::Insert, std::move(textInsert)});
        out.push_back(std::move(seg));
      } else if (!out.empty() && out.back().op == DiffOp::Equal) {
        out.back().text += seg.text;
      } else {
        out.push_back(std::move(seg));
      }
      // The strings may have been moved from, which leaves their content unspecified; clearing
      // makes them fit for the next run.
      countDelete = countInsert = 0;
      textDelete.clear();
      textInsert.clear();
    }
    if (!out.empty() && out.back().text.empty()) out.pop_back();

    // Second pass: a single edit between two equalities that ends with the
    // left one (or starts with the right one) slides over it.
    bool changes = false;
    // diffs becomes the output list, so its last element is the left neighbour as earlier slides
    // have left it.
    diffs.clear();
    if (out.size() < 3) {
      diffs = std::move(out);
      return;
    }
    diffs.push_back(std::move(out[0]));
    size_t i = 1;
    while (i + 1 < out.size()) {
      DiffSegment& left = diffs.back();
      DiffSegment& mid = out[i];
      DiffSegment& right = out[i + 1];
      if (left.op == DiffOp::Equal && right.op == DiffOp::Equal) {
        View m = mid.text, l = left.text, r = right.text;
        if (m.size() >= l.size() && m.substr(m.size() - l.size()) == l) {
          // With "a", inserted "ba", "c" the result is inserted "ab", then "ac": the same text
          // with one equality fewer. The shifted text is built before mid.text is replaced because
          // m is a view into it, and left is not used after pop_back, which ends its life.
          std::u32string shifted = left.text + std::u32string(m.substr(0, m.size() - l.size()));
          right.text.insert(0, left.text);
          mid.text = std::move(shifted);
          diffs.pop_back();
          diffs.push_back(std::move(mid));
          diffs.push_back(std::move(right));
          i += 2;
          changes = true;
          continue;
        }
        if (m.size() >= r.size() && m.substr(0, r.size()) == r) {
          // The mirror case: "c", inserted "ab", "a" becomes "ca", inserted "ba". The right
          // equality is now part of the left one, so it is skipped rather than copied.
          left.text += right.text;
          mid.text = std::u32string(m.substr(r.size())) + right.text;
          diffs.push_back(std::move(mid));
          i += 2;
          changes = true;
          continue;
        }
      }
      diffs.push_back(std::move(mid));
      ++i;
    }
    // The last segment has no right neighbour and is carried over as it is.
    for (; i < out.size(); ++i)
      diffs.push_back(std::move(out[i]));
    // A slide can bring edits side by side, so the merging pass has to run again after one.
    if (!changes) return;
  }
}

Segs diffMainIn(View a, View b, const Budget& budget);

// The furthest-reaching x per diagonal k of one search direction; diagonals
// never reached read as -1. Grows with the edit distance searched, so memory
// follows the time spent, not the text lengths.
class Diagonals {
 public:
  int64_t get(int64_t k) const {
    int64_t i = k + radius_;
    if (i < 0 || i >= static_cast<int64_t>(v_.size())) return -1;
    return v_[static_cast<size_t>(i)];
  }
  // Diagonals -radius_ to radius_ lie at indices 0 to 2 * radius_. The first set(1, 0) grows the
  // radius from 0 to 2, giving five entries with diagonal 1 at index 3. Doubling keeps the total
  // copying linear.
  void set(int64_t k, int64_t x) {
    int64_t need = k < 0 ? -k : k;
    if (need >= radius_) grow(std::max<int64_t>(need + 1, radius_ * 2));
    v_[static_cast<size_t>(k + radius_)] = x;
  }

 private:
  void grow(int64_t radius) {
    std::vector<int64_t> v(static_cast<size_t>(2 * radius + 1), -1);
    // The shift keeps diagonal 0 in the centre of the larger array.
    std::copy(v_.begin(), v_.end(), v.begin() + (radius - radius_));
    v_ = std::move(v);
    radius_ = radius;
  }
  int64_t radius_ = 0;
  std::vector<int64_t> v_;
};

// The first x code points of a are paired with the first y of b, and the rests with each other.
// Edits that meet at the join are merged by the cleanupMerge of the calling diffMainIn.
Segs bisectSplit(View a, View b, size_t x, size_t y, const Budget& budget) {
  Segs out = diffMainIn(a.substr(0, x), b.substr(0, y), budget);
  append(out, diffMainIn(a.substr(x), b.substr(y), budget));
  return out;
}

// Myers' middle snake, searched from both ends at once; the texts are split
// there and both halves diffed. Past the deadline: one deletion and one insertion.
Segs bisect(View a, View b, const Budget& budget) {
  const int64_t n1 = static_cast<int64_t>(a.size());
  const int64_t n2 = static_cast<int64_t>(b.size());
  // Each direction has to cover only half of the largest possible distance, n1 + n2, rounded up.
  const int64_t maxD = (n1 + n2 + 1) / 2;
  Diagonals v1, v2;
  // A seed for step 0, where diagonal 0 reads its x from diagonal 1 and so starts at x = 0, y = 0.
  v1.set(1, 0);
  v2.set(1, 0);
  const int64_t delta = n1 - n2;
  // The edit distance has the same parity as delta. When it is odd the forward search is the one
  // that detects the meeting, otherwise the backward search.
  const bool front = delta % 2 != 0;
  int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  for (int64_t d = 0; d < maxD; ++d) {
    // Read once per step, so a step that has begun is finished even if the deadline passes
    // meanwhile.
    if (budget.over()) break;
    // Diagonal k holds the points with x - y = k. After d edits only diagonals of d's parity can
    // be reached, hence the step of 2; k1start and k1end leave out diagonals that have run past an
    // edge.
    for (int64_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      int64_t x1;
      // Coming from k1 + 1 is an insertion (x stays, y grows), from k1 - 1 a deletion (x grows).
      // The neighbour that got further wins, and at the outer diagonals only one neighbour is
      // usable.
      if (k1 == -d || (k1 != d && v1.get(k1 - 1) < v1.get(k1 + 1))) {
        x1 = v1.get(k1 + 1);
      } else {
        x1 = v1.get(k1 - 1) + 1;
      }
      int64_t y1 = x1 - k1;
      while (x1 < n1 && y1 < n2 && a[static_cast<size_t>(x1)] == b[static_cast<size_t>(y1)]) {
        ++x1;
        ++y1;
      }
      v1.set(k1, x1);
      if (x1 > n1) {
        k1end += 2;
      } else if (y1 > n2) {
        k1start += 2;
      } else if (front) {
        // The same diagonal as the backward search numbers it. That search counts x from the end
        // of a, so with n1 = 5 and r = 2 the paths meet once x1 is 3 or more.
        int64_t k2 = delta - k1;
        if (k2 >= -maxD && k2 < maxD) {
          int64_t r = v2.get(k2);
          if (r != -1 && x1 >= n1 - r) {
            return bisectSplit(a, b, static_cast<size_t>(x1), static_cast<size_t>(y1), budget);
          }
        }
      }
    }
    // The same search from the far corner: x2 and y2 count the code points consumed from the ends
    // of a and b.
    for (int64_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      int64_t x2;
      if (k2 == -d || (k2 != d && v2.get(k2 - 1) < v2.get(k2 + 1))) {
        x2 = v2.get(k2 + 1);
      } else {
        x2 = v2.get(k2 - 1) + 1;
      }
      int64_t y2 = x2 - k2;
      while (x2 < n1 && y2 < n2 &&
             a[static_cast<size_t>(n1 - x2 - 1)] == b[static_cast<size_t>(n2 - y2 - 1)]) {
        ++x2;
        ++y2;
      }
      v2.set(k2, x2);
      if (x2 > n1) {
        k2end += 2;
      } else if (y2 > n2) {
        k2start += 2;
      } else if (!front) {
        int64_t k1 = delta - k2;
        if (k1 >= -maxD && k1 < maxD) {
          int64_t x1 = v1.get(k1);
          if (x1 != -1) {
            int64_t y1 = x1 - k1;
            // The split point is the forward search's own x1 and y1, since bisectSplit expects
            // offsets from the start.
            if (x1 >= n1 - x2) {
              return bisectSplit(a, b, static_cast<size_t>(x1), static_cast<size_t>(y1), budget);
            }
          }
        }
      }
    }
  }
  // Reached past the deadline, or when the searches never met, as for "ab" and "cd", which share
  // nothing.
  return deleteInsert(a, b);
}

// A common substring of at least half the longer text: the texts before and
// after it on both sides, and the substring.
struct HalfMatch {
  View longA, longB, shortA, shortB, common;
};
// OutOfTime is kept apart from None so that compute gives up at once instead of starting a
// bisection.
enum class HalfMatchState { None, Found, OutOfTime };

// Seeds the search with the quarter of the longer text starting at i and
// keeps the longest common stretch around any occurrence in the shorter text.
HalfMatchState halfMatchAt(View longText, View shortText, size_t i, const Budget& budget,
                           HalfMatch& best) {
  View seed = longText.substr(i, longText.size() / 4);
  size_t bestLen = 0;
  bool outOfTime = false;
  Finder(seed).each(shortText, [&](size_t j) {
    if (budget.over()) {
      outOfTime = true;
      return false;
    }
    // For "1234567890" and "a345678z" with i = 3 the seed is "45", found at j = 2. It extends by 5
    // forwards ("45678") and 1 backwards ("3"), giving "345678", with "12" and "90" around it in
    // the longer text and "a" and "z" in the shorter.
    size_t pre = commonPrefix(longText.substr(i), shortText.substr(j));
    size_t suf = commonSuffix(longText.substr(0, i), shortText.substr(0, j));
    if (bestLen < suf + pre) {
      bestLen = suf + pre;
      best.common = shortText.substr(j - suf, suf + pre);
      best.longA = longText.substr(0, i - suf);
      best.longB = longText.substr(i + pre);
      best.shortA = shortText.substr(0, j - suf);
      best.shortB = shortText.substr(j + pre);
    }
    return true;
  });
  // A stretch found before time ran out is discarded too.
  if (outOfTime) return HalfMatchState::OutOfTime;
  return bestLen * 2 >= longText.size() ? HalfMatchState::Found : HalfMatchState::None;
}

// The texts of both sides before (a1, b1) and after (a2, b2) their common middle.
struct HalfSplit {
  View a1, a2, b1, b2, common;
};

HalfMatchState halfMatch(View a, View b, const Budget& budget, HalfSplit& split) {
  const bool aLonger = a.size() > b.size();
  View longText = aLonger ? a : b;
  View shortText = aLonger ? b : a;
  // Below four code points the quarter-length seed would be empty, and a shorter text under half
  // the longer one's length cannot hold a common substring of the size required.
  if (longText.size() < 4 || shortText.size() * 2 < longText.size()) return HalfMatchState::None;
  HalfMatch hm1, hm2;
  // A substring covering half of the longer text must contain its second or its third quarter
  // whole, so these two seeds are enough. For length 10 they start at 3 and 5.
  auto s1 = halfMatchAt(longText, shortText, (longText.size() + 3) / 4, budget, hm1);
  if (s1 == HalfMatchState::OutOfTime) return s1;
  auto s2 = halfMatchAt(longText, shortText, (longText.size() + 1) / 2, budget, hm2);
  if (s2 == HalfMatchState::OutOfTime) return s2;
  if (s1 != HalfMatchState::Found && s2 != HalfMatchState::Found) return HalfMatchState::None;
  const HalfMatch* pick;
  if (s2 != HalfMatchState::Found) {
    pick = &hm1;
  } else if (s1 != HalfMatchState::Found) {
    pick = &hm2;
  } else {
    pick = hm1.common.size() > hm2.common.size() ? &hm1 : &hm2;
  }
  // Back from longer and shorter to the caller's a and b, so that deletions and insertions are not
  // swapped.
  if (aLonger) {
    split = HalfSplit{pick->longA, pick->longB, pick->shortA, pick->shortB, pick->common};
  } else {
    split = HalfSplit{pick->shortA, pick->shortB, pick->longA, pick->longB, pick->common};
  }
  return HalfMatchState::Found;
}

// Both texts non-empty, with no common prefix or suffix.
Segs compute(View a, View b, const Budget& budget) {
  // One side is used up when the texts differ by a single added stretch: "abc" and "ab" leave "c"
  // and nothing. Both cannot be empty, as diffMainIn has already answered equal texts.
  if (a.empty()) {
    Segs out;
    push(out, DiffOp::Insert, b);
    return out;
  }
  if (b.empty()) {
    Segs out;
    push(out, DiffOp::Delete, a);
    return out;
  }
  const bool aLonger = a.size() > b.size();
  View longText = aLonger ? a : b;
  View shortText = aLonger ? b : a;
  // Extra text in a was deleted, extra text in b inserted. Both outer pieces are non-empty,
  // because diffMainIn has removed any common prefix and suffix.
  if (auto at = Finder(shortText).first(longText)) {
    DiffOp op = aLonger ? DiffOp::Delete : DiffOp::Insert;
    Segs out;
    push(out, op, longText.substr(0, *at));
    push(out, DiffOp::Equal, shortText);
    push(out, op, longText.substr(*at + shortText.size()));
    return out;
  }
  // The search above did not find this one character in the longer text, so the two have nothing
  // in common.
  if (shortText.size() == 1) return deleteInsert(a, b);
  HalfSplit hs;
  switch (halfMatch(a, b, budget, hs)) {
    case HalfMatchState::OutOfTime:
      return deleteInsert(a, b);
    case HalfMatchState::Found: {
      Segs out = diffMainIn(hs.a1, hs.b1, budget);
      push(out, DiffOp::Equal, hs.common);
      append(out, diffMainIn(hs.a2, hs.b2, budget));
      return out;
    }
    case HalfMatchState::None:
      break;
  }
  return bisect(a, b, budget);
}

Segs diffMainIn(View a, View b, const Budget& budget) {
  if (a == b) {
    Segs out;
    if (!a.empty()) push(out, DiffOp::Equal, a);
    return out;
  }
  size_t pre = commonPrefix(a, b);
  View prefix = a.substr(0, pre);
  a.remove_prefix(pre);
  b.remove_prefix(pre);
  // Must follow the removal of the prefix: "aa" and "aaa" share two characters at either end, and
  // counting both would use the same ones twice.
  size_t suf = commonSuffix(a, b);
  View suffix = a.substr(a.size() - suf);
  a.remove_suffix(suf);
  b.remove_suffix(suf);

  Segs mid = compute(a, b, budget);
  Segs out;
  out.reserve(mid.size() + 2);
  if (!prefix.empty()) push(out, DiffOp::Equal, prefix);
  append(out, std::move(mid));
  if (!suffix.empty()) push(out, DiffOp::Equal, suffix);
  // Runs at each level of the recursion, so the lists joined by a parent are already tidy inside
  // and mostly need work at the seams.
  cleanupMerge(out);
  return out;
}

void appendEscaped(std::string& out, std::u32string_view text) {
  for (char32_t c : text) {
    switch (c) {
      case U'&':
        out += "&amp;";
        break;
      case U'\'':
        out += "&#39;";
        break;
      case U'<':
        out += "&lt;";
        break;
      case U'>':
        out += "&gt;";
        break;
      case U'"':
        out += "&#34;";
        break;
      default:
        appendRune(out, c);
    }
  }
}

}  // namespace

std::u32string decodeCodePoints(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound, as each code point takes at least one byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = decodeRune(s, i);
    out.push_back(r.rune);
    // Moves on by at least one byte, so the loop ends even if a decoded size is 0.
    i += r.size ? r.size : 1;
  }
  return out;
}

std::string encodeCodePoints(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s)
    appendRune(out, c);
  return out;
}

std::vector<DiffSegment> diffMain(std::u32string_view a, std::u32string_view b, const Clock& clock,
                                  Clock::Time deadline) {
  // The temporary Budget lives until diffMainIn returns, which is long enough for the references
  // held further down.
  return diffMainIn(a, b, Budget{clock, deadline});
}

std::string renderDiffHTML(const std::vector<DiffSegment>& segs) {
  std::string out;
  for (const auto& s : segs) {
    // Skipped so that no empty span is written.
    if (s.text.empty()) continue;
    switch (s.op) {
      case DiffOp::Equal:
        appendEscaped(out, s.text);
        break;
      case DiffOp::Delete:
        out += "<span class=\"hist-removed\">";
        appendEscaped(out, s.text);
        out += "</span>";
        break;
      case DiffOp::Insert:
        out += "<span class=\"hist-added\">";
        appendEscaped(out, s.text);
        out += "</span>";
        break;
    }
  }
  return out;
}

std::string diffTextUntil(std::string_view oldText, std::string_view newText, const Clock& clock,
                          Clock::Time deadline) {
  std::u32string a = decodeCodePoints(oldText);
  std::u32string b = decodeCodePoints(newText);
  // The segments own copies of their text, but a and b must stay alive while diffMain works on
  // views of them.
  return renderDiffHTML(diffMain(a, b, clock, deadline));
}

std::string diffText(std::string_view oldText, std::string_view newText) {
  const Clock& clock = systemClock();
  // The deadline is fixed before the texts are decoded, so decoding uses up part of the budget;
  // rendering is not cut short by it.
  return diffTextUntil(oldText, newText, clock, clock.now() + kDiffTextBudget);
}

}  // namespace zv::memory
