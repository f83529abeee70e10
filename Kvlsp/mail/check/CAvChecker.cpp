/*
 * Hands each scan to the process's single engine and keeps that scan's verdict, names and notes;
 * missed_ is only ever set, never cleared.
 */
#include "CAvChecker.h"

#include "CAvEngine.h"

CAvChecker::CAvChecker() { CAvEngine::Instance().Load(); }

bool CAvChecker::Scan(std::string_view data, std::vector<std::string>& names, std::string_view objectName) {
  CAvScanResult r = CAvEngine::Instance().Scan(data, objectName);
  infected_ = r.infected;
  names_ = std::move(r.names);
  notes_ = std::move(r.notes);
  if (!r.scanned) missed_ = true;
  names = names_;
  return infected_;
}
