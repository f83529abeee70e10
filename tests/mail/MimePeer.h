#pragma once
// Runs the independent peer tests/mail/mime_peer.py (Debian's Python, standard library)
// and coreutils, and moves bytes to and from them through files.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/KvClient/PeerScript.h"

namespace mimepeer {

using peer::HavePython;
using peer::ReadFile;
using peer::WriteFile;

// Exit status of a command line (the arguments are paths below a temporary folder and
// plain words, quoted here).
inline int Run(const std::string& program, const std::vector<std::string>& args, const std::string& redirect = "") {
  std::string cmd = program;
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += redirect.empty() ? " >/dev/null" : " " + redirect;
  int rc = std::system(cmd.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

inline int RunPeer(const std::vector<std::string>& args) {
  return Run("/usr/bin/python3 " KV_SOURCE_DIR "/tests/mail/mime_peer.py", args);
}

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

inline std::string Unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

// Rows of bytes through the peer: one hex line per row each way. Empty on failure.
inline std::vector<std::string> PeerRows(const std::string& command, const std::vector<std::string>& rows,
                                         const std::filesystem::path& dir) {
  std::string in;
  for (const auto& r : rows) in += Hex(r) + "\n";
  WriteFile(dir / "rows.in", in);
  if (RunPeer({command, (dir / "rows.in").string(), (dir / "rows.out").string()}) != 0) return {};
  std::vector<std::string> out;
  std::istringstream lines(ReadFile(dir / "rows.out"));
  for (std::string line; std::getline(lines, line);) out.push_back(Unhex(line));
  return out;
}

}  // namespace mimepeer
