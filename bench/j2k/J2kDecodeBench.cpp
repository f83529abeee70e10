// Whole-image decode time per megapixel against the independent decoders, on the
// same files in one run. Images (grey and colour, from a 64x64 icon to 1920x1080)
// are generated here and encoded by opj_compress, lossless (5/3) and lossy (9/7);
// each file is then decoded by
//   ours:  J2kCodestreamDecoder to the converter's 8-bit image (in process), and
//          the whole converter run to JPEG at quality 85;
//   opj:   opj_decompress -threads 1;
//   grk:   grk_decompress -H 1 (when installed).
// The peers run as processes: their time is the fastest of several runs minus the
// fastest run of the same program on a 1x1 image (start-up, loading), so that it
// reads as their decode time. Ratios are the peer's time over ours (above 1: we
// are faster).
//
// usage: j2k_decode_bench [--quick]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterJ2k2Jpeg.h"
#include "KvClient/converters/J2kCodestreamDecoder.h"

// The process environment, handed to posix_spawnp so the peers see the same PATH and variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Size {
  const char* name;
  int width, height;
};
// From 4096 pixels up to about 2.07 megapixels; RunsFor gives the smaller images more runs.
const Size kSizes[] = {{"icon", 64, 64}, {"web", 400, 300}, {"vga", 640, 480}, {"hd", 1920, 1080}};

struct Coding {
  const char* name;
  std::vector<std::string> options;
};
// Options appended to opj_compress: none keeps its default lossless coding, while "-I" selects the
// irreversible transform, with rate 20.
const Coding kCodings[] = {{"lossless", {}}, {"lossy", {"-I", "-r", "20"}}};

// A photograph-like picture: smooth shapes, edges, texture and a little noise.
Bytes MakePnm(int width, int height, int components, unsigned seed) {
  std::string header = std::string(components == 3 ? "P6" : "P5") + "\n" + std::to_string(width) + " " +
                       std::to_string(height) + "\n255\n";
  Bytes b(header.begin(), header.end());
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 3.0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      // A disc (squared radius 0.06) centred at (0.4, 0.5) adds a hard edge; component 1 gets half
      // of it subtracted, so colour images also have edges between channels.
      const double shape = (u - 0.4) * (u - 0.4) + (v - 0.5) * (v - 0.5) < 0.06 ? 60.0 : 0.0;
      const double texture = 12.0 * std::sin(x * 0.31) * std::cos(y * 0.23);
      for (int c = 0; c < components; ++c) {
        // A diagonal gradient plus a sine whose phase depends on the component, so the three
        // channels differ.
        const double base = 40.0 + 150.0 * (0.6 * u + 0.4 * v) + 25.0 * std::sin(6.0 * v + c);
        const double value = base + shape * (c == 1 ? -0.5 : 1.0) + texture + noise(rng);
        // Clamped before the cast so every value fits a byte.
        b.push_back(static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)));
      }
    }
  }
  return b;
}

void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Empty when the file cannot be opened.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a program quietly; its exit status, or -1.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to /dev/null, so peer messages do not mix with the table.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]; a nonzero rc means the program could not be started.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A child ended by a signal counts as a failure, like a failed wait.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Asks the shell, so a missing program shows as a nonzero exit status.
bool HasProgram(const char* name) { return Run({"sh", "-c", std::string("command -v ") + name}) == 0; }

// Fastest of `runs` calls of `f`, in milliseconds.
template <typename F>
double Fastest(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    // One failed run makes the whole measurement -1, which the table prints as '-' and the mean
    // leaves out.
    if (!f()) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

int RunsFor(int pixels, bool quick) {
  // Fewer runs for bigger images: 1920x1080 (2.07 MP) gets 5, 400x300 (120000 pixels) gets 10,
  // 64x64 gets 30; --quick divides by five but keeps at least 2, so 30 becomes 6 and 5 becomes 2.
  const int runs = pixels >= 1000000 ? 5 : pixels >= 100000 ? 10 : 30;
  return quick ? std::max(2, runs / 5) : runs;
}

double OursDecode(const Bytes& stream, int runs) {
  return Fastest(runs, [&] {
    // The decoder is built inside the timed lambda, so reading the stream's headers counts as part
    // of the decode.
    J2kCodestreamDecoder decoder(stream.data(), stream.size());
    // Width x height x components bytes, one per sample.
    Bytes pixels(static_cast<std::size_t>(decoder.Width()) * decoder.Height() * decoder.Components());
    decoder.DecodeTo8Bit(pixels.data());
    return true;
  });
}

double OursConvert(const Bytes& stream, int runs) {
  Bytes in = stream;
  // Output room of five times the stream plus 4 MiB.
  Bytes out(std::max<std::size_t>(5 * in.size(), 2 * in.size()) + (4u << 20));
  return Fastest(runs, [&] {
    ConvParams params;
    // param carries the JPEG quality.
    params.param = 85;
    // The converter is made and freed inside each run, so its set-up is timed too.
    ConverterJ2k2Jpeg* c = initConverterJ2k2Jpeg(nullptr, &params);
    ConvStream s;
    s.next_in = in.data();
    s.avail_in = static_cast<std::uint32_t>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<std::uint32_t>(out.size());
    const int code = convertJ2k2Jpeg(c, &s);
    freeConverterJ2k2Jpeg(c);
    // Only kConvOk counts as success; any other code makes Fastest return -1.
    return code == kConvOk;
  });
}

struct Peer {
  const char* name;
  const char* program;
  std::vector<std::string> options;
  bool present = false;
  // The peer's fastest 1x1 decode, subtracted from each of its measurements; stays 0 when the peer
  // is absent.
  double startup_ms = 0;
};

double PeerDecode(const Peer& peer, const fs::path& file, const fs::path& out, int runs) {
  std::vector<std::string> args = {peer.program, "-i", file.string(), "-o", out.string()};
  args.insert(args.end(), peer.options.begin(), peer.options.end());
  return Fastest(runs, [&] { return Run(args) == 0; });
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  if (!HasProgram("opj_compress") || !HasProgram("opj_decompress")) {
    std::fprintf(stderr, "j2k_decode_bench: opj_compress and opj_decompress are needed (libopenjp2-tools)\n");
    return 1;
  }
  // A folder per process, in /dev/shm where it exists, so runs started side by side do not share
  // files.
  const fs::path dir = fs::path(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) /
                       ("kv_j2k_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);

  Peer peers[] = {{"opj", "opj_decompress", {"-threads", "1", "-quiet"}},
                  {"grk", "grk_decompress", {"-H", "1"}}};
  // Start-up of each peer: its fastest decode of a 1x1 image.
  WriteFile(dir / "one.pgm", MakePnm(1, 1, 1, 1));
  // -n 1 asks opj_compress for a single resolution level.
  Run({"opj_compress", "-i", (dir / "one.pgm").string(), "-o", (dir / "one.j2k").string(), "-n", "1"});
  for (Peer& p : peers) {
    p.present = HasProgram(p.program);
    if (p.present) p.startup_ms = PeerDecode(p, dir / "one.j2k", dir / "peer_one.pgm", 20);
    // A peer whose start-up measurement failed is left out of every later measurement.
    if (p.startup_ms < 0) p.present = false;
  }

  std::printf("%-6s %-9s %-6s %9s | %9s %9s | %9s %9s | %7s %7s\n", "size", "coding", "kind", "bytes", "ours ms",
              "ours/MP", "opj/MP", "grk/MP", "opj/us", "grk/us");
  std::printf("%-6s %-9s %-6s %9s | %9s %9s | %9s %9s | %7s %7s\n", "", "", "", "", "(convert)", "", "", "", "", "");
  for (const Peer& p : peers)
    if (p.present) std::printf("# %s start-up: %.2f ms (subtracted)\n", p.name, p.startup_ms);
  double log_ratio[2] = {0, 0};
  int counted[2] = {0, 0};
  for (const Size& size : kSizes) {
    for (int components : {1, 3}) {
      const char* kind = components == 1 ? "grey" : "colour";
      const fs::path source = dir / (std::string("src") + (components == 1 ? ".pgm" : ".ppm"));
      // The same seed for every size, so each picture is the same from run to run.
      WriteFile(source, MakePnm(size.width, size.height, components, 7));
      for (const Coding& coding : kCodings) {
        // Each encode overwrites the same file.
        const fs::path file = dir / "image.j2k";
        std::vector<std::string> enc = {"opj_compress", "-i", source.string(), "-o", file.string()};
        enc.insert(enc.end(), coding.options.begin(), coding.options.end());
        if (Run(enc) != 0) {
          std::fprintf(stderr, "opj_compress failed for %s %s %s\n", size.name, kind, coding.name);
          continue;
        }
        const Bytes stream = ReadFile(file);
        const int pixels = size.width * size.height;
        const double mp = pixels / 1e6;
        const int runs = RunsFor(pixels, quick);
        const double ours = OursDecode(stream, runs);
        const double convert = OursConvert(stream, runs);
        double peer_ms[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
          if (!peers[i].present) continue;
          const double t = PeerDecode(peers[i], file, dir / (components == 1 ? "peer.pgm" : "peer.ppm"), runs);
          // Subtracting start-up can go below zero on small images; the result is clamped to 0,
          // and a 0 is then kept out of the mean by the peer_ms > 0 test.
          if (t >= 0) peer_ms[i] = std::max(t - peers[i].startup_ms, 0.0);
        }
        // Peer milliseconds per megapixel, cut to 8 characters; '-' for a missing or failed peer.
        auto per_mp = [&](double ms) { return ms < 0 ? std::string("-") : std::to_string(ms / mp).substr(0, 8); };
        // Peer time over ours: 2.5 means ours took 40% of the peer's time.
        auto ratio = [&](double ms) { return ms < 0 || ours <= 0 ? std::string("-") : std::to_string(ms / ours).substr(0, 5); };
        std::printf("%-6s %-9s %-6s %9zu | %9.3f %9.2f | %9s %9s | %7s %7s\n", size.name, coding.name, kind, stream.size(),
                    ours, ours / mp, per_mp(peer_ms[0]).c_str(), per_mp(peer_ms[1]).c_str(), ratio(peer_ms[0]).c_str(),
                    ratio(peer_ms[1]).c_str());
        std::printf("%-6s %-9s %-6s %9s | %9.3f\n", "", "", "", "", convert);
        for (int i = 0; i < 2; ++i) {
          // Images too small for the peer's time to rise above its start-up noise are left out of the mean.
          if (peer_ms[i] > 0 && pixels >= 100000) {
            // Summing logs and taking exp of their mean gives the geometric mean: ratios 2 and 8
            // give exp((ln 2 + ln 8) / 2) = 4.
            log_ratio[i] += std::log(peer_ms[i] / ours);
            ++counted[i];
          }
        }
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (counted[i] > 0)
      std::printf("# geometric mean of %s time / ours (images of 0.1 MP and more): %.2f\n", peers[i].name,
                  std::exp(log_ratio[i] / counted[i]));
  }
  // Removes the encoded images and the peers' outputs.
  fs::remove_all(dir);
  return 0;
}
