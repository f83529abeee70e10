// Inputs found by long fuzzing runs, each far more costly than its size before the
// conversion budgets: every one finishes, each in a process of its own whose CPU time
// is capped, with the output room the engine reserves for its bytes and, for JPEG 2000
// pictures, with the room the engine plans for the picture they declare (where no
// room refuses them, the budget does). The caps show a frozen conversion (they stood
// at seconds to minutes), not a speed figure.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterJ2k2Jpeg.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// CPU seconds a child may take: a frozen conversion took far longer.
constexpr rlim_t kCpuSeconds = 20;
// Peak memory a child may reach (sanitizer builds count their shadow too).
constexpr long kMaxRssKb = 1L << 20;

enum class Kind { kJ2k, kMovie };

// The engine's output reservation for a payload of `size` bytes.
std::uint32_t EngineRoom(Kind kind, std::uint64_t size) {
  const std::uint64_t spread = std::min<std::uint64_t>(5 * size, 524288);
  return static_cast<std::uint32_t>(std::max(spread, (kind == Kind::kJ2k ? 2 : 3) * size) + 102400);
}

// The room the engine plans for a conversion: for a JPEG 2000 picture, enough for the
// JPEG of the picture it declares.
std::uint32_t PlannedRoom(Kind kind, const Bytes& in) {
  const std::uint64_t reserved = EngineRoom(kind, in.size());
  if (kind != Kind::kJ2k) return static_cast<std::uint32_t>(reserved);
  return static_cast<std::uint32_t>(std::max(reserved, ConverterJ2k2Jpeg::NeedsOf(in.data(), in.size()).room));
}

int Convert(Kind kind, Bytes& in, std::uint32_t room) {
  Bytes out(room);
  ConvStream s;
  s.next_in = in.data();
  s.avail_in = static_cast<std::uint32_t>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<std::uint32_t>(out.size());
  ConvParams p;
  p.param = 85;
  if (kind == Kind::kJ2k) {
    ConverterJ2k2Jpeg* c = initConverterJ2k2Jpeg(nullptr, &p);
    const int code = convertJ2k2Jpeg(c, &s);
    freeConverterJ2k2Jpeg(c);
    return code;
  }
  ConverterKvSwf2Swf* c = initConverterKvSwf2Swf(nullptr, &p);
  const int code = convertKvSwf2Swf(c, &s);
  freeConverterKvSwf2Swf(c);
  return code;
}

struct ChildRun {
  bool exited = false;  // ended by itself, not by a signal (the CPU cap)
  int code = -1;        // the converter's result
  long max_rss_kb = 0;
};

// Converts in a child process with the CPU cap; the result code comes back by pipe.
ChildRun ConvertInChild(Kind kind, Bytes in, std::uint32_t room) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const rlimit cpu{kCpuSeconds, kCpuSeconds};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const int code = Convert(kind, in, room);
    (void)!::write(fds[1], &code, sizeof code);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun r;
  int status = 0;
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
    r.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.max_rss_kb = usage.ru_maxrss;
    if (::read(fds[0], &r.code, sizeof r.code) != sizeof r.code) r.exited = false;
  }
  ::close(fds[0]);
  return r;
}

}  // namespace

TEST(MalformedInputs, EachFinishesInBoundedTimeAndMemory) {
  struct Case {
    const char* file;
    Kind kind;
    int code;          // with the room reserved for the input's bytes
    int planned_code;  // with the room planned for the picture
  };
  const Case kCases[] = {
      // Code-streams whose packet headers announce 88 passes for every code-block with
      // a byte or none behind them (1024, 4096 and 8192 samples a side; one found by
      // fuzzing): the smallest fits the free allowance, the larger ones run out of
      // their budget on the padding their passes decode, or cannot fit their room at
      // all.
      {"j2k/malformed/passes-1024-1019b.j2k", Kind::kJ2k, kConvOk, kConvOk},
      {"j2k/malformed/passes-4096-19193b.j2k", Kind::kJ2k, kConvJpegStage, kConvJpegStage},
      {"j2k/malformed/passes-8192-76525b.j2k", Kind::kJ2k, kConvOutputTooSmall, kConvJpegStage},
      {"j2k/malformed/passes-fuzzed-4859b.j2k", Kind::kJ2k, kConvJpegStage, kConvJpegStage},
      // A few bytes declaring a large colour image in 42,000 tiles: no JPEG of it fits
      // the room, and the tiles are more than the bytes can bring.
      {"j2k/malformed/declared-large-88b.j2k", Kind::kJ2k, kConvOutputTooSmall, kConvJpegStage},
      {"j2k/malformed/declared-colour-88b.j2k", Kind::kJ2k, kConvOutputTooSmall, kConvJpegStage},
      // Precincts without data in many small tiles.
      {"j2k/malformed/empty-precincts-94b.j2k", Kind::kJ2k, kConvOk, kConvOk},
      // The same inside movies: bitmaps share the movie's budget.
      {"swf/malformed/j2k-tags-19209b.kvswf", Kind::kMovie, kConvOk, kConvOk},
      {"swf/malformed/movie-slow-959b.kvswf", Kind::kMovie, kConvOk, kConvOk},
  };
  const fs::path data = fs::path(KV_SOURCE_DIR) / "tests/data";
  std::vector<std::string> listed;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    listed.push_back(c.file);
    std::ifstream f(data / c.file, std::ios::binary);
    ASSERT_TRUE(f);
    Bytes in{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    const std::uint32_t reserved = EngineRoom(c.kind, in.size());
    const std::uint32_t planned = PlannedRoom(c.kind, in);
    const ChildRun r = ConvertInChild(c.kind, in, reserved);
    ASSERT_TRUE(r.exited) << "the conversion ran past " << kCpuSeconds << " s of CPU time";
    EXPECT_EQ(r.code, c.code);
    EXPECT_LT(r.max_rss_kb, kMaxRssKb);
    if (planned != reserved) {
      SCOPED_TRACE("the room planned for the picture");
      const ChildRun p = ConvertInChild(c.kind, in, planned);
      ASSERT_TRUE(p.exited) << "the conversion ran past " << kCpuSeconds << " s of CPU time";
      EXPECT_EQ(p.code, c.planned_code);
      EXPECT_LT(p.max_rss_kb, kMaxRssKb);
    } else {
      EXPECT_EQ(c.code, c.planned_code) << "the same room";
    }
  }
  // Every saved input is in the table.
  for (const char* folder : {"j2k/malformed", "swf/malformed"}) {
    for (const auto& e : fs::directory_iterator(data / folder)) {
      const std::string name = std::string(folder) + "/" + e.path().filename().string();
      EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name << " is not in the table";
    }
  }
}
