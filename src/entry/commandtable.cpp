// The command table's lookup and the handler adapters of entry/commands.h.
#include "entry/commands.h"

namespace zv::entry {

const Command* CommandTable::find(std::string_view word) const {
  for (const Command& c : commands_) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

CommandFn withArgs(int (*fn)(const CommandArgs& args)) {
  return [fn](std::string_view, const CommandArgs& args) { return fn(args); };
}

CommandFn withoutArgs(int (*fn)()) {
  return [fn](std::string_view, const CommandArgs&) { return fn(); };
}

CommandFn withWord(int (*fn)(std::string_view word, const CommandArgs& args)) {
  return fn;
}

}  // namespace zv::entry
