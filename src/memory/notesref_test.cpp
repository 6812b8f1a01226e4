// The notes reference text: its fixed pieces and its layout.
#include "memory/notesref.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zv::memory {
namespace {

// Checks the text by exact pieces and by column positions, because its readers see it at a fixed
// width.
TEST(NotesReference, FixedPiecesAndLayout) {
  const std::string t = notesReferenceText();
  EXPECT_EQ(t.rfind("ZORVANE NOTES \xE2\x80\x94 reference\n\n", 0), 0u);
  EXPECT_NE(
      t.find("\n  html     DISABLED for new notes \xE2\x80\x94 see format=form. Existing html "
             "notes still render.\n"),
      std::string::npos);
  // The search also matches inside "format=htmlform", so the text cannot write that form either.
  EXPECT_EQ(t.find("format=html"), std::string::npos) << "nothing offers html for new notes";
  EXPECT_NE(
      t.find("\nCLI\n  zorvane note <pid> "
             "<list|get|history|add|update|field|done|check|submit|delete|help> [args]\n\nMCP\n"),
      std::string::npos);
  const std::string mcp =
      "  notes_set / notes_get with op=<operation>; op=help returns this text.\n";
  // Has to stop the test on failure: with a shorter text the subtraction below would wrap around,
  // as both sizes are unsigned.
  ASSERT_GE(t.size(), mcp.size());
  EXPECT_EQ(t.substr(t.size() - mcp.size()), mcp);
  EXPECT_EQ(t.find('\t'), std::string::npos);
  for (const char* piece :
       {"FORMATS (field \"format\", default md; an unknown value silently "
        "becomes md)",
        "a form that LOOKS like a designed page and SAVES like format=form.",
        "Zorvane renders it in a sandboxed frame and adds Save (and Ctrl+S) and",
        "COMPLETE EXAMPLE",
        "TYPICAL SEQUENCE (each step is one call; nobody ever "
        "resends the document)",
        "RULES THAT BITE IF IGNORED", "KINDS", "OPERATIONS",
        "CONCURRENCY \xE2\x80\x94 several agents on one note", "HTTP (curl)",
        "value:null clears it", "PUT and PATCH do not exist", "\xE2\x86\x92", "\xE2\x80\xA6"})
    EXPECT_NE(t.find(piece), std::string::npos) << piece;

  // Up to the CLI section every line is a title at the margin, an entry (two
  // blanks, a name in a nine-character column) or a continuation line (eleven
  // blanks or more).
  std::istringstream in(t.substr(0, t.find("\nCLI\n")));
  std::string line;
  int entries = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != ' ') continue;
    // Eleven blanks or more mark a continuation line, whose content is free.
    if (line.rfind(std::string(11, ' '), 0) == 0) continue;
    SCOPED_TRACE(line);
    // Guards the reads of line[2] and line[11] below.
    ASSERT_GT(line.size(), 11u);
    EXPECT_EQ(line.substr(0, 2), "  ");
    EXPECT_NE(line[2], ' ');
    EXPECT_NE(line[11], ' ');
    const size_t nameEnd = line.find(' ', 2);
    // A name starts at column 2 and may take eight characters, so that a blank remains before the
    // text at column 11. For "html" the name ends at 6 and five blanks follow.
    EXPECT_LE(nameEnd, 10u);
    EXPECT_EQ(line.find_first_not_of(' ', nameEnd), 11u);
    ++entries;
  }
  // Keeps the loop from passing on a text in which it recognised few or no entries.
  EXPECT_GT(entries, 40);
}

}  // namespace
}  // namespace zv::memory
