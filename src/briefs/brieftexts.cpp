/*
 * Holds the fixed wording of the task brief's sections and looks it up by language and key. The
 * table is filled by buildTexts, kept for the life of the process by briefTexts, and read through
 * briefText, which falls back to English.
 */
#include "briefs/brieftexts.h"

namespace zv::briefs {

namespace {

// Each language carries the same eight keys, a header and an empty-section line for each of four
// sections. A new key must go into "en" at least, because that is the last place briefText looks;
// a language that lacks it then shows the English text.
BriefTextTable buildTexts() {
  BriefTextTable t;
  t["en"] = {
      {"facts_header", "## FACTS (verifiable cards)"},
      {"symbols_header", "## SYMBOLS (from index)"},
      {"edits_header", "## RECENT EDITS (24h, related files)"},
      {"notes_header", "## OPEN NOTES (todo / decision)"},
      {"facts_empty", "(no fact cards match this task)"},
      {"symbols_empty", "(no code symbols match this task)"},
      {"edits_empty", "(no recent edits on related files)"},
      {"notes_empty", "(no open notes match this task)"},
  };
  t["it"] = {
      {"facts_header", "## FATTI (schede verificabili)"},
      {"symbols_header", "## SIMBOLI (dall'indice)"},
      {"edits_header", "## MODIFICHE RECENTI (24h, file pertinenti)"},
      {"notes_header", "## NOTE APERTE (todo / decision)"},
      {"facts_empty", "(nessuna scheda-fatto pertinente)"},
      {"symbols_empty", "(nessun simbolo di codice pertinente)"},
      {"edits_empty", "(nessuna modifica recente sui file pertinenti)"},
      {"notes_empty", "(nessuna nota aperta pertinente)"},
  };
  t["de"] = {
      {"facts_header", "## FAKTEN (verifiable Karten)"},
      {"symbols_header", "## SYMBOLE (aus Index)"},
      {"edits_header", "## KÜRZLICHE ÄNDERUNGEN (24h, zugehörige Dateien)"},
      {"notes_header", "## OFFENE NOTIZEN (todo / decision)"},
      {"facts_empty", "(keine Faktenkarten für diese Aufgabe)"},
      {"symbols_empty", "(keine Code-Symbole für diese Aufgabe)"},
      {"edits_empty", "(keine kürzlichen Änderungen in zugehörigen Dateien)"},
      {"notes_empty", "(keine offenen Notizen für diese Aufgabe)"},
  };
  t["fr"] = {
      {"facts_header", "## FAITS (cartes vérifiables)"},
      {"symbols_header", "## SYMBOLES (de l'index)"},
      {"edits_header", "## MODIFICATIONS RÉCENTES (24h, fichiers associés)"},
      {"notes_header", "## NOTES OUVERTES (todo / decision)"},
      {"facts_empty", "(aucune carte de faits pour cette tâche)"},
      {"symbols_empty", "(aucun symbole de code pour cette tâche)"},
      {"edits_empty", "(aucune modification récente sur les fichiers associés)"},
      {"notes_empty", "(aucune note ouverte pour cette tâche)"},
  };
  t["es"] = {
      {"facts_header", "## HECHOS (tarjetas verificables)"},
      {"symbols_header", "## SÍMBOLOS (del índice)"},
      {"edits_header", "## EDICIONES RECIENTES (24h, archivos relacionados)"},
      {"notes_header", "## NOTAS ABIERTAS (todo / decision)"},
      {"facts_empty", "(sin tarjetas de hechos para esta tarea)"},
      {"symbols_empty", "(sin símbolos de código para esta tarea)"},
      {"edits_empty", "(sin ediciones recientes en archivos relacionados)"},
      {"notes_empty", "(sin notas abiertas para esta tarea)"},
  };
  t["pt"] = {
      {"facts_header", "## FATOS (cartões verificáveis)"},
      {"symbols_header", "## SÍMBOLOS (do índice)"},
      {"edits_header", "## EDIÇÕES RECENTES (24h, arquivos relacionados)"},
      {"notes_header", "## NOTAS ABERTAS (todo / decision)"},
      {"facts_empty", "(nenhum cartão de fatos para esta tarefa)"},
      {"symbols_empty", "(nenhum símbolo de código para esta tarefa)"},
      {"edits_empty", "(nenhuma edição recente em arquivos relacionados)"},
      {"notes_empty", "(nenhuma nota aberta para esta tarefa)"},
  };
  return t;
}

}  // namespace

const BriefTextTable& briefTexts() {
  // A function-local static is initialised once even when several threads arrive together. The
  // table is never deleted, so references to it stay valid while other static objects are
  // destroyed at exit.
  static const BriefTextTable* t = new BriefTextTable(buildTexts());
  return *t;
}

std::string briefText(std::string_view lang, std::string_view key) {
  const BriefTextTable& t = briefTexts();
  // The comparators are std::less<>, which lets find take a string_view without building a
  // std::string.
  if (auto l = t.find(lang.empty() ? std::string_view("en") : lang); l != t.end())
    if (auto k = l->second.find(key); k != l->second.end()) return k->second;
  // Reached when either lookup above misses: "pt-BR" with "facts_header" finds no language and
  // returns "## FACTS (verifiable cards)". For "en" itself this repeats the failed search and ends
  // in the empty string.
  if (auto en = t.find(std::string_view("en")); en != t.end())
    if (auto k = en->second.find(key); k != en->second.end()) return k->second;
  return "";
}

}  // namespace zv::briefs
