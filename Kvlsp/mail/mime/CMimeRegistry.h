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

// "quoted-printable" and "base64" get their coders, any other value the plain coder.
std::unique_ptr<CMimeCodeBase> CreateTransferCoder(std::string_view encoding);

// The coder of a header field by its name (no regard to case).
std::unique_ptr<CFieldCodeBase> CreateFieldCoder(std::string_view name);

bool MimeEqualNoCase(std::string_view a, std::string_view b);
