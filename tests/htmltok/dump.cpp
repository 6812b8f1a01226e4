// Prints the token streams of the HTML tokenizer for the oracle test: reads a
// JSON array of markup texts from the file given, writes one JSON array of
// tokens per text, one line each: ["s", name, [[key, value], ...], selfClosing],
// ["e", name] and ["t", text]. Comments and declarations are left out.
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>
#include "base/htmltok.h"

#include "base/json.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: htmltok_dump CASES.json\n";
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  auto cases = zv::parseJSON(ss.str());
  if (!cases || !cases->is_array()) {
    std::cerr << "htmltok_dump: the cases are not a JSON array\n";
    return 2;
  }
  zv::JSONEncodeOptions opt;
  opt.escapeHTML = false;
  for (const zv::Json& c : *cases) {
    std::string html = c.is_string() ? c.get<std::string>() : std::string();
    zv::Json out = zv::Json::array();
    zv::HtmlTokenizer tz(html);
    zv::HtmlToken tok;
    while (tz.next(tok)) {
      switch (tok.kind) {
        case zv::HtmlTokenKind::StartTag: {
          zv::Json attrs = zv::Json::array();
          for (const auto& a : tok.attrs)
            attrs.push_back(zv::Json::array({a.name, a.value}));
          out.push_back(zv::Json::array({"s", tok.name, attrs, tok.selfClosing}));
          break;
        }
        case zv::HtmlTokenKind::EndTag:
          out.push_back(zv::Json::array({"e", tok.name}));
          break;
        case zv::HtmlTokenKind::Text:
          out.push_back(zv::Json::array({"t", tok.text}));
          break;
        default:
          break;
      }
    }
    std::cout << zv::encodeJSON(out, opt) << "\n";
  }
  return 0;
}
