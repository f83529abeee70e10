#pragma once
// Which coder handles a transfer encoding or a header field, and the media-type index.
// Plain tables: nothing is built at load time.
#include <memory>
#include <string_view>

#include "CFieldCode.h"
#include "CMimeCode.h"

enum MimeMediaType {
  kMediaText = 0,
  kMediaImage,
  kMediaAudio,
  kMediaVideo,
  kMediaApplication,
  kMediaMultipart,
  kMediaMessage,
  kMediaUnknown,  // a type not in the list
};

// Index of a main media type (no regard to case); an empty type is text.
int MimeMediaTypeIndex(std::string_view main_type);

// The transfer encodings the model knows: the plain ones ("7bit", "8bit", "binary" or
// none), quoted-printable, base64 and uuencode ("x-uuencode", "uuencode", "x-uue",
// "uue"); any other value is unknown, and its content is kept as it stands.
enum class MimeTransferKind { kPlain, kQuotedPrintable, kBase64, kUuencode, kUnknown };
MimeTransferKind MimeTransferKindOf(std::string_view encoding);

// The coder of a transfer encoding: the plain coder that copies for the plain and the
// unknown ones.
std::unique_ptr<CMimeCodeBase> CreateTransferCoder(std::string_view encoding);

// The coder of a header field by its name (no regard to case).
std::unique_ptr<CFieldCodeBase> CreateFieldCoder(std::string_view name);

bool MimeEqualNoCase(std::string_view a, std::string_view b);
