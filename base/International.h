// Language of the user-visible texts: chosen once per process by
// InitConfigs; ztxt translates a Portuguese text when English is active.
#pragma once

#include <string>

#include "ZTranslateList.h"

// 0 Portuguese, 1 English; 0 until InitConfigs runs.
extern int Lang;
extern ZTranslateList StrStore;

// Chooses the language from language.cfg in the configuration directory
// (first line exactly "PT": Portuguese) or, without that file, from LANG
// ("pt_BR" prefix: Portuguese). True for English.
bool InitConfigs();
// Loads a translation file when English is active; false otherwise.
bool InitList(std::string path);

const char* ztxt(const char* text);
std::string ztxt(std::string& text);
