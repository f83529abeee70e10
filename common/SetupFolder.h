#pragma once
// The program folder that setup made and copied the product's files into, kept as the
// machine's value "SetupFolder" of the product key (HKEY_LOCAL_MACHINE). An uninstall
// removes program files only from that folder: a build tree that was registered where
// it lies (KvUi /RegServer /INSTALL run from it) keeps its files.
#include <filesystem>
#include <string>

namespace kv {

// The stored folder; empty when none is stored or it cannot be read.
std::string StoredSetupFolder();
// Stores the folder (an empty one removes the value); false when not written.
bool StoreSetupFolder(const std::string& folder);
// True when the stored folder and `folder` are the same existing folder.
bool IsSetupFolder(const std::filesystem::path& folder);

}  // namespace kv
