// Symbol enrichment: the derived fields the indexer adds to every top-level
// symbol before storing it — a coarse domain guessed from keywords ("auth",
// "payment", "iot", "builder", "ai", "infra" or "general"), a flag for
// security-related code, and a one-line intent.
//
// Thread-safety: pure functions over read-only tables; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parsers/manifest.h"

namespace zv::parsers {

// A copy of the symbol with Domain, SecurityRelated and Intent set; every
// other field, Methods included, is copied unchanged (members are not
// enriched).
zv::Symbol enrichSymbol(const zv::Symbol& sym);
// The same, made from the symbol itself (its texts are moved, not copied).
zv::Symbol enrichSymbol(zv::Symbol&& sym);

// The one-line intent the enricher gives a symbol: its doc up to the first
// "." (blanks trimmed) when it has a doc, else "kind name".
std::string symbolIntent(std::string_view kind, std::string_view name, std::string_view doc);

// The domain whose keywords occur most often (each keyword once) in the
// lower-cased "name doc calls..." text; ties go to the domain listed first;
// "general" when no keyword occurs.
std::string guessDomain(std::string_view name, std::string_view doc,
                        const std::vector<std::string>& calls);

// True when the lower-cased "name doc" text contains one of auth, password,
// token, secret, verify, hash, encrypt, permission, admin.
bool isSecuritySensitive(std::string_view name, std::string_view doc);

}  // namespace zv::parsers
