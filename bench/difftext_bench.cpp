// The note history's character diff on large pairs, as a timed command:
//   bench_difftext_bench [MiB ...]   (default 1 8)
// For each size, four pairs of that many bytes per side:
//   random       two independent random texts (the bisection runs out of time)
//   edited       a random text and a copy with one edit in a thousand
//   repetitive   "ab" repeated, both ends changed (the half-match seed search
//                meets an occurrence at every second position)
//   rep-edited   a repeated sentence and a copy with one edit in a thousand
// Prints the wall time of diffText (1 s budget plus the linear steps), the
// number of edit segments and the size of the HTML.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "memory/difftext.h"

using namespace zv;
using namespace zv::memory;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string randomText(std::mt19937& rng, size_t n) {
  static const char alpha[] = "abcdefghijklmnopqrstuvwxyz     \n";
  std::string s(n, ' ');
  for (auto& c : s)
    c = alpha[rng() % (sizeof alpha - 1)];
  return s;
}

std::string edited(std::mt19937& rng, std::string s) {
  for (size_t i = 0; i < s.size() / 1000; ++i)
    s[rng() % s.size()] = static_cast<char>('A' + rng() % 26);
  return s;
}

void run(const char* name, const std::string& a, const std::string& b) {
  auto t = SteadyClock::now();
  std::string html = diffText(a, b);
  double secs = std::chrono::duration<double>(SteadyClock::now() - t).count();
  size_t edits = 0;
  for (size_t p = html.find("<span"); p != std::string::npos; p = html.find("<span", p + 1))
    ++edits;
  std::printf("%-11s %5.1f MiB  %7.3f s  %8zu edit segments  %10zu bytes of HTML\n", name,
              static_cast<double>(a.size()) / (1 << 20), secs, edits, html.size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {1, 8};
  std::mt19937 rng(42);
  for (size_t mib : sizes) {
    const size_t n = mib << 20;
    std::string r1 = randomText(rng, n), r2 = randomText(rng, n);
    run("random", r1, r2);
    run("edited", r1, edited(rng, r1));
    std::string rep;
    rep.reserve(n);
    while (rep.size() + 2 <= n - 2)
      rep += "ab";
    run("repetitive", "x" + rep + "y", "z" + rep + "w");
    std::string sentence = "the quick brown fox jumps over the lazy dog\n", text;
    text.reserve(n);
    while (text.size() + sentence.size() <= n)
      text += sentence;
    run("rep-edited", text, edited(rng, text));
  }
  return 0;
}
