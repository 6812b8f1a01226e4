#include "memory/htmlform.h"

#include "base/text.h"

namespace zv::memory {

bool isHTMLFormFormat(std::string_view format) {
  return equalFold(trimSpace(format), "htmlform");
}

}  // namespace zv::memory
