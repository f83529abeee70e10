/*
 * Holds the process-wide diagnostic settings and writes the image stages' messages. Fatal writes
 * when a stream is present and then always throws ConvFatalError. Message writes only while
 * diagnostics are on, and Issue always writes, with its own prefix.
 */
#include "ConvSupport.h"

#include <cstdarg>

namespace {
bool g_diagnostics = false;
// Tells a stream never set, which means stderr, from one explicitly set to null, which drops
// output.
bool g_stream_set = false;
std::FILE* g_stream = nullptr;

std::FILE* DiagnosticStream() { return g_stream_set ? g_stream : stderr; }
}  // namespace

void ConvSupport::Fatal(const char* format, ...) {
  if (std::FILE* f = DiagnosticStream()) {
    std::fprintf(f, "%s: ", "FATAL ERROR");
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
  }
  throw ConvFatalError();
}

void ConvSupport::Message(const char* format, ...) {
  std::FILE* f = DiagnosticStream();
  if (!g_diagnostics || !f) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fputc('\n', f);
}

void ConvSupport::Issue(const char* format, ...) {
  std::FILE* f = DiagnosticStream();
  if (!f) return;
  std::fputs("is$ue: ", f);
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fputc('\n', f);
}

void ConvSupport::SetDiagnostics(bool on) { g_diagnostics = on; }
bool ConvSupport::Diagnostics() { return g_diagnostics; }

void ConvSupport::SetDiagnosticStream(std::FILE* stream) {
  g_stream_set = true;
  g_stream = stream;
}

int ConvSupport::MaxvalToBits(long maxval) {
  // Example: maxval 255 takes eight shifts to reach 0, giving 8 bits, and 256 gives 9.
  if (maxval <= 1) return 1;
  if (maxval > 65535) Fatal("maxval of %ld is too large!", maxval);
  int bits = 0;
  while (maxval > 0) {
    ++bits;
    maxval >>= 1;
  }
  return bits;
}
