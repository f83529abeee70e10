#pragma once
// One record of the spyware database: a name and the items that identify its files.
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class ProtectedPaths;

class CSpywareSignature {
 public:
  // Items shorter than this would match far too much; they are dropped.
  static constexpr size_t kMinItemLength = 3;

  CSpywareSignature() = default;
  // Builds the items from a record's value: lower-cased, split at ';'; a '/' item is
  // turned into '\' form; a '\' item without a '.' is also a folder pattern (with a
  // trailing '\'). Items that are too short or whose folder would name a protected
  // folder are left out and their texts appended to `dropped`.
  // `protectedPaths`: the list to check folders against (default: the current one).
  CSpywareSignature(std::string name, std::string_view value, std::vector<std::string>* dropped = nullptr,
                    const ProtectedPaths* protectedPaths = nullptr);

  // True when a non-empty item occurs in the text (a canonical path).
  bool Matches(std::string_view canonicalText) const;
  // The first folder pattern that occurs in the text; empty when none does.
  std::string FirstFolderPattern(std::string_view canonicalText) const;

  std::string name;
  std::vector<std::string> items;
  std::vector<std::string> folderPatterns;
};

}  // namespace kv
