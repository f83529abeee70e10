#pragma once
// The control headers of a request that goes to the accelerator server: "PQ-Version"
// (what the proxy can take and the digest of its reference page), "FPF" (parental
// control) and "X-Kelvarion-Username" (the dial-up connection's name).
#include <string>
#include <string_view>

#include "kvrclnt/include/kvrclnt.h"

struct ConfigRecord;
class HttpHeaderReq;

// Feature bits of the configuration record's Options.
inline constexpr int kOptionPages = 1;
inline constexpr int kOptionImages = 2;
inline constexpr int kOptionAnimation = 4;
inline constexpr int kOptionNoCompression = 8;
inline constexpr int kOptionMovies = 16;

inline constexpr const char* kUnknownUserName = "-unknown-";

// The image level: twice ImageLoss (0..4), 2 for any other value, 0 while
// acceleration is off.
int ImageLevel(const SettingsRecord& settings);
// Advertisement removal is on: HandleAdsOverride 1, or 0 with the AdsRemoval setting.
bool AdsRemovalOn(const ConfigRecord& config, const SettingsRecord& settings);

// The value of "PQ-Version". tag: the reference page's digest ("" none); b_flag: the
// ad action (1 or 2; others add nothing).
std::string ControlVersionText(const ConfigRecord& config, const SettingsRecord& settings, bool ftp,
                               std::string_view tag, int b_flag);

// Replaces "PQ-Version", sets "FPF" when parental control is active and
// "X-Kelvarion-Username" to the connection name (kUnknownUserName when empty).
void AddControlHeaders(HttpHeaderReq& request, std::string_view tag, int b_flag, const ConfigRecord& config,
                       const SettingsRecord& settings, std::string_view connection_name);

// A header value without CR, LF or NUL (they are dropped), so that text from outside
// can never end the field.
std::string CleanHeaderValue(std::string_view value);
