/*
 * Turns one database record value into match items and folder patterns, then tests canonical path
 * text against them. The constructor lower-cases and splits the value at ';'. It moves '/' items
 * to '\' form and drops short items and folder items that would name a protected folder. Matches
 * and FirstFolderPattern then do plain substring searches over the kept lists.
 */
#include "KvUi/spyware/CSpywareSignature.h"

#include <algorithm>
#include <optional>

#include "KvUi/spyware/CScanEntry.h"
#include "KvUi/spyware/ProtectedPaths.h"
#include "common/SplitString.h"

namespace kv {

CSpywareSignature::CSpywareSignature(std::string signatureName, std::string_view value,
                                     std::vector<std::string>* dropped, const ProtectedPaths* protectedPaths)
    : name(std::move(signatureName)) {
  std::optional<ProtectedPaths> current;
  auto names = [&](const std::string& folder) {
    // The protected list is only built on the first folder check, and only when none was passed
    // in; current owns it until the constructor returns.
    if (!protectedPaths) protectedPaths = &current.emplace(ProtectedPaths::Current());
    return protectedPaths->NamesProtectedFolder(folder);
  };
  std::vector<std::string> pieces;
  SplitString(LowerAscii(value), ';', pieces, true);
  for (auto& item : pieces) {
    // For example, "/tmp/x" becomes "\tmp\x", so it also goes through the folder test below.
    if (!item.empty() && item[0] == '/') std::replace(item.begin(), item.end(), '/', '\\');
    if (item.empty()) {
      items.push_back(item);  // kept; an empty item never matches
      continue;
    }
    // "\foo\bar" counts as a folder, while "\foo\bar.exe" does not.
    bool isFolder = item[0] == '\\' && item.find('.') == std::string::npos;
    if (item.size() < kMinItemLength || (isFolder && names(item))) {
      if (dropped) dropped->push_back(name + ": " + item);
      continue;
    }
    items.push_back(item);
    if (isFolder) folderPatterns.push_back(item.back() == '\\' ? item : item + '\\');
  }
}

bool CSpywareSignature::Matches(std::string_view canonicalText) const {
  return std::any_of(items.begin(), items.end(), [&](const std::string& item) {
    return !item.empty() && canonicalText.find(item) != std::string_view::npos;
  });
}

std::string CSpywareSignature::FirstFolderPattern(std::string_view canonicalText) const {
  for (const auto& pattern : folderPatterns)
    if (canonicalText.find(pattern) != std::string_view::npos) return pattern;
  return {};
}

}  // namespace kv
