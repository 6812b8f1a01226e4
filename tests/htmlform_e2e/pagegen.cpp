// Writes a standalone HTML-form page to standard output for the browser test.
//   htmlform_pagegen note <content file>   the page of an htmlform note whose
//                                          content is the file's text
//   htmlform_pagegen raw <markup file> [answers file]
//                                          a page around markup that was never
//                                          sanitised (a fresh nonce)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/hash.h"
#include "memory/htmlformpage.h"

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[1]) == "raw")) {
    std::fprintf(stderr, "usage: %s note|raw <file> [answers file]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string mode = argv[1];
  std::string page;
  if (mode == "raw") {
    std::string answers = "{}";
    if (argc == 4) {
      std::ifstream a(argv[3], std::ios::binary);
      std::stringstream at;
      at << a.rdbuf();
      auto j = zv::parseJSON(at.str());
      if (!j) {
        std::fprintf(stderr, "answers: %s\n", j.message().c_str());
        return 2;
      }
      answers = zv::memory::htmlFormPageAnswers(*j);
    }
    page = zv::memory::htmlFormPage(text.str(), answers, zv::randomHex(16));
  } else if (mode == "note") {
    zv::memory::Note n;
    n.ID = "n_1";
    n.Format = "htmlform";
    n.Content = text.str();
    auto r = zv::memory::buildHTMLFormDoc(n);
    if (!r.isOk()) {
      std::fprintf(stderr, "%s\n", r.message().c_str());
      return 1;
    }
    page = std::move(r.value());
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  std::cout << page;
  return std::cout.good() ? 0 : 1;
}
