// The table of command words: every word the program answers to, how the
// dispatcher prepares the process for it, and the function that runs it.
//
// Words are compared exactly (case-sensitive, the whole word). A handler takes
// the command word and the words after it and returns the exit code. Each
// area exposes its own command functions; this table (commands.cpp) is the one
// place that binds words to them, so a command that lands replaces its
// entries there. Until then an entry points at the stand-in of
// handlers_pending.h, which says that the command is not available yet.
//
// Thread-safety: the program's table is built once on first use and never
// changed; a CommandTable is an immutable value once built.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::entry {

using CommandArgs = std::vector<std::string>;
using CommandFn = std::function<int(std::string_view word, const CommandArgs& args)>;

// How the dispatcher prepares the process before it calls the handler.
enum class Route {
  // The handler alone (service commands, where, version, start, index
  // commands; each does its own preparation).
  Plain,
  // Read the machine-local configuration first (pair, connect); the identity
  // flags stay and the outbox is not sent.
  ConfigFirst,
  // The client path: configuration, identity flags removed, queued offline
  // writes sent, then the handler.
  Client,
  // The client path without sending the queued offline writes (outbox, help,
  // first-installation).
  ClientNoFlush,
};

struct Command {
  std::string word;
  Route route = Route::Plain;
  CommandFn run;
};

class CommandTable {
 public:
  CommandTable() = default;
  explicit CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {}
  // nullptr when no entry has exactly this word.
  const Command* find(std::string_view word) const;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

// The program's own table.
const CommandTable& programCommands();

// Adapters from the handler shapes of the areas to CommandFn.
CommandFn withArgs(int (*fn)(const CommandArgs& args));
CommandFn withoutArgs(int (*fn)());
CommandFn withWord(int (*fn)(std::string_view word, const CommandArgs& args));

}  // namespace zv::entry
