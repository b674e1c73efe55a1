// Options (a named value with its Restriction) and sections (named groups of
// options forming a tree) of the tools' configuration files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Restriction.h"

class Option {
 public:
  // Thrown when a declared default is refused.
  class InvalidDefaultValue {
   public:
    InvalidDefaultValue(const std::string& name, const std::string& value)
        : name(name), value(value) {}
    std::string name;
    std::string value;
  };

  // Indexes into the result of set.
  enum { Changed = 0, Accepted = 1 };

  // The default is given in display form; throws InvalidDefaultValue when the
  // restriction refuses it.
  Option(std::string name, std::string description, std::string defaultValue,
         Restriction restriction);

  // Display form. Result: {changed, accepted}.
  std::vector<bool> set(const std::string& text);
  std::vector<bool> set(const char* text);
  std::vector<bool> set(const std::vector<std::string>& texts);
  bool get(std::string& text) const;
  bool get(std::vector<std::string>& texts) const;

  // File form. store joins multiple values with ",".
  bool store(std::string& text) const;
  // Sets the value and clears modified.
  bool load(const std::string& text);
  // Sets the value and sets modified.
  bool change(const std::string& text);

  bool equals(const std::string& text) const;

  std::string name;
  std::string description;
  Restriction restriction;
  bool modified;
};

class Section {
 public:
  // Thrown by the find operations.
  class not_found {};

  // The actions of search_and_apply: each refers to the looked-up name and
  // to the value it applies (or fills).
  struct load_section {
    load_section(const std::string& name, const std::string& value) : name(name), value(value) {}
    bool operator()(Option& option) const { return option.load(value); }
    const std::string& name;
    const std::string& value;
  };
  struct store_section {
    store_section(const std::string& name, std::string& value) : name(name), value(value) {}
    bool operator()(Option& option) const { return option.store(value); }
    const std::string& name;
    std::string& value;
  };
  struct change_section {
    change_section(const std::string& name, const std::string& value) : name(name), value(value) {}
    bool operator()(Option& option) const { return option.change(value); }
    const std::string& name;
    const std::string& value;
  };

  Section(std::string name, std::string description, bool recursive);

  // A name already present keeps its first entry.
  void add(Option option);
  // Not owned: the subsection must outlive this section.
  void add(Section* section);
  // Destroys this section's own option of that name; false when it has none.
  bool remove(const std::string& name);

  void options(std::vector<Option*>& out);
  void sections(std::vector<Section*>& out);

  Option* option_find(const std::string& name, bool descend);
  Option* option_find(const char* name, bool descend);
  Section* section_find(const std::string& name, bool descend);
  Section* section_find(const char* name, bool descend);

  bool load(const std::string& name, const std::string& text);
  bool load(const char* name, std::string text);
  bool store(const std::string& name, std::string& text);
  bool change(const std::string& name, const std::string& text);

  // True when an option here or in any section below is modified.
  bool modified() const;

  // Applies action to this section's own option of that name (its result
  // ends the search); otherwise, when recursive, searches each subsection in
  // name order until one succeeds.
  template <typename Action>
  bool search_and_apply(const std::string& name, const Action& action) {
    auto own = optionsByName.find(name);
    if (own != optionsByName.end()) return action(own->second);
    if (!recursive) return false;
    for (auto& entry : subsectionsByName) {
      if (entry.second && entry.second->search_and_apply(name, action)) return true;
    }
    return false;
  }
  // The same walk; the action carries the name and the value.
  template <typename Action>
  bool search_and_apply(const std::string& name, const std::string& /*value*/,
                        const Action& action) {
    return search_and_apply(name, action);
  }

  std::string name;
  std::string description;
  std::map<std::string, Option> optionsByName;
  std::map<std::string, Section*> subsectionsByName;
  bool recursive;
};
