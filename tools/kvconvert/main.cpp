// kvconvert: runs one converter on a file as the engine does: the whole input
// in one ConvStream, one output room, create/convert/free. The exit status is
// the converter's result code (codes above 255 are mapped, see Usage); 1 means
// the tool itself failed (arguments, files).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KvClient/converters/ConvStream.h"
#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterBmp2Gif.h"
#include "KvClient/converters/ConverterBoundary.h"
#include "KvClient/converters/ConverterJ2k2Jpeg.h"

namespace {

constexpr std::uint64_t kMaxInputBytes = 256u << 20;
constexpr std::uint64_t kMaxRoomBytes = 0xFFFFFFFFu;
constexpr int kToolFailure = 1;

using RunFunction = int (*)(ConvStream&, const ConvParams*);

// Create, convert once, free, through the engine's functions.
template <auto Init, auto Convert, auto Free>
int RunThroughApi(ConvStream& stream, const ConvParams* params) {
  auto* converter = Init(nullptr, params);
  if (!converter) return -1;
  int code = Convert(converter, &stream);
  Free(converter);
  return code;
}

// A frame (record section, then BMP) or a plain BMP, which gets an empty record section.
int RunBmp2Gif(ConvStream& stream, const ConvParams* params) {
  std::vector<std::uint8_t> framed;
  ConvStream job = stream;
  if (stream.avail_in >= 2 && stream.next_in[0] == 'B' && stream.next_in[1] == 'M') {
    framed.assign(4, 0);
    framed.insert(framed.end(), stream.next_in, stream.next_in + stream.avail_in);
    job.next_in = framed.data();
    job.avail_in = static_cast<std::uint32_t>(framed.size());
  }
  auto* converter = CreateConverter<ConverterBmp2Gif>(nullptr, params);
  if (!converter) return -1;
  int code = RunConverterGuarded(converter, &job);
  FreeConverter(converter);
  if (code == kConvOk) {
    stream.next_in += stream.avail_in;
    stream.total_in = stream.avail_in;
    stream.avail_in = 0;
    stream.next_out = job.next_out;
    stream.avail_out = job.avail_out;
    stream.total_out = job.total_out;
  }
  return code;
}

// The JPEG 2000 decoder's 8-bit image as a binary PGM (grey) or PPM (colour).
int RunJ2k2Pnm(ConvStream& stream, const ConvParams* params) {
  ConverterJ2k2Jpeg* converter = initConverterJ2k2Jpeg(nullptr, params);
  if (!converter) return -1;
  ConverterJ2k2Jpeg::Image image;
  int code;
  try {
    code = converter->Decode(stream, image);
  } catch (...) {
    code = kConvException;
  }
  freeConverterJ2k2Jpeg(converter);
  if (code != kConvOk) return code;
  const std::string header = std::string(image.components == 1 ? "P5" : "P6") + "\n" + std::to_string(image.width) +
                             " " + std::to_string(image.height) + "\n255\n";
  const std::uint64_t size = header.size() + image.pixels.size();
  if (size > stream.avail_out) return kConvOutputTooSmall;
  std::memcpy(stream.next_out, header.data(), header.size());
  std::memcpy(stream.next_out + header.size(), image.pixels.data(), image.pixels.size());
  stream.next_in += stream.avail_in;
  stream.total_in = stream.avail_in;
  stream.avail_in = 0;
  stream.next_out += size;
  stream.avail_out -= static_cast<std::uint32_t>(size);
  stream.total_out = static_cast<std::uint32_t>(size);
  return kConvOk;
}

// The default output room: 16 times the input and 64 KB (compressed images may grow
// several times; LZW of noise grows up to 12 bits a pixel).
std::uint64_t RoomFromInput(const std::vector<std::uint8_t>& input) {
  return 16 * static_cast<std::uint64_t>(input.size()) + 65536;
}

// A movie's bitmaps may be compressed a hundred times and more.
std::uint64_t RoomForMovie(const std::vector<std::uint8_t>& input) {
  return std::max<std::uint64_t>(RoomFromInput(input), 64u << 20);
}

// A JPEG 2000 image's room from its SIZ marker segment, which follows SOC: the image's
// samples (at most 3 components reach the output) twice over, which holds its PNM and
// any JPEG of it, plus 64 KB for headers. A stream without a readable SIZ gets the
// default room; the decoder refuses it anyway.
std::uint64_t RoomFromJ2kHeader(const std::vector<std::uint8_t>& input) {
  const auto be = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | input[at + i];
    return v;
  };
  // SOC, SIZ, Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, 4 tile words, Csiz
  if (input.size() < 42 || be(0, 2) != 0xFF4F || be(2, 2) != 0xFF51) return RoomFromInput(input);
  const std::uint64_t x = be(8, 4), y = be(12, 4), x0 = be(16, 4), y0 = be(20, 4), c = be(40, 2);
  if (x <= x0 || y <= y0 || c == 0) return RoomFromInput(input);
  return 2 * (x - x0) * (y - y0) * std::min<std::uint64_t>(c, 3) + 65536;
}

struct Kind {
  const char* name;
  RunFunction run;
  const char* what;
  std::uint64_t (*room)(const std::vector<std::uint8_t>&) = RoomFromInput;  // the default output room
};

// One line per converter kind; a converter with the engine's three functions joins as
//   {"pwc2gif", RunThroughApi<initConverterPWC2Gif, convertPWC2Gif, freeConverterPWC2Gif>, "PWC stream to GIF"},
const Kind kKinds[] = {
    {"bmp2gif", RunBmp2Gif, "a BMP (or a frame: record section and BMP) to GIF"},
    {"pwc2gif", RunThroughApi<initConverterPWC2Gif, convertPWC2Gif, freeConverterPWC2Gif>,
     "a PWC stream (every frame) to GIF"},
    {"j2k2jpeg", RunThroughApi<initConverterJ2k2Jpeg, convertJ2k2Jpeg, freeConverterJ2k2Jpeg>,
     "a JPEG 2000 code-stream to JPEG", RoomFromJ2kHeader},
    {"j2k2pnm", RunJ2k2Pnm, "a JPEG 2000 code-stream to PGM/PPM (the decoder's 8-bit image)",
     RoomFromJ2kHeader},
    {"kvswf2swf", RunThroughApi<initConverterKvSwf2Swf, convertKvSwf2Swf, freeConverterKvSwf2Swf>,
     "a recompressed movie container to SWF", RoomForMovie},
};

// Exit statuses for result codes that do not fit in 8 bits.
struct LargeCode {
  int code;
  int status;
};
const LargeCode kLargeCodes[] = {
    {kConvGifStage, 230}, {kConvPwcFrame, 231}, {kConvJpegStage, 232},    {kConvBadContainer, 233},
    {kConvNoStreams, 234}, {kConvOldPwcHeader, 235}, {kConvOldPwcMagic, 236},
};

int ExitStatusOf(int code) {
  if (code >= 0 && code < 230) return code;
  for (const auto& c : kLargeCodes)
    if (c.code == code) return c.status;
  return 255;
}

void Usage() {
  std::fprintf(stderr,
               "usage: kvconvert [--room BYTES] <kind> <input> <output> [quality]\n"
               "kinds:\n");
  for (const auto& k : kKinds) std::fprintf(stderr, "  %-10s %s\n", k.name, k.what);
  std::fprintf(stderr,
               "The exit status is the converter's result code; codes above 255 exit as\n");
  for (const auto& c : kLargeCodes) std::fprintf(stderr, "  %d -> %d\n", c.code, c.status);
  std::fprintf(stderr, "and 1 when kvconvert itself fails.\n");
}

bool ParseNumber(const char* text, std::uint64_t max, std::uint64_t& out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || text[0] == '-' || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args;
  std::uint64_t room = 0;
  bool room_given = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--room") == 0) {
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], kMaxRoomBytes, room)) {
        std::fprintf(stderr, "kvconvert: --room needs a number of bytes up to %llu\n",
                     static_cast<unsigned long long>(kMaxRoomBytes));
        return kToolFailure;
      }
      room_given = true;
      ++i;
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      Usage();
      return 0;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() < 3 || args.size() > 4) {
    Usage();
    return kToolFailure;
  }
  const Kind* kind = nullptr;
  for (const auto& k : kKinds)
    if (std::strcmp(k.name, args[0]) == 0) kind = &k;
  if (!kind) {
    std::fprintf(stderr, "kvconvert: unknown kind \"%s\"\n", args[0]);
    Usage();
    return kToolFailure;
  }
  ConvParams params;
  if (args.size() == 4) {
    std::uint64_t q = 0;
    if (!ParseNumber(args[3], 100, q) || q == 0) {
      std::fprintf(stderr, "kvconvert: quality must be a number from 1 to 100, not \"%s\"\n", args[3]);
      return kToolFailure;
    }
    params.param = static_cast<std::int32_t>(q);
  }

  std::ifstream in(args[1], std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "kvconvert: cannot open %s: %s\n", args[1], std::strerror(errno));
    return kToolFailure;
  }
  const std::streamoff length = in.tellg();
  std::vector<std::uint8_t> input;
  if (length >= 0 && static_cast<std::uint64_t>(length) <= kMaxInputBytes) {
    input.resize(static_cast<std::size_t>(length));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(input.data()), length);
  }
  if (length < 0 || in.bad() || static_cast<std::uint64_t>(length) > kMaxInputBytes) {
    std::fprintf(stderr, "kvconvert: cannot read %s (or it is larger than %llu bytes)\n", args[1],
                 static_cast<unsigned long long>(kMaxInputBytes));
    return kToolFailure;
  }
  if (!room_given) room = std::min(kind->room(input), kMaxRoomBytes);
  // Not filled: the pages the converter never writes are never touched.
  std::unique_ptr<std::uint8_t[]> output;
  try {
    output.reset(new std::uint8_t[static_cast<std::size_t>(room) + 1]);  // +1: never a null buffer
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "kvconvert: no memory for %llu bytes of output\n", static_cast<unsigned long long>(room));
    return kToolFailure;
  }
  input.push_back(0);  // never a null buffer, also for an empty file

  ConvStream stream;
  stream.next_in = input.data();
  stream.avail_in = static_cast<std::uint32_t>(input.size() - 1);
  stream.next_out = output.get();
  stream.avail_out = static_cast<std::uint32_t>(room);
  const int code = kind->run(stream, args.size() == 4 ? &params : nullptr);
  if (code < 0) {
    std::fprintf(stderr, "kvconvert: %s: the converter could not be created\n", kind->name);
    return kToolFailure;
  }
  if (code != kConvOk) {
    std::fprintf(stderr, "kvconvert: %s failed: result %d (%s)\n", kind->name, code, ConvResultText(code));
    return ExitStatusOf(code);
  }
  const std::uint64_t produced = room - stream.avail_out;
  std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(output.get()), static_cast<std::streamsize>(produced));
  out.close();
  if (!out) {
    std::fprintf(stderr, "kvconvert: cannot write %s: %s\n", args[2], std::strerror(errno));
    return kToolFailure;
  }
  return 0;
}
