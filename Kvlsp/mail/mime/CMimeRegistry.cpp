/*
 * Maps names read from a mail to the model's choices by comparing them against fixed tables
 * without regard to case: a main media type to its index, a transfer encoding to its kind and
 * coder, and a header field name to the coder for its value. A name found in no table falls back
 * to a default: the unknown media index, the plain copying transfer coder, or the base field
 * coder.
 */
#include "CMimeRegistry.h"

#include <cctype>

namespace {

// Listed in the order of MimeMediaType, so a position in this table is the enum value; a type
// added here needs its enum entry at the same place, before kMediaUnknown.
constexpr std::string_view kMediaTypes[] = {"text", "image", "audio", "video", "application", "multipart", "message"};

constexpr std::string_view kTextFields[] = {"Subject", "Comments", "Content-Description"};
constexpr std::string_view kAddressFields[] = {"From", "To", "Resent-To", "Cc", "Resent-Cc", "Bcc",
                                               "Resent-Bcc", "Reply-To", "Resent-Reply-To"};
constexpr std::string_view kParameterFields[] = {"Content-Type", "Content-Disposition"};

constexpr std::string_view kPlainEncodings[] = {"7bit", "8bit", "binary"};
constexpr std::string_view kUuencodings[] = {"x-uuencode", "uuencode", "x-uue", "uue"};

template <size_t N>
bool InList(const std::string_view (&list)[N], std::string_view name) {
  for (auto n : list) {
    if (MimeEqualNoCase(n, name)) return true;
  }
  return false;
}

}  // namespace

// Strings of different length never match; each byte goes through tolower as unsigned char, so
// bytes above 127 never reach tolower as negative values, and case follows the current C locale.
bool MimeEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int MimeMediaTypeIndex(std::string_view main_type) {
  // An empty main type counts as text rather than as unknown.
  if (main_type.empty()) return kMediaText;
  for (size_t i = 0; i < std::size(kMediaTypes); ++i) {
    if (MimeEqualNoCase(kMediaTypes[i], main_type)) return static_cast<int>(i);
  }
  return kMediaUnknown;
}

MimeTransferKind MimeTransferKindOf(std::string_view encoding) {
  // No encoding at all is treated like 7bit, 8bit or binary: the content is copied unchanged.
  if (encoding.empty() || InList(kPlainEncodings, encoding)) return MimeTransferKind::kPlain;
  if (MimeEqualNoCase(encoding, "quoted-printable")) return MimeTransferKind::kQuotedPrintable;
  if (MimeEqualNoCase(encoding, "base64")) return MimeTransferKind::kBase64;
  if (InList(kUuencodings, encoding)) return MimeTransferKind::kUuencode;
  return MimeTransferKind::kUnknown;
}

std::unique_ptr<CMimeCodeBase> CreateTransferCoder(std::string_view encoding) {
  switch (MimeTransferKindOf(encoding)) {
    case MimeTransferKind::kQuotedPrintable: return std::make_unique<CMimeCodeQP>();
    case MimeTransferKind::kBase64: return std::make_unique<CMimeCodeBase64>();
    case MimeTransferKind::kUuencode: return std::make_unique<CMimeCodeUu>();
    case MimeTransferKind::kPlain:
    // Plain and unknown encodings both get the base coder, so content in an unrecognised encoding
    // is passed through as it stands rather than rejected.
    case MimeTransferKind::kUnknown: break;
  }
  return std::make_unique<CMimeCodeBase>();
}

std::unique_ptr<CFieldCodeBase> CreateFieldCoder(std::string_view name) {
  // No name is in more than one of these lists, so the order of the checks does not change the
  // result.
  if (InList(kTextFields, name)) return std::make_unique<CFieldCodeText>();
  if (InList(kAddressFields, name)) return std::make_unique<CFieldCodeAddress>();
  if (InList(kParameterFields, name)) return std::make_unique<CFieldCodeParameter>();
  return std::make_unique<CFieldCodeBase>();
}
