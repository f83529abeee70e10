#pragma once
// The advertisement rules: whether a request is for an advertisement and how sure
// that is (0 none, 1 and 2 suspect: the accelerator server decides, 3 remove here),
// and the host lists of the route choice. Every list and fixed value comes from a
// rule file ("adrules.txt" in the data folder, else the list shipped with the
// program), so that the lists are replaced without code changes.
//
// Rule file: UTF-8/ASCII text, '#' starts a comment line, "[section]" lines, one
// entry per line, fields separated by blanks:
//   [ad-hosts]            <mode> <pattern>
//   [path-scores]         <score 100|30|10> <host|url> <mode> <pattern> [<host-mode> <host-pattern>]
//   [flash]               <host|url> <mode> <pattern>
//   [adware-hosts]        <mode> <pattern>
//   [adware-exceptions]   <pattern>                     (host starts with it)
//   [oldstyle-pairs]      <host-pattern> <url-pattern>  (both contained)
//   [direct-hosts]        <mode> <pattern>   hosts that always go to the origin server
//   [online-direct-hosts] <mode> <pattern>   the same for the online service's connections
//   [values]              search-prefix <text> | portal-suffix <text> |
//                         client-program <name> | client-host <text>
// <mode> is a match kind of MatchUrl (1..10). Unknown sections are refused.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

class HttpHeaderReq;

class AdRules {
 public:
  static constexpr size_t kMaxFileBytes = 1 << 20;
  static constexpr size_t kMaxEntries = 8192;
  static constexpr size_t kMaxLineChars = 2000;
  static constexpr const char* kFileName = "adrules.txt";

  // Ad actions.
  static constexpr int kNoAd = 0;
  static constexpr int kSuspect = 1;
  static constexpr int kLikely = 2;
  static constexpr int kRemove = 3;

  struct Pattern {
    int mode = 0;
    std::string text;
  };
  struct ScoreRule {
    int score = 0;
    bool on_host = false;
    Pattern pattern;
    Pattern host;  // mode 0: any host
  };
  struct FlashRule {
    bool on_host = false;
    Pattern pattern;
  };
  struct HostPathPair {
    std::string host;
    std::string path;
  };

  // Parses a rule file; an error names the line ("line %d: ...") in message_out.
  static kv::Result<AdRules> Parse(std::string_view text, std::string* message_out = nullptr);
  // The list shipped with the program.
  static const AdRules& BuiltIn();
  // The data folder's "adrules.txt" when it is there and sound, else the built-in list
  // (a refused file is logged).
  static AdRules LoadDefault();
  // The process's rules (loaded on first use); Reload reads them again.
  static const AdRules& Get();
  static void Reload();

  // 0..3 for the request and the Aggressiveness setting (0..100). src_exe: the program
  // that the layered provider reported ("" when none).
  int AdClassify(const HttpHeaderReq& request, int aggressiveness, std::string_view src_exe = {}) const;
  bool IsAdHost(std::string_view host) const;
  // 0, 10, 30 or 100; flash_out: a Flash pattern matched.
  int PathScore(std::string_view host, std::string_view url, bool* flash_out) const;
  bool OldStyleCheck(const HttpHeaderReq& request, int aggressiveness) const;
  // 2 for an ad host or score 100, 1 for score 30, else 0.
  int AdLevel(std::string_view host, std::string_view url) const;
  bool IsAdwareClientHost(std::string_view host) const;
  // Route lists: the host goes straight to the origin server.
  bool IsDirectHost(std::string_view host) const;
  bool IsOnlineDirectHost(std::string_view host) const;

  std::vector<Pattern> ad_hosts;
  std::vector<ScoreRule> score_rules;
  std::vector<FlashRule> flash_rules;
  std::vector<Pattern> adware_hosts;
  std::vector<std::string> adware_exceptions;
  std::vector<HostPathPair> oldstyle_pairs;
  std::vector<Pattern> direct_hosts;
  std::vector<Pattern> online_direct_hosts;
  std::string search_prefix;
  std::vector<std::string> portal_suffixes;
  std::string client_program;
  std::string client_host;

 private:
  bool IsFromClient(std::string_view src_exe) const;
  bool EndsWithPortal(std::string_view text) const;
};
