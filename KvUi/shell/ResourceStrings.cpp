/*
 * Holds the user interface's strings in a constant table sorted by number, looks them up by binary
 * search and fills printf-style placeholders. FormatText substitutes text arguments, never
 * numbers; callers convert values to strings first. FormatResString chains the lookup and the
 * fill, so an unknown number yields an empty result whatever the arguments.
 */
#include "KvUi/shell/ResourceStrings.h"

#include <algorithm>
#include <iterator>

namespace kv {
namespace {

// One table row: the string's number and its text, a literal with static lifetime.
struct Entry {
  uint32_t id;
  const char* text;
};

// Sorted by id.
constexpr Entry kStrings[] = {
    {101, "&About..."},
    {109, "Password must be repeated exactly"},
    {110, "Please enter site"},
    {111, "No site selected"},
    {112, "Warning! All users are prevented from browsing."},
    {114, "Warning! %s is prevented from browsing"},
    {116, "Warning! %s are prevented from browsing"},
    {117, "No items to remove."},
    {118, "All Users"},
    {119, "This User"},
    {120, "No spyware found."},
    {121, "No other software found."},
    {122, "Type"},
    {123, "Name"},
    {124, "Scope"},
    {125, "Path"},
    {126, "Time"},
    {129, "Duplicate site found"},
    {130, "All users are protected"},
    {131, "Checked users are protected"},
    {132, "Select a user from the list whose settings you would like to apply to %s"},
    {133, "No user selected"},
    {134, "List of blocked sites"},
    {135, "List of allowed sites"},
    {136, "Please close your web browsers now.  Otherwise we may be unsuccessful in removing "
          "certain categories of spyware.\nDo you want to continue now?"},
    {137, "Please enable %s"},
    {138, "You don't have sufficient administrative rights to perform complete scan and removal of "
          "spyware.\nYou may view the list of detected entries but this list is likely to be incomplete, "
          "too.\nPlease log in as an administrator on this computer and scan again."},
    {139, "Unexpected error occured while saving Parental Control settings. Parental control settings may not be saved."},
    {141, "Important!\n\nWrite down the password and keep it in a safe place.\n\nIf you forget the password, you will not be able to edit Parental Control or to upgrade, un-install or disable %s."},
    {142, "The spyware database is missing because you installed the client off-line and never connected "
          "to the Internet.\nPlease connect to the Internet and visit your vendor's website, and try again."},
    {143, "The programs that you selected are not necessarily malicious and they in fact may be required "
          "for your computer to run properly.\nAre you sure you want to continue?"},
    {150, "Parental Control Settings"},
    {151, "English (U.S.)"},
    {152, "No spyware detected!"},
    {153, "Warning! Spyware detected!"},
    {154, "Remove"},
    {155, "Restore"},
    {200, "Password must have %d...%d characters"},
    {201, "Invalid password: that is not the parental-control password of this computer."},
    {1031, "Not installed"},
    {1076, "&Next  >"},
    {1077, "&Ok"},
    {1078, "&Cancel"},
    {1079, "&Help"},
    {1080, "&Repair  >"},
    {1081, "&Install  >"},
    {1083, "%d kbps"},
    {1085, "%s cannot start until a restart of the computer completes its previous installation."},
    {1088, "%s was not installed. Do you want to exit the installation program?"},
    {1089, "%s was not repaired. Do you want to exit the installation program?"},
    {1091, " Please restart your computer now."},
    {1092, "enabled"},
    {1093, "disabled"},
    {1099, "Upgrade of IE 5.0 to IE 6 recommended."},
    {1101, "Welcome to %s!"},
    {1109, "Do you want to remove %s from this computer?\n\nAll components of %s will be removed."},
    {1113, "%s was enabled."},
    {1114, "%s was not enabled. Failure."},
    {1115, "%s was disabled."},
    {1116, "%s was not disabled"},
    {1121, "Installation successful."},
    {1122, "Installation failed."},
    {1123, "%s was successfully un-installed."},
    {1124, "%s un-installation failed."},
    {1125, "\n\nDo you want to restart your computer now?"},
    {1126, "%s is properly set up now."},
    {1128, "To view/modify settings, right click the %s icon"},
    {1129, " Status: "},
    {1130, " Effective Speed "},
    {1131, "Check later"},
    {1132, "broadband"},
    {1133, "Operation has failed: insufficient access rights. Please log on as an administrator to do "
           "this operation."},
    {1134, "%s is installed on this computer but not yet enabled for you. Do you want to enable it for your user "
           "account now? (recommended)"},
    {1135, "Additional info (for technical support): %s %s.\n\n"},
    {1137, "%s Warning!  Software conflict identified!  %s will now disable. Please stop the conflicting "
           "Internet program, then enable  %s again.  (Support Info: %s.)"},
    {1138, "%s Warning!  The computer is about to perform an operation,  non-supported by %s.  The host "
           "name is '%s'.  Press Yes to disable %s now.  Enable %s when the operation is complete.\n\n  "
           "Do you want to disable %s now?"},
    {1140, "The service was uninstalled successfully."},
    {1142, "The program could not install the service on  this computer.\nThis program requires Windows 95 "
           "or later and Internet Explorer 4.01 or later."},
    {1143, "Congratulations!\nYou are ready to use the %s service."},
    {1144, "Congratulations!\nYou are ready to use the %s service."},
    {1147, "The setup did not find suitable dial-up connections.\nThe service was not installed."},
    {1150, "< &Back"},
    {1151, "Disabled"},
    {1152, "Enabled"},
    {1162, "Show with Full Quality"},
};

}  // namespace

// lower_bound only works because kStrings is in ascending id order; a row added out of order can
// make lookups of its neighbours fail.
std::string LoadResString(uint32_t id) {
  auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                             [](const Entry& e, uint32_t v) { return e.id < v; });
  // lower_bound returns the first row with id not below the one asked for. For 1000 it lands on
  // 1031, whose id differs, so the result is empty; past the last row, 1163 gives end.
  if (it == std::end(kStrings) || it->id != id) return {};
  return it->text;
}

// Copies the format one character at a time, handling '%' together with the character after it.
// Example: "%d kbps" with {"56"} gives "56 kbps". "100%%" gives "100%". A '%' followed by any
// other character, such as "%x", is copied as is, and so is a '%' in the final position. Arguments
// are appended verbatim and never scanned again, so a "%s" inside an argument stays literal.
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char n = format[i + 1];
      if (n == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (n == 's' || n == 'd') {
        // When the arguments have run out, the placeholder is still skipped and leaves nothing in
        // the output; arguments left over at the end are ignored.
        if (arg != args.end()) out += *arg++;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// For an id the table lacks, FormatText receives an empty format and returns an empty string.
std::string FormatResString(uint32_t id, std::initializer_list<std::string_view> args) {
  return FormatText(LoadResString(id), args);
}

}  // namespace kv
