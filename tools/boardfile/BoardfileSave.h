// Writing a set of board files.
#pragma once

#include <string>
#include <vector>

#include "Boardfile.h"

// Writes every file in order, whatever failed before; the messages that the
// failed saves added (empty when every file was written).
std::vector<std::string> provide_all(const std::vector<Boardfile*>& files);
