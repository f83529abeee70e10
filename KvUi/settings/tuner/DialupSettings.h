#pragma once
// Direct-connection entries for the dial-up connections of the phone book.
#include <string>

#include "KvUi/settings/tuner/TunerRecords.h"
#include "platform/RegistryKey.h"

namespace kv {

// For every phone-book entry whose name has no value in the Connections key yet and
// does not contain "juno" (any case), writes a direct-only blob of the size of
// "DefaultConnectionSettings" (12 bytes when that is missing or shorter). A failure
// adds "#200" to `log`; a failed enumeration writes "RasEnumEntries failed on NT :
// Error %d\n". When `oldRecord` is given, each entry made is recorded there as
// "delete~<name>", so that a restore takes it away again. False when a write failed.
bool SetDefaultDialupSettings(const RegistryKey& connections, std::string& log,
                              const RecordKey* oldRecord = nullptr);

}  // namespace kv
