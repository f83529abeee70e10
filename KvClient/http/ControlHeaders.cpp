/*
 * Builds the control headers of a request: a PQ-Version text encoding the configuration and the
 * user's settings, the parental-control level and the connection name. Text from the
 * configuration, the tag and the name passes through CleanHeaderValue, so no CR, LF or NUL reaches
 * a header.
 */
#include "http/ControlHeaders.h"

#include "Manager/ConfigRecord.h"
#include "http/HttpHeader.h"

namespace {

constexpr int kAggressiveHigh = 86;
constexpr int kAggressiveMedium = 70;
constexpr int kAggressiveLow = 50;

}  // namespace

int ImageLevel(const SettingsRecord& settings) {
  if (!settings.EnableAcceleration) return 0;
  // An ImageLoss outside 0 to 4 falls back to level 2; otherwise 0 to 4 maps to 0, 2, 4, 6, 8.
  if (settings.ImageLoss < 0 || settings.ImageLoss > 4) return 2;
  return 2 * settings.ImageLoss;
}

bool AdsRemovalOn(const ConfigRecord& config, const SettingsRecord& settings) {
  return config.HandleAdsOverride == 1 || (config.HandleAdsOverride == 0 && settings.AdsRemoval);
}

std::string ControlVersionText(const ConfigRecord& config, const SettingsRecord& settings, bool ftp,
                               std::string_view tag, int b_flag) {
  // Example: mode "x", plus 1, only the pages option, ImageLoss 2 with acceleration on, no tag and
  // nothing else set gives "2xrp4G".
  std::string v = "2" + CleanHeaderValue(config.mode_string);
  if (config.plus > 0) v += 'r';
  // FTP requests carry only the mode, the 'r' flag, the 'G' and the tag.
  if (!ftp) {
    const std::string level = std::to_string(ImageLevel(settings));
    const int bits = config.Options;
    const bool reduce = settings.EnableAcceleration && settings.ImageLoss != 0;
    if (bits & (kOptionPages | kOptionNoCompression)) v += "p" + level;
    if ((bits & kOptionImages) && reduce) v += "j" + level;
    if ((bits & kOptionMovies) && reduce) v += "m" + level;
    if (bits & kOptionAnimation) v += 'a';
    if (config.pq_switch > 0) v += 'f';
    if (settings.StopAnimation) v += 's';
    if (bits & kOptionNoCompression) v += 'n';
    if (b_flag == 1) v += "b1";
    if (b_flag == 2) v += "b2";
    if (AdsRemovalOn(config, settings)) {
      const int a = settings.Aggressiveness;
      // Aggressiveness 86 and up gives c3, 71 to 85 gives c2, 51 to 70 gives c1, and 50 or less
      // adds nothing.
      if (a >= kAggressiveHigh) {
        v += "c3";
      } else if (a > kAggressiveMedium) {
        v += "c2";
      } else if (a > kAggressiveLow) {
        v += "c1";
      }
    }
  }
  v += 'G';
  if (!tag.empty()) v += "#" + CleanHeaderValue(tag) + "#";
  return v;
}

void AddControlHeaders(HttpHeaderReq& request, std::string_view tag, int b_flag, const ConfigRecord& config,
                       const SettingsRecord& settings, std::string_view connection_name) {
  request.RemoveField("PQ-Version");
  request.AddField("PQ-Version", ControlVersionText(config, settings, request.IsFtp(), tag, b_flag));
  if (settings.ParentalControlActive >= 1) {
    request.ReplaceField("FPF", std::to_string(settings.ParentalControlActive));
  }
  std::string name = CleanHeaderValue(connection_name);
  // A name that is empty after cleaning is sent as kUnknownUserName.
  request.ReplaceField("X-Kelvarion-Username", name.empty() ? kUnknownUserName : name);
}

std::string CleanHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}
