#pragma once
// The checker of one mail: scans its parts through the process's engine and keeps what
// the last scan found. Construction loads the engine's library (throws
// CLastWinErrExptn when it cannot); a missing or failing engine scans nothing, and the
// checker remembers that, so that no mail is called scanned when it was not.
#include <string>
#include <string_view>
#include <vector>

class CAvChecker {
 public:
  CAvChecker();
  virtual ~CAvChecker() = default;

  // True when the engine reported the object infected. `names` receives the infected
  // objects found (empty when none); Notes() the suspicious ones.
  virtual bool Scan(std::string_view data, std::vector<std::string>& names, std::string_view objectName);

  const std::vector<std::string>& Notes() const { return notes_; }
  // Some object of this checker could not be scanned (engine not started, no scan
  // entry point, a scan that failed).
  bool Missed() const { return missed_; }

 private:
  bool infected_ = false;
  std::vector<std::string> names_;
  std::vector<std::string> notes_;
  bool missed_ = false;
};

class CAvMimeChecker : public CAvChecker {};
