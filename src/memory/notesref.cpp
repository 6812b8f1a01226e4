/*
 * Builds the plain-text reference for the note operations by joining fixed pieces with the product
 * name and the command name. The pieces are cut exactly where a name belongs, so each one's first
 * and last characters, down to single spaces and line ends, are part of the layout. The text is
 * written by hand and nothing in it is derived from the code it describes: a change to the
 * formats, kinds, operations or routes has to be made here as well. There is no state, and every
 * call gives the same text.
 */
#include "memory/notesref.h"

#include "base/brand.h"
#include "base/text.h"

namespace zv::memory {
namespace {

// From " NOTES — reference" to the end of the form format's description.
constexpr const char* kHeadAndForms =
    R"( NOTES — reference

FORMATS (field "format", default md; an unknown value silently becomes md)
  md       markdown document
  text     preformatted plain text
  mermaid  Mermaid diagram syntax, rendered in the viewer
  form     an interactive form. content is the JSON object
           {"fields":[…],"answers":{}}; each field has "name", "type", "label"
           and optional "options" and "required".
           Input types: text, textarea, number, date, checkbox, radio, select.
           Display types: heading (level 1-3, "text"), paragraph ("text"),
           divider, spacer ("size"). Display nodes hold no answer; their "name"
           is optional and only a styling hook.
           SECTIONS: a field of type "group" with "label", optional "desc" and
           its own "fields" is a container, nestable to any depth. A group is
           fixed (always open) unless it declares "collapsible":true;
           "collapsed":true starts it folded. Folding never drops answers.
           LAYOUT of a group's children (they always sit in their own
           container): "layout":"row" (side by side, wrapping), "columns":N
           (a fixed grid of 2 to 6 columns), "minWidth":px (as many columns as
           fit, one when narrow), "gap" (spacing, e.g. "0 14px").
           APPEARANCE: "variant":"card" boxes the section, "variant":"plain"
           removes the default left bar. Two sections side by side need the
           parent's "layout":"row" and "style":{"width":"50%"} on each child;
           box-sizing is already border-box.
           STYLE: "style" on any field or group, from a whitelist (colours,
           borders, spacing, typography, sizing, grid placement). position,
           z-index, url(), CSS imports and angle brackets are refused: a note
           is written by an AI and rendered inside the dashboard. A spec-level
           "css" stylesheet has all its selectors rewritten under the form's
           own container. Hooks: .g-<group name> (the box), .g-<group name>-body
           (what holds its children), .f-<field name>.
           "answers" stays flat, keyed by field name at any depth, so a nested
           field is written by the same op=field call; field names must be
           unique across the whole form.
)";

// One row of the FORMATS list, so it keeps the list's two leading spaces and its own line end: the
// piece before it closes after a newline and the piece after it starts directly with the next row.
// It tells readers the rule that checkFormatAllowed in note.h applies to new notes, and the two
// have to change together. Unlike its neighbours this is an ordinary literal, where a quote or a
// backslash needs escaping.
constexpr const char* kHTMLLine =
    "  html     DISABLED for new notes — see format=form. Existing html notes still render.\n";

// From the htmlform format to the line "CLI" and its indentation.
constexpr const char* kHTMLFormToCLI =
    R"(  htmlform a form that LOOKS like a designed page and SAVES like format=form.
           content is a static HTML page written by you whose inputs are plain
           controls with a name attribute: input of type text, number, date,
           time, email, tel, url, checkbox, radio, range, color or hidden;
           select (also multiple); textarea. CSS goes in a <style> element or
           style attributes. Scripts, on* attributes, javascript: links,
           iframe, object, embed, link, base and meta elements, form
           submission, external url(), CSS imports and links out of the page
           are removed when saved and again when shown; images only as
           data:image/png, jpeg, gif or webp.
           )";

// After the product name.
constexpr const char* kHTMLFormRest =
    R"( renders it in a sandboxed frame and adds Save (and Ctrl+S) and
           Submit outside the page: draw no buttons of your own.
           Stored content is {"html": the sanitised page, "answers": {…}}; send
           raw HTML or that object.
           Answers are flat by input name: text, number, date, select and
           textarea give a string (omitted when empty); a single checkbox gives
           true or false, several of one name the list of ticked values; a
           radio group gives the ticked value; a multiple select gives a list.
           Save writes the answers (op=get sees them at once); Submit is save
           plus submit, which is what op=wait waits for.
           op=field works by input name; op=update with raw HTML restyles the
           page and keeps the answers whose names still exist (a form note's
           update does not); node, addnode and delnode do not apply.
           Example page:
           <style>td,th{border:1px solid #ccc;padding:4px 8px}</style>
           <h2>Collaudo</h2>
           <table>
             <tr><th>Voce</th><th>Esito</th><th>Note</th></tr>
             <tr><td>Login</td>
                 <td><select name="esito_login"><option>ok</option><option>ko</option></select></td>
                 <td><textarea name="note_login"></textarea></td></tr>
           </table>

COMPLETE EXAMPLE — copy it and change the labels
           {"css": ".g-collaudo-body{padding:8px} .f-esito_a1 label{font-weight:600}",
            "fields": [
             {"name":"tit","type":"heading","level":1,"text":"Collaudo release"},
             {"name":"intro","type":"paragraph","text":"Compila ogni voce e premi Submit."},
             {"name":"collaudo","type":"group","label":"COLLAUDO","layout":"row",
              "collapsible":true,"variant":"card","gap":"0 16px","fields":[
               {"name":"client","type":"group","label":"Client","style":{"width":"50%"},
                "fields":[
                 {"name":"esito_a1","type":"select","label":"Esito","required":true,
                  "options":["ok","ko","na"]},
                 {"name":"note_a1","type":"text","label":"Note"}]},
               {"name":"backend","type":"group","label":"Backend","style":{"width":"50%"},
                "fields":[
                 {"name":"esito_a2","type":"checkbox","label":"Funziona"},
                 {"name":"quando_a2","type":"date","label":"Quando"}]}]},
             {"name":"sep","type":"divider"},
             {"name":"note_generali","type":"textarea","label":"Note generali",
              "style":{"background":"#fffbe6"}}],
            "answers": {}}

TYPICAL SEQUENCE (each step is one call; nobody ever resends the document)
  1.       op=create title="Collaudo" kind=form format=form content=<the example>
           → the reply carries the note id
  2.       op=addnode id=<id> parent="backend"
           node={"name":"esito_a3","type":"checkbox","label":"Log puliti"}
  3.       op=node id=<id> name="esito_a1"
           set={"required":false,"style":{"color":"#b00"}}
  4.       op=field id=<id> name="esito_a1" value="ok"
  5.       op=get id=<id> → everything back, answers included

RULES THAT BITE IF IGNORED
  names    every node needs a name unique across the whole form (groups and
           display nodes included): the name is both the answers key and the
           address for op=node.
  answers  flat, keyed by field name, never nested under groups.
  fields   a group holds its children in "fields"; input fields never have
           "fields".
  display  display nodes (heading, paragraph, divider, spacer) never appear in
           answers.

KINDS (field "kind", default note; cosmetic: filtering and colour only)
           intent, summary, decision, todo, schema, html, form, chat, research,
           snippet, fact, note

OPERATIONS
  create   title (required); optional desc, content, format, kind, files[],
           checklist[{text,done}]
  list     filter by kind, since (1h, 2h, today), query; content is omitted
           (use get); each entry also carries edit_count and last_editor from
           the history
  get      one note with its full content
  history  who changed title, desc, content or done and when, newest first;
           content changes carry a diff_text. Every edit made through update or
           field is recorded.
  update   edit in place; omitted fields keep their value. It replaces the
           whole content: two agents updating at once lose one another's edit,
           and on a form note it wipes every answer unless you carry the
           existing "answers" over. No merge: to change a form's structure
           prefer node, addnode and delnode.
  field    format form or htmlform: one answer, atomic per field (id, name,
           value); value:null clears it
  node     format form only: patch one node's presentation (id, name, set). set
           keys: label, desc, text, level, size, type, required, options,
           placeholder, columns, collapsible, collapsed, style; "name" and
           "fields" are refused. Atomic per node.
  addnode  insert one node (id, node, parent = group name, index = position,
           default append); a duplicate name is refused
  delnode  remove one node by name (id, name) together with the answers of
           everything it contained
  check    tick one checklist item: id, item (index from 0), done
  done     toggle the note's done flag: id, done
  submit   mark a form submitted: id
  wait     MCP only: block until the client submits the form, then return it
           with its answers; {"status":"pending"} on timeout, call again to
           keep waiting
  delete   remove a note: id

CONCURRENCY — several agents on one note
  safe     field (different names), node, addnode and delnode (different
           nodes), check (different indexes), done and submit: they merge
           inside the store transaction
  unsafe   update: whole content, last writer wins, silently
  address  by name, never by position: an index path shifts under another
           agent's insertion

HTTP (curl) — op and id are query parameters for every operation
           PUT and PATCH do not exist; an op in the body is rejected (an id in
           the body is still read).
  list     GET  /api/project/<pid>/note
  get      GET  /api/project/<pid>/note?op=get&id=<id>
  history  GET  /api/project/<pid>/note?op=history&id=<id>
  help     GET  /api/project/<pid>/note?op=help
  create   POST /api/project/<pid>/note  body {title, desc, content, format,
           kind, files, checklist}
  update   POST /api/project/<pid>/note?op=update&id=<id>  body {title, desc,
           content, done}
  field    POST ...?op=field&id=<id>  body {name, value}
  node     POST ...?op=node&id=<id>  body {name, set}
  addnode  POST ...?op=addnode&id=<id>  body {parent, node, index}
  delnode  POST ...?op=delnode&id=<id>  body {name}
  check    POST ...?op=check&id=<id>&item=<n>&done=true
  done     POST ...?op=done&id=<id>&done=true
  submit   POST ...?op=submit&id=<id>
  answers  POST ...?op=answers&id=<id>  body {answers{}} (the htmlform Save
           button)
  htmlform GET  ...?op=htmlform&id=<id> (the sandboxed page as text/html)
  delete   DELETE /api/project/<pid>/note?id=<id> (or POST ?op=delete&id=<id>)

CLI
  )";

// Completes the line that the command name starts, which is why it opens with a space and not with
// indentation. The words in angle brackets are the command line's own set: it has add where the
// OPERATIONS section has create, and it does not offer node, addnode, delnode or wait. Someone
// adding an operation has to decide for each of the two lists whether it belongs there. The last
// line ends in a newline, so the whole text does too.
constexpr const char* kCLIAndMCP =
    " note <pid> <list|get|history|add|update|field|done|check|submit|delete|help> [args]\n"
    "\n"
    "MCP\n"
    "  notes_set / notes_get with op=<operation>; op=help returns this text.\n";

}  // namespace

// Appends the pieces strictly in reading order; swapping two of them would still compile and would
// only show in the printed text. As an example, with a product name "Abc" and a binary "Abc" the
// title reads "ABC NOTES — reference", the htmlform section says "Abc renders it in a sandboxed
// frame", and the command line starts with "abc note <pid>". The long pieces are raw literals, so
// line breaks and quotes in them are taken as typed, but a closing parenthesis directly followed
// by a double quote would end the literal early and must not occur in the text.
std::string notesReferenceText() {
  // Only the name is upper-cased, before anything is joined to it. Applying toUpper to the joined
  // text would also change the operation names, JSON keys and examples, which readers are meant to
  // copy exactly.
  std::string out = toUpper(brand::kName);
  // Starts with the space that separates the name from "NOTES" and ends after a newline, so the
  // next piece begins at the left margin.
  out += kHeadAndForms;
  // Has to stand between the form and htmlform descriptions: both neighbours are parts of the same
  // FORMATS list, and this row would otherwise split a description or land in another section.
  out += kHTMLLine;
  // Ends in the middle of a paragraph, with eleven spaces and no newline. Those spaces are the
  // indentation of the sentence that the product name opens, so the closing delimiter must stay on
  // that last line; moved to a line of its own, it would push the name to the left margin.
  out += kHTMLFormToCLI;
  // Used in its own spelling here, because it is the subject of a sentence and not a heading or a
  // command.
  out += brand::kName;
  // Carries the text from the middle of that sentence through the examples, rules, operations and
  // HTTP routes to the "CLI" heading. It stops after the two spaces that indent the command, so
  // the next append continues that same line.
  out += kHTMLFormRest;
  // Lower-cased because this is the word a user types at the shell, whatever capitals the constant
  // has.
  out += toLower(brand::kBinary);
  // Must directly follow the command name: its leading space is the only gap between the command
  // and "note".
  out += kCLIAndMCP;
  return out;
}

}  // namespace zv::memory
