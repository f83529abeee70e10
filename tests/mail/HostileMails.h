#pragma once
// The mails of tests/mail/pop3_mails.py "hostile" (NAME.eml), and what the mail check
// must make of each: the test file removed (and the removal said), a clean mail called
// scanned, or a mail passed on as it came (a file in it cannot be read whole).
namespace hostile {

enum class Label { kRemoved, kScanned, kAsItCame };

struct Mail {
  const char* name;
  Label label;
};

inline constexpr Mail kMails[] = {
    {"b64_control", Label::kRemoved},
    {"uu_cte", Label::kRemoved},
    {"uu_upper", Label::kRemoved},
    {"uu_folded", Label::kRemoved},
    {"uu_quoted", Label::kRemoved},
    {"uu_space_zero", Label::kRemoved},
    {"uu_noend", Label::kRemoved},
    {"uu_mode0644", Label::kRemoved},
    {"uu_preamble", Label::kRemoved},
    {"uu_two_files", Label::kRemoved},
    {"uu_in_text_plain", Label::kRemoved},
    {"uu_toplevel", Label::kRemoved},
    {"uu_no_mime", Label::kRemoved},
    {"uu_lf_lines", Label::kRemoved},
    {"uu_short_len", Label::kRemoved},
    {"n_markup", Label::kRemoved},
    {"n_ctrl", Label::kRemoved},
    {"n_long", Label::kRemoved},
    {"clean-inline", Label::kScanned},
    {"clean-inline-no-mime", Label::kScanned},
    {"clean-two-files", Label::kScanned},
    {"clean-inline-noend", Label::kAsItCame},
    {"clean-inline-short-count", Label::kAsItCame},
    {"clean-inline-blank-line", Label::kAsItCame},
};

}  // namespace hostile
