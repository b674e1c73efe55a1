// The tables behind Verbose: literal rows of (value, identifier, human
// text) looked up by value, bit names, and the texts for a value outside a
// table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "Format.h"
#include "Strings.h"
#include "Verbose.h"

namespace verbose_table {

struct Row {
  int32_t value;
  const char* identifier;
  const char* human;
};

// A named bit of a bit set.
struct Bit {
  int32_t mask;
  const char* identifier;
  const char* human;
};

// The row of value; null when the table lacks it.
template <size_t N>
const Row* Find(const Row (&table)[N], int32_t value) {
  for (const Row& row : table)
    if (row.value == value) return &row;
  return nullptr;
}

inline const char* Text(const Row& row, Verbose::Presentation presentation) {
  return presentation == Verbose::HUMAN ? row.human : row.identifier;
}

// The row's text, or internal_not_found.
template <size_t N>
std::string Internal(const Row (&table)[N], int32_t value, Verbose::Presentation presentation) {
  if (const Row* row = Find(table, value)) return Text(*row, presentation);
  throw Verbose::internal_not_found();
}

// The text of a value outside a table: human with HUMAN, exact otherwise,
// each with the value as "%d".
inline std::string Outside(const char* human, const char* exact, int32_t value,
                           Verbose::Presentation presentation) {
  return (Format(presentation == Verbose::HUMAN ? human : exact) % static_cast<int>(value)).str();
}

// The row's text or the outside text.
template <size_t N>
std::string Lookup(const Row (&table)[N], int32_t value, Verbose::Presentation presentation, const char* human,
                   const char* exact) {
  if (const Row* row = Find(table, value)) return Text(*row, presentation);
  return Outside(human, exact, value, presentation);
}

// Adds the names of the set bits of word that the table names, in table
// order.
template <size_t N>
void AddNames(Strings::Merger& names, const Bit (&table)[N], int32_t word, Verbose::Presentation presentation) {
  for (const Bit& bit : table)
    if (word & bit.mask) names.add(presentation == Verbose::HUMAN ? bit.human : bit.identifier);
}

// HUMAN: the names joined with ", "; otherwise joined with "," inside
// wrapper ("zcf{%s}").
inline std::string Joined(const Strings::Merger& names, Verbose::Presentation presentation, const char* wrapper) {
  if (presentation == Verbose::HUMAN) return names.merge(", ");
  return (Format(wrapper) % names.merge(",")).str();
}

}  // namespace verbose_table
