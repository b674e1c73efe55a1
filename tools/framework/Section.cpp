/*
 * Keeps configuration options together with their change state and finds them by name in a tree of
 * sections. An option passes texts to its restriction, in display form through set and get and in
 * file form through load, change and store. A section's load, store and change wrap the name and
 * text in an action that search_and_apply carries down the tree. The find operations walk the tree
 * themselves and signal a miss by throwing not_found.
 */
#include "Section.h"

#include "Strings.h"

Option::Option(std::string name_, std::string description_, std::string defaultValue,
               Restriction restriction_)
    : name(std::move(name_)),
      description(std::move(description_)),
      restriction(std::move(restriction_)),
      modified(true) {
  // The default takes the same path as a later set, so a refused one ends construction. A fresh
  // option counts as modified until a load succeeds.
  if (!set(defaultValue)[Accepted]) throw InvalidDefaultValue(name, defaultValue);
}

std::vector<bool> Option::set(const std::string& text) {
  std::string before;
  const bool hadBefore = restriction.get(Restriction::Display, before);
  if (!restriction.set(Restriction::Display, text)) return {false, false};
  std::string after;
  const bool hasAfter = restriction.get(Restriction::Display, after);
  // With no earlier value to read, an accepted text counts as a change. Otherwise the comparison
  // uses what the restriction gives back, not the raw text, so another spelling that reads back
  // the same leaves modified as it was.
  const bool changed = !hadBefore || (hasAfter && before != after);
  if (changed) modified = true;
  return {changed, true};
}

std::vector<bool> Option::set(const char* text) { return set(std::string(text ? text : "")); }

std::vector<bool> Option::set(const std::vector<std::string>& texts) {
  std::vector<std::string> before;
  const bool hadBefore = restriction.get(Restriction::Display, before);
  if (!restriction.set(Restriction::Display, texts)) return {false, false};
  std::vector<std::string> after;
  const bool hasAfter = restriction.get(Restriction::Display, after);
  const bool changed = !hadBefore || (hasAfter && before != after);
  if (changed) modified = true;
  return {changed, true};
}

bool Option::get(std::string& text) const { return restriction.get(Restriction::Display, text); }

bool Option::get(std::vector<std::string>& texts) const {
  return restriction.get(Restriction::Display, texts);
}

bool Option::store(std::string& text) const {
  if (restriction.numeral == Restriction::Single) return restriction.get(Restriction::File, text);
  if (restriction.numeral == Restriction::Multiple) {
    std::vector<std::string> stored;
    if (!restriction.get(Restriction::File, stored)) return false;
    Strings::Merger merger;
    for (const std::string& s : stored) merger.add(s);
    // Values a and b become "a,b"; text is written only after the read above has succeeded.
    text = merger.merge(",");
    return true;
  }
  return false;
}

bool Option::load(const std::string& text) {
  // A refused text returns before the flag is touched, so modified keeps its state.
  if (!restriction.set(Restriction::File, text)) return false;
  modified = false;
  return true;
}

bool Option::change(const std::string& text) {
  if (!restriction.set(Restriction::File, text)) return false;
  modified = true;
  return true;
}

bool Option::equals(const std::string& text) const {
  // One match among several values is enough: with a and b held, "b" gives true.
  if (restriction.numeral == Restriction::Multiple) {
    std::vector<std::string> current;
    if (!restriction.get(Restriction::Display, current)) return false;
    for (const std::string& v : current) {
      if (v == text) return true;
    }
    return false;
  }
  std::string current;
  return restriction.get(Restriction::Display, current) && current == text;
}

Section::Section(std::string name_, std::string description_, bool recursive_)
    : name(std::move(name_)), description(std::move(description_)), recursive(recursive_) {}

// The map key is a copy of the name, made before the option itself is moved into the entry.
void Section::add(Option option) { optionsByName.emplace(option.name, std::move(option)); }

void Section::add(Section* section) {
  if (section) subsectionsByName.emplace(section->name, section);
}

bool Section::remove(const std::string& name_) { return optionsByName.erase(name_) > 0; }

// The pointers refer to the map's own entries; they survive later additions but not the removal of
// their option.
void Section::options(std::vector<Option*>& out) {
  for (auto& entry : optionsByName) out.push_back(&entry.second);
}

void Section::sections(std::vector<Section*>& out) {
  for (auto& entry : subsectionsByName) out.push_back(entry.second);
}

Option* Section::option_find(const std::string& name_, bool descend) {
  auto own = optionsByName.find(name_);
  if (own != optionsByName.end()) return &own->second;
  if (descend) {
    for (auto& entry : subsectionsByName) {
      if (!entry.second) continue;
      // A miss below arrives as an exception and is swallowed so that the next subsection is
      // tried.
      try {
        return entry.second->option_find(name_, true);
      } catch (const not_found&) {
      }
    }
  }
  throw not_found();
}

Option* Section::option_find(const char* name_, bool descend) {
  if (!name_) throw not_found();
  return option_find(std::string(name_), descend);
}

Section* Section::section_find(const std::string& name_, bool descend) {
  auto own = subsectionsByName.find(name_);
  // A direct subsection wins over a deeper one of the same name.
  if (own != subsectionsByName.end()) return own->second;
  if (descend) {
    for (auto& entry : subsectionsByName) {
      if (!entry.second) continue;
      try {
        return entry.second->section_find(name_, true);
      } catch (const not_found&) {
      }
    }
  }
  throw not_found();
}

Section* Section::section_find(const char* name_, bool descend) {
  if (!name_) throw not_found();
  return section_find(std::string(name_), descend);
}

bool Section::load(const std::string& name_, const std::string& text) {
  // The action only refers to name_ and text, which outlive it because the search ends within this
  // statement.
  return search_and_apply(name_, load_section(name_, text));
}

bool Section::load(const char* name_, std::string text) {
  if (!name_) return false;
  const std::string key(name_);
  return search_and_apply(key, load_section(key, text));
}

bool Section::store(const std::string& name_, std::string& text) {
  return search_and_apply(name_, store_section(name_, text));
}

bool Section::change(const std::string& name_, const std::string& text) {
  return search_and_apply(name_, change_section(name_, text));
}

// Looks through the whole tree whatever the recursive flag says, unlike search_and_apply.
bool Section::modified() const {
  for (const auto& entry : optionsByName) {
    if (entry.second.modified) return true;
  }
  for (const auto& entry : subsectionsByName) {
    if (entry.second && entry.second->modified()) return true;
  }
  return false;
}
