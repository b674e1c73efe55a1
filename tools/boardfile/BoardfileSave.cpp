#include "BoardfileSave.h"

std::vector<std::string> provide_all(const std::vector<Boardfile*>& files) {
  return provide_all(std::vector<Configfile*>(files.begin(), files.end()));
}
