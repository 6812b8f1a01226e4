// The message texts of writes/agentmsg.h that need no store (the read hint,
// the refusal of a message before it is posted), apart from the message store
// so that the command line can refuse a message alone.
#include <string>
#include <string_view>

#include "base/brand.h"
#include "base/text.h"
#include "writes/agentmsg.h"

namespace zv::writes {
namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";

}  // namespace

const std::string& agentMsgReadHint() {
  static const std::string hint = "read them with agents_msg op:'list' " + std::string(kDash) +
                                  " CLI: " + std::string(brand::kBinary) +
                                  " msg <projectid> --agent=<your codename>";
  return hint;
}

std::string agentMsgPostRefusal(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty())
    return "agents_msg: 'text' is empty " + std::string(kDash) +
           " nothing was deposited. To POST, pass the message as plain prose; to READ your "
           "pending messages, " +
           agentMsgReadHint() + ".";
  bool allFlags = true;
  for (std::string_view w : splitFields(t)) {
    if (!hasPrefix(w, "--")) {
      allFlags = false;
      break;
    }
  }
  if (!allFlags) return {};
  return "agents_msg: " + quoteQ(t) + " is a command-line flag, not a message " +
         std::string(kDash) + " nothing was deposited. To READ your pending messages, " +
         agentMsgReadHint() + ". To POST, pass plain prose text.";
}

}  // namespace zv::writes
