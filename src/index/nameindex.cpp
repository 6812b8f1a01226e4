#include "index/nameindex.h"

#include <string>
#include <string_view>

#include "base/text.h"

namespace zv::index {
namespace {

std::string_view sv(IStr s) {
  return s.view();
}

}  // namespace

NameIndex buildNameIndex(const std::vector<const SymEntry*>& es) {
  NameIndex out;
  NameIndex* idx = &out;
  // The distinct names by their kept hashes (open addressing; the texts are
  // compared where the hashes agree): the number of each and one entry
  // holding it.
  struct Slot {
    uint32_t hash;
    uint32_t id;  // name number + 1; 0: empty
    uint32_t at;  // an entry with that name
  };
  size_t cap = 16;
  while (cap < es.size() * 2)
    cap <<= 1;
  std::vector<Slot> slots(cap, Slot{0, 0, 0});
  const size_t mask = cap - 1;
  idx->nameOf.resize(es.size());
  uint32_t names = 0;
  for (size_t p = 0; p < es.size(); ++p) {
    const uint32_t h = es[p]->nameHash;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      Slot& sl = slots[at];
      if (sl.id == 0) {
        sl = Slot{h, ++names, static_cast<uint32_t>(p)};
        idx->nameOf[p] = names - 1;
        break;
      }
      if (sl.hash == h && es[sl.at]->name == es[p]->name) {
        idx->nameOf[p] = sl.id - 1;
        break;
      }
    }
  }
  idx->names = names;
  idx->callsAt.resize(es.size() + 1);
  std::string buf;
  for (size_t p = 0; p < es.size(); ++p) {
    idx->callsAt[p] = static_cast<uint32_t>(idx->calls.size());
    std::span<const uint32_t> hashes = es[p]->callHashes();
    for (size_t k = 0; k < hashes.size(); ++k) {
      const uint32_t h = hashes[k];
      bool haveText = false;
      std::string_view text;
      for (size_t at = h & mask; slots[at].id != 0; at = (at + 1) & mask) {
        const Slot& sl = slots[at];
        if (sl.hash != h) continue;
        if (!haveText) text = toLowerInto(sv(es[p]->sym->Calls[k]), buf), haveText = true;
        if (text == es[sl.at]->name) {
          idx->calls.push_back(sl.id - 1);
          break;
        }
      }
    }
  }
  idx->callsAt[es.size()] = static_cast<uint32_t>(idx->calls.size());
  idx->calls.shrink_to_fit();
  return out;
}

}  // namespace zv::index
