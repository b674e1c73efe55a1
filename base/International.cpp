/*
 * Chooses the language of user-visible texts and translates them through one shared list. The
 * other functions read Lang, so InitConfigs has to run first: InitList loads nothing while Lang is
 * 0. In English, the std::string overload of ztxt also overwrites its argument.
 */
#include "International.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZHostSystem.h"

int Lang = 0;
ZTranslateList StrStore;

bool InitConfigs() {
  Lang = 1;
  std::string path = ZHostSystem::GetWorkDirectory();
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += "/config/language.cfg";
  FILE* f = fopen(path.c_str(), "r");
  if (f) {
    char line[256];
    // Only the exact text PT (no blank, no CR) selects Portuguese.
    if (fgets(line, sizeof line, f)) {
      size_t n = strlen(line);
      if (n && line[n - 1] == '\n') line[--n] = 0;
      if (strcmp(line, "PT") == 0) Lang = 0;
    }
    fclose(f);
  } else {
    // Consulted only if the file cannot be opened; an empty file leaves English.
    const char* lang = getenv("LANG");
    if (lang && strncmp(lang, "pt_BR", 5) == 0) Lang = 0;
  }
  return Lang == 1;
}

bool InitList(std::string path) {
  if (Lang != 1) return false;
  return StrStore.GenerateList(path.c_str(), "EN") != 0;
}

const char* ztxt(const char* text) {
  if (Lang != 1) return text;
  return StrStore.GetTranslationOf(text);
}

std::string ztxt(std::string& text) {
  if (Lang == 1) text = StrStore.GetTranslationOf(text.c_str());
  return text;
}
