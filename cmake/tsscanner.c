// Whether a grammar brings an external scanner: hand-written lexing code that
// the runtime's progress check cannot interrupt while it runs. Compiled with
// the runtime's own sources, where the language's layout is known.
#include <stdbool.h>

#include "language.h"

bool zv_ts_language_has_external_scanner(const TSLanguage *self) {
  return self != NULL && self->external_scanner.scan != NULL;
}
