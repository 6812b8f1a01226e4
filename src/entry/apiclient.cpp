/*
 * Carries a client command from its words to an exit code. A command sorts its words with
 * cliTakeQueryFlags and builds a CLIPlan; runCLIPlan prints a refusal or passes the request to
 * apiPrint, which encodes the query, sends with apiReq, offers the exchange to the outbox and lets
 * cliPrintAnswer print the rest. Answers go to standard output and failures to the console stream,
 * so piped output holds results only.
 */
#include "entry/apiclient.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/agentname.h"
#include "base/brand.h"
#include "base/config.h"
#include "base/json.h"
#include "base/log.h"
#include "base/loopbackhttp.h"
#include "base/text.h"
#include "base/version.h"
#include "entry/clientflags.h"
#include "platform/paths.h"

namespace zv::entry {
namespace {

void consoleLine(std::string_view text) {
  consolePrint(std::string(brand::kLogPrefix) + " " + std::string(text) + "\n");
}

// Letters, digits, "-", ".", "_" and "~" of ASCII, whatever the locale.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// A blank may be "+" only in a query; in a path "+" is an ordinary character, so a segment gets
// "%20".
std::string escape(std::string_view s, bool segment) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, so a byte above 127 does not turn into a negative table index: the bytes C3
  // A9 of a UTF-8 letter give "%C3%A9".
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && !segment) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string encodeQueryValues(const QueryValues& q) {
  std::string out;
  for (const auto& [k, vs] : q) {
    for (const std::string& v : vs) {
      // A written pair has at least its "=", so out is empty only before the first one. A name
      // with no values adds nothing.
      if (!out.empty()) out += '&';
      out += escape(k, false) + "=" + escape(v, false);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  // "." and ".." would be read as dot segments and change the path.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return escape(s, true);
}

APIAnswer apiReq(std::string_view method, std::string_view path,
                 const std::optional<std::string>& body) {
  const std::string port = configuredPort();
  LoopbackRequest req;
  req.port = std::stoi(port);
  req.method = std::string(method);
  // The path is used as it is, so callers must have escaped its segments and encoded its query
  // beforehand.
  req.target = std::string(path);
  auto addHeader = [&](std::string_view name, std::string_view value) {
    req.headers.emplace_back(std::string(name), std::string(value));
  };
  addHeader("User-Agent", "zorvane-cli/" + appVersion());
  if (std::string agent = cliAgentValue(); !agent.empty()) addHeader("X-Zorvane-Agent", agent);
  cliSetHostHeaders(addHeader);
  // Tests whether a body was given, not whether it has content: an empty text still sends the
  // Content-Type.
  if (body) {
    addHeader("Content-Type", "application/json");
    req.body = *body;
  }
  LoopbackAnswer a = loopbackExchange(req);
  if (a.status == 0) {
    consoleLine("cannot reach the local server on :" + port +
                " \u2014 start it first ('zorvane start' or install the service).");
    return {};
  }
  // A failure while reading the body keeps what was read.
  return APIAnswer{std::move(a.body), a.status};
}

namespace {

// A non-empty text "error" of a JSON object answer.
std::string errorMember(std::string_view body) {
  // An answer that is not JSON, not an object, or has an "error" of another type gives an empty
  // text, which the caller takes as no failure.
  Result<Json> j = parseJSON(body);
  if (!j || !j.value().is_object()) return {};
  const Json* v = findKey(j.value(), "error");
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

int apiPrint(std::string_view method, std::string_view path, const QueryValues& query,
             const std::optional<std::string>& body, bool errorMemberFails) {
  std::string full(path);
  if (!query.empty()) full += "?" + encodeQueryValues(query);
  APIAnswer a = apiReq(method, full, body);
  int code = 0;
  // Offered before anything of the answer is printed: once the outbox has taken the request, its
  // exit code counts and the failed answer is not shown.
  if (cliOutboxQueue(method, full, body, a.status, a.body, &code)) return code;
  return cliPrintAnswer(a, errorMemberFails);
}

int cliPrintAnswer(const APIAnswer& a, bool errorMemberFails) {
  // Silent, because apiReq has already printed why there is no answer.
  if (a.status == 0) return 1;
  // Checked before the body is written, so an answer such as {"error":"not a repository"} with
  // status 200 does not reach standard output as if it were a result.
  if (a.status < 400 && errorMemberFails) {
    if (std::string e = errorMember(a.body); !trimSpace(e).empty()) {
      consoleLine(e);
      return 1;
    }
  }
  if (a.status < 400) {
    if (!trimSpace(a.body).empty()) {
      // Written by length, so a zero byte in the body does not cut the output short.
      std::fwrite(a.body.data(), 1, a.body.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    return 0;
  }
  // The trimmed body is the fallback for answers that are not JSON or have neither text. A
  // "message" that is empty or not a text is passed over in favour of "error".
  std::string msg(trimSpace(a.body));
  if (Result<Json> j = parseJSON(a.body); j && j.value().is_object()) {
    auto text = [&](const char* k) {
      const Json* v = findKey(j.value(), k);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    if (std::string m = text("message"); !m.empty()) {
      msg = m;
    } else if (std::string e = text("error"); !e.empty()) {
      msg = e;
    }
  }
  consoleLine(msg);
  return 1;
}

std::string cliProjectPath(std::string_view id, std::string_view route) {
  return "/api/project/" + escapePathSegment(id) + "/" + std::string(route);
}

QueryFlagWords cliTakeQueryFlags(const std::vector<std::string>& words,
                                 const std::vector<std::string_view>& known) {
  QueryFlagWords r;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.rfind("--", 0) == 0) {
      const size_t eq = w.find('=');
      // For "--format=csv" eq is 8, so 6 characters from position 2 give "format".
      const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      bool isKnown = false;
      for (std::string_view k : known)
        isKnown = isKnown || k == name;
      if (isKnown) {
        std::string value;
        if (eq != std::string::npos) {
          // "--name=" gives an empty value, not the "1" of a flag without a value.
          value = w.substr(eq + 1);
        } else if (i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0) {
          // Moving i on consumes the value, so it does not turn up among the positional words as
          // well.
          value = words[++i];
        } else {
          value = "1";
        }
        r.flags[name].push_back(std::move(value));
        continue;
      }
    }
    // An unknown flag does not take the next word with it: "--limit 3" leaves two positional
    // words, which a command's own count of words can then refuse.
    r.positional.push_back(w);
  }
  return r;
}

std::string cliAbsPathFrom(std::string_view path, std::string_view cwd) {
  // Separators are converted first, so the test for an absolute path and the cleaning see one form
  // only.
  const std::string p = platform::toSlash(path);
  if (platform::isAbsPath(p)) return platform::cleanPath(p);
  if (cwd.empty()) return std::string(path);
  return platform::joinPath(cwd, p);
}

std::string cliAbsPath(std::string_view path) {
  std::error_code ec;
  // The error_code form reports an unreadable current folder through ec and does not throw.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::string(path);
  return cliAbsPathFrom(path, cwd.string());
}

CLIPlan cliRequest(std::string method, std::string path, QueryValues query,
                   std::optional<std::string> body) {
  CLIPlan p;
  p.method = std::move(method);
  p.path = std::move(path);
  p.query = std::move(query);
  p.body = std::move(body);
  return p;
}

CLIPlan cliRefusal(std::string out, std::string err) {
  CLIPlan p;
  p.refused = true;
  p.out = std::move(out);
  p.err = std::move(err);
  return p;
}

std::string cliPrefixed(std::string_view text) {
  return std::string(brand::kLogPrefix) + " " + std::string(text) + "\n";
}

std::string cliAgentRequiredLine(std::string_view ending) {
  return cliPrefixed(std::string(kAgentRequiredText) + std::string(ending));
}

std::string cliJoinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    // Compared with from and not with 0, so the result has no leading blank. A from beyond the
    // last word gives an empty text.
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

void cliWriteOut(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int runCLIPlan(const CLIPlan& p) {
  // The texts are printed without an added line break, so they must bring their own, as
  // cliPrefixed does.
  if (p.refused) {
    cliWriteOut(p.out);
    if (!p.err.empty()) consolePrint(p.err);
    return 1;
  }
  return apiPrint(p.method, p.path, p.query, p.body, p.errorMemberFails);
}

}  // namespace zv::entry
