/*
 * Reads a whole file in binary mode into a string, so tests can compare contents byte for byte.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace webshell::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace webshell::testing
