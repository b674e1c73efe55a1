// Texts of the API's enumerations: the identifier of a value as an
// application programmer writes it, or a short English text for people.
// Every function is static, keeps no state and returns a new string; a value
// outside a table gives a text of its own.
#pragma once

#include <stdint.h>

#include <string>

class Verbose {
 public:
  // HUMAN gives the English text; any other value gives what EXACT gives.
  enum Presentation : int32_t { HUMAN = 0, EXACT = 1 };

  // A ZLibraryStatus: "Success", "Time Out", ... or "zsSuccess", ...
  static std::string status(int32_t value, Presentation presentation);
};
