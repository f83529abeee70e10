/*
 * Holds the shared parts of the start-up places: a bounded file reader, the routing of found
 * entries, and the list of places a scan walks. Each place's Scan builds CScanEntry values and
 * passes them to a CScanContext, which asks the database and appends to the lists it was built
 * over.
 */
#include "KvUi/spyware/CAutoStartPlace.h"

#include <fstream>

#include "KvUi/spyware/CBrowserExtensionPlace.h"
#include "KvUi/spyware/CCrontabPlace.h"
#include "KvUi/spyware/CProviderPlace.h"
#include "KvUi/spyware/CRunKeyPlace.h"
#include "KvUi/spyware/CStartupFolderPlace.h"
#include "KvUi/spyware/CSystemdUnitPlace.h"

namespace kv {

CAutoStartPlace::~CAutoStartPlace() = default;

std::string ReadPlaceFile(const std::filesystem::path& file, size_t cap) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  // Reading one byte past the cap tells a file of exactly cap bytes from a larger one. With cap 4,
  // a 4-byte file comes back whole and a 5-byte file gives an empty string.
  std::string text(cap + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text.size() > cap ? std::string() : text;
}

void CScanContext::Offer(CScanEntry entry) {
  // The ignore check runs first, so an ignored entry reaches neither list whatever Classify says.
  if (database_.IsIgnored(entry)) return;
  if (database_.Classify(entry))
    spyware_.Add(entry);
  else
    other_.Add(entry);
}

void CScanContext::OfferWithoutProgram(CScanEntry entry) {
  if (!database_.IsIgnored(entry)) other_.Add(entry);
}

void CScanContext::OfferProvider(CScanEntry entry) {
  if (database_.IsIgnored(entry) || !database_.IsListedProvider(entry)) return;
  spyware_.Add(entry);
  Count(kCountProviders);
}

std::vector<std::unique_ptr<CAutoStartPlace>> MakeAutoStartPlaces() {
  std::vector<std::unique_ptr<CAutoStartPlace>> places;
  places.push_back(std::make_unique<CStartupFolderPlace>());
  places.push_back(std::make_unique<CRunKeyPlace>());
  places.push_back(std::make_unique<CSystemdUnitPlace>());
  places.push_back(std::make_unique<CCrontabPlace>());
  places.push_back(std::make_unique<CBrowserExtensionPlace>(CBrowserExtensionPlace::kHelperObjects));
  places.push_back(std::make_unique<CBrowserExtensionPlace>(CBrowserExtensionPlace::kToolbars));
  places.push_back(std::make_unique<CProviderPlace>());
  return places;
}

}  // namespace kv
