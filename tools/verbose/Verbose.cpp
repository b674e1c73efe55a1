#include "Verbose.h"

#include "Format.h"

namespace {

struct Row {
  int32_t value;
  const char* identifier;
  const char* human;
};

// The identifier or the human text of value; null when the table lacks it.
template <size_t N>
const char* Lookup(const Row (&table)[N], int32_t value, Verbose::Presentation presentation) {
  for (const Row& row : table)
    if (row.value == value) return presentation == Verbose::HUMAN ? row.human : row.identifier;
  return nullptr;
}

std::string Outside(const char* human, const char* exact, int32_t value, Verbose::Presentation presentation) {
  return (Format(presentation == Verbose::HUMAN ? human : exact) % static_cast<int>(value)).str();
}

const Row kStatus[] = {
    {0, "zsSuccess", "Success"},
    {1, "zsFail", "Failure"},
    {2, "zsTimeOut", "Time Out"},
    {3, "zsBusy", "Busy"},
    {4, "zsLocked", "Locked"},
    {5, "zsInvalidParams", "Invalid Parameters"},
    {6, "zsEndOfFile", "End of File"},
    {7, "zsInvalidState", "Invalid State"},
    {8, "zsServerCommFail", "Communication Failure"},
    {9, "zsOverflow", "Overflow"},
    {10, "zsUnderrun", "Underrun"},
    {11, "zsNotFound", "Not Found"},
    {12, "zsNotAvaiable", "Not Available"},
};

}  // namespace

std::string Verbose::status(int32_t value, Presentation presentation) {
  if (const char* text = Lookup(kStatus, value, presentation)) return text;
  return Outside("Unknown library status (%d)", "[ZLibraryStatus='%d']", value, presentation);
}
