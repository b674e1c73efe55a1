// The readers of dialog's answers over arbitrary bytes (the first byte
// picks the reader): the check list gives at most one tag per two bytes and
// never more than the answer holds, the input menu a kind of 0 to 2, the
// form reader (through a pipe, as from a child) lines without CR or LF.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "dialoguer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      size_t bytes = 0;
      const std::vector<std::string> tags = dialoguer::checklist::parse(answer);
      for (const std::string& t : tags) bytes += t.size();
      if (bytes > answer.size() || tags.size() > answer.size() / 2 + 1) abort();
      break;
    }
    case 1: {
      const dialoguer::choice_type c = dialoguer::inputmenu::parse(answer);
      if (c.kind < dialoguer::choice_selected || c.kind > dialoguer::choice_none) abort();
      if (c.kind == dialoguer::choice_none && (!c.tag.empty() || !c.text.empty())) abort();
      break;
    }
    default: {
      int fds[2];
      if (pipe(fds) != 0) abort();
      if (write(fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) abort();
      close(fds[1]);
      for (const std::string& line : dialoguer::form::read_lines(fds[0]))
        if (line.size() > 255 || line.find_first_of("\r\n") != std::string::npos) abort();
      close(fds[0]);
      break;
    }
  }
  return 0;
}
