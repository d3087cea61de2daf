// SPDX-License-Identifier: Apache-2.0
// Loads the library named by argv[1] with dlopen and prints every mapped
// file of this process whose name contains argv[2], one per line, from
// /proc/self/maps. The host has no run path of its own: what the library
// loads beside it is found through the library's run path alone.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY NAME\n", argv[0]);
    return 2;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const std::string::size_type slash = line.find('/');
    if (slash != std::string::npos && line.find(argv[2], slash) != std::string::npos) {
      files.insert(line.substr(slash));
    }
  }
  for (const std::string& file : files) {
    std::printf("%s\n", file.c_str());
  }
  return 0;
}
