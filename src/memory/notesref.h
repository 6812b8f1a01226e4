// The notes reference: the one plain text that teaches an agent (or a person
// with a shell) how notes work — the formats and their content models, the
// kinds, every operation, which operations are safe when several agents share
// a note, and the same operations over REST, the command line and MCP.
//
// notes_get and notes_set answer it for op=help, and the REST notes route
// serves the same text for ?op=help. It holds no project data. The product
// words come from the brand values.
//
// Layout for fixed-width reading: section titles in capitals at the left
// margin, entries indented by two blanks with a name column of nine
// characters, continuation lines indented by eleven blanks.
//
// Thread-safety: a pure function.
#pragma once

#include <string>

namespace zv::memory {

std::string notesReferenceText();

}  // namespace zv::memory
