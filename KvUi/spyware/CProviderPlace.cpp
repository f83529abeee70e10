/*
 * Gathers provider entries from three sources in turn: the Winsock catalog, the preload lists and
 * the name-service modules. The parsers turn each configuration file's text into library or
 * service names. Every entry goes through OfferProvider, so only those named by the provider list
 * are kept, and a file over the size cap contributes nothing.
 */
#include "KvUi/spyware/CProviderPlace.h"

#include <algorithm>

#include "Kvlsp/preload/WinsockCatalog.h"
#include "KvUi/settings/lsp/CLayeredProviderEntry.h"
#include "KvUi/settings/lsp/CNameSpaceList.h"
#include "KvUi/settings/lsp/CProtocolCatalog.h"
#include "common/SplitString.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Splits on any of the separator characters and drops empty words, so runs of separators, and
// leading or trailing ones, add nothing.
std::vector<std::string> Words(std::string_view text, std::string_view separators) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  SplitString(text, '\n', lines, false);
  for (auto& line : lines) {
    // The comment is cut before the carriage return is checked, so a '\r' after a comment goes
    // with it.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

std::vector<fs::path> ConfFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code overloads keep a missing folder from throwing; it, or an error midway, just
  // ends the listing. Subfolders are not read, and sorting gives a stable order.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".conf") files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

CScanEntry ListedLibrary(int type, std::string name, std::string file, const fs::path& listedIn, bool machineWide) {
  CScanEntry e;
  e.type = type;
  e.name = std::move(name);
  e.command = std::move(file);
  e.shortcutPath = listedIn.string();
  e.machineWide = machineWide;
  return e;
}

}  // namespace

std::vector<std::string> CProviderPlace::ParsePreloadList(std::string_view text) {
  std::vector<std::string> libraries;
  for (const auto& line : Lines(text))
    for (auto& word : Words(line, " \t:")) libraries.push_back(std::move(word));
  return libraries;
}

std::vector<std::string> CProviderPlace::ParseEnvironmentPreload(std::string_view text) {
  std::vector<std::string> libraries;
  for (const auto& line : Lines(text)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 11, "LD_PRELOAD=") != 0) continue;
    std::string value = line.substr(start + 11);
    // Quotes are removed anywhere in the value, so LD_PRELOAD="/a.so:/b.so" gives "/a.so" and
    // "/b.so"; lines that set other variables are skipped.
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    value.erase(std::remove(value.begin(), value.end(), '\''), value.end());
    for (auto& word : Words(value, " \t:")) libraries.push_back(std::move(word));
  }
  return libraries;
}

std::vector<std::string> CProviderPlace::ParseNssServices(std::string_view text) {
  std::vector<std::string> services;
  for (const auto& line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    bool inAction = false;
    for (const auto& word : Words(std::string_view(line).substr(colon + 1), " \t")) {
      // "[NOTFOUND=return]" and its parts are actions, not services
      if (word.front() == '[') inAction = true;
      bool wasAction = inAction;
      if (word.back() == ']') inAction = false;
      if (wasAction) continue;
      if (std::find(services.begin(), services.end(), word) == services.end()) services.push_back(word);
    }
  }
  return services;
}

void CProviderPlace::Scan(CScanContext& context) {
  ScanCatalog(context);
  ScanPreload(context);
  ScanNameServices(context);
}

void CProviderPlace::ScanCatalog(CScanContext& context) {
  CProtocolCatalog catalog;
  if (catalog.EnumProtocols(true) == 0) {
    for (const auto& record : catalog.Protocols()) {
      // In the Winsock catalog a chain length of zero marks a layered protocol entry; base
      // protocols and protocol chains are passed over.
      if (record.ProtocolChain.ChainLen != 0) continue;
      CScanEntry e;
      e.type = kEntryLayeredProvider;
      e.name = kvcatalog::Narrow(record.szProtocol, WSAPROTOCOL_LEN + 1);
      e.command = CLayeredProviderEntry(record).GetProviderPath();
      e.machineWide = true;
      context.OfferProvider(std::move(e));
    }
  }
  // This runs whether or not the protocol enumeration succeeded.
  if (catalog.EnumNameSpaces(true) == 0) {
    const CNameSpaceList& spaces = catalog.NameSpaces();
    for (size_t i = 0; i < spaces.Count(); ++i) {
      CScanEntry e;
      e.type = kEntryNameSpace;
      e.name = spaces.Identifier(i);
      e.command = GetNameSpaceProviderPath(spaces[i].NSProviderId);
      e.machineWide = true;
      context.OfferProvider(std::move(e));
    }
  }
}

void CProviderPlace::ScanPreload(CScanContext& context) {
  // Each library becomes an entry named by its file name, with the library as listed as its
  // command and the file it came from as its shortcut path.
  auto offer = [&](const std::vector<std::string>& libraries, const fs::path& listedIn, bool machineWide) {
    for (const auto& library : libraries)
      context.OfferProvider(ListedLibrary(kEntryLayeredProvider, fs::path(library).filename().string(), library,
                                          listedIn, machineWide));
  };
  const auto& s = context.settings;
  // The preload file and the machine environment folders give machine-wide entries, and the user's
  // environment folder gives per-user ones.
  if (!s.preloadFile.empty()) offer(ParsePreloadList(ReadPlaceFile(s.preloadFile, kMaxListBytes)), s.preloadFile, true);
  for (const auto& folder : s.machineEnvironmentFolders)
    for (const auto& file : ConfFiles(folder)) offer(ParseEnvironmentPreload(ReadPlaceFile(file, kMaxListBytes)), file, true);
  if (!s.userEnvironmentFolder.empty())
    for (const auto& file : ConfFiles(s.userEnvironmentFolder))
      offer(ParseEnvironmentPreload(ReadPlaceFile(file, kMaxListBytes)), file, false);
}

void CProviderPlace::ScanNameServices(CScanContext& context) {
  const auto& s = context.settings;
  if (s.nsswitchFile.empty()) return;
  for (const auto& service : ParseNssServices(ReadPlaceFile(s.nsswitchFile, kMaxListBytes))) {
    std::string module = "libnss_" + service + ".so.2";
    std::string file = module;
    // The first folder, in settings order, that holds the module supplies the full path. If none
    // does, the bare module name stays the command; for example, "dns" gives "libnss_dns.so.2".
    for (const auto& folder : s.nssLibraryFolders) {
      std::error_code ec;
      if (fs::exists(folder / module, ec)) {
        file = (folder / module).string();
        break;
      }
    }
    context.OfferProvider(ListedLibrary(kEntryNameSpace, service, file, s.nsswitchFile, true));
  }
}

}  // namespace kv
