#pragma once
// Finds and parses the header at the start of a receive buffer, plain or in a
// compressed header frame of the accelerator server.
#include <memory>
#include <string_view>

#include "http/HeaderCodec.h"
#include "http/HttpHeader.h"
#include "system/ByteBuffer.h"

// Header frames are decoded only for a response read from the accelerator server
// (route 2) with header compression on (Hzip >= 1) and the socket's inflater given;
// anything else that starts with "z;" is plain text.
struct HeaderFrameOptions {
  int hzip = 0;
  HeaderCodec* codec = nullptr;
  bool accelerator_route = false;
};

// direction 1 request, 2 response. Returns false while more bytes are needed; true
// when out holds a header: sound, minor (error level 1), or flagged with the major
// error level. A sound or minor header has been consumed from the buffer; a flagged
// one consumed nothing and has no text (its bytes stay for the caller). For a frame,
// the frame's bytes are consumed once it is complete and inflated.
bool FindHeader(int direction, ByteBuffer& buffer, std::unique_ptr<HttpHeader>& out,
                const HeaderFrameOptions& frames = {});

// The end of the header (position after "\n\r\n" or "\n\n", whichever comes first)
// within the text, or npos.
size_t FindHeaderEnd(std::string_view text);

// Plain text: no NUL and no control byte other than CR, LF and TAB (bytes of 0x80
// and above pass, for UTF-8 in cookies and file names).
bool IsPlainHeaderText(std::string_view text);
