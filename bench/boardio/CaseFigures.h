// Helpers of the benchmarks that run each case in a child process: the
// figures the child wrote and the suite's smoke run.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace bench_case {

// The key=value lines a case wrote to path; empty when there are none.
inline std::map<std::string, double> ReadFigures(const std::string& path) {
  std::map<std::string, double> out;
  std::istringstream in(tarvo_test::FileExists(path) ? tarvo_test::ReadFile(path) : "");
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = atof(line.c_str() + eq + 1);
  }
  return out;
}

// Whether arg asks for the suite's smoke run (--benchmark_min_time below 1 s).
inline bool Smoke(const char* arg) {
  const char* name = "--benchmark_min_time=";
  return strncmp(arg, name, strlen(name)) == 0 && atof(arg + strlen(name)) < 1;
}

}  // namespace bench_case
