#pragma once
// Runs the accelerator-side coder tools/kv_frames.py with Debian's Python.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace peer {

inline bool HavePython() { return ::access("/usr/bin/python3", X_OK) == 0; }

// Exit status of the script run with these arguments (no shell quoting needed: the
// arguments are paths below a temporary folder and simple words).
inline int RunFrames(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 " KV_SOURCE_DIR "/tools/kv_frames.py";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/null";
  int rc = std::system(cmd.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

}  // namespace peer
