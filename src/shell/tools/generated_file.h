#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace tallyfern::tools {

// Writes `text` to `target` through a temporary file beside it, and replaces the target only
// when its content differs, so an unchanged input never triggers a rebuild downstream.
// Returns an empty string on success, else a description of the failure.
inline std::string write_if_different(const std::filesystem::path& target,
                                      const std::string& text) {
  {
    std::ifstream current(target, std::ios::binary);
    if (current) {
      std::string existing((std::istreambuf_iterator<char>(current)),
                           std::istreambuf_iterator<char>());
      if (existing == text) return {};
    }
  }
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return "cannot write " + temporary.string();
  }
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
  if (error) return "cannot replace " + target.string() + ": " + error.message();
  return {};
}

// Appends `bytes` as a C++ array initialiser body, sixteen values a line.
inline void append_byte_list(std::ostringstream& out, const unsigned char* bytes,
                             std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 16 == 0) out << "\n   ";
    out << " 0x" << kHex[bytes[i] >> 4] << kHex[bytes[i] & 0xf] << ',';
  }
  out << '\n';
}

}  // namespace tallyfern::tools
