// The decoder's source over a conversion's input: reads, seeks and the
// code-stream object reading a peer stream's main header through it.
#include <gtest/gtest.h>

#include <string>

#include "ConvTestUtil.h"
#include "KvClient/converters/J2kImageDecoder.h"
#include "KvClient/converters/MemFile.h"
#include "KvClient/converters/MemoryCompressedSource.h"
#include "KvClient/converters/j2k/j2k_codestream.h"
#include "KvClient/converters/j2k/jd_messages.h"

using namespace convtest;

namespace {

TEST(MemoryCompressedSource, ReadsInPiecesAndSeeksOnlyWhenSeekable) {
  Bytes data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<std::uint8_t>(i));
  MemFile file(data.data(), static_cast<std::uint32_t>(data.size()));
  file.Seek(10, 0);  // positions count from the place at opening
  MemoryCompressedSource seekable;
  seekable.Open(&file, true);
  EXPECT_EQ(seekable.get_capabilities(), 3);
  std::uint8_t buf[64];
  EXPECT_EQ(seekable.read(buf, 5), 5);
  EXPECT_EQ(buf[0], 10);
  EXPECT_TRUE(seekable.seek(50));
  EXPECT_EQ(seekable.read(buf, 64), 40);
  EXPECT_EQ(buf[0], 60);
  EXPECT_EQ(seekable.read(buf, 64), 0);
  EXPECT_FALSE(seekable.seek(-1));
  // Past the end is the end, as in a file.
  EXPECT_TRUE(seekable.seek(1000));
  EXPECT_EQ(seekable.read(buf, 64), 0);
  EXPECT_TRUE(seekable.seek(89));
  EXPECT_EQ(seekable.read(buf, 64), 1);
  EXPECT_EQ(buf[0], 99);
  EXPECT_TRUE(seekable.close());
  EXPECT_EQ(seekable.read(buf, 4), 0);

  MemFile again(data.data(), static_cast<std::uint32_t>(data.size()));
  MemoryCompressedSource sequential;
  sequential.Open(&again, false);
  EXPECT_EQ(sequential.get_capabilities(), 1);
  EXPECT_FALSE(sequential.seek(3));
  EXPECT_EQ(sequential.read(buf, 3), 3);
  EXPECT_EQ(buf[2], 2);
}

TEST(MemoryCompressedSource, OpeningWithoutAStreamIsADecoderError) {
  MemoryCompressedSource source;
  try {
    source.Open(nullptr, true);
    FAIL() << "no error";
  } catch (const kv::jd_decode_failure& e) {
    EXPECT_NE(std::string(e.what()).find("Empty compressed data file, "), std::string::npos) << e.what();
  } catch (int code) {
    EXPECT_EQ(code, kConvJpegStage);  // the converter's sinks are installed in this process
  }
}

TEST(MemoryCompressedSource, TheCodeStreamReadsAPeerHeaderThroughItAndChoosesTheComponents) {
  struct Case {
    const char* stream;
    int height, width, components;  // components as the JPEG takes them
  };
  // Sub-sampled chroma: the JPEG is made from component 0 alone.
  const Case kCases[] = {{"lossless_g33", 25, 33, 1}, {"lossless_c24", 17, 24, 3}, {"tiles_g33", 25, 33, 1},
                         {"nomct_c24", 17, 24, 3},    {"subsampled_s32", 24, 32, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stream);
    Bytes data = ReadFile(std::string(KV_SOURCE_DIR) + "/tests/data/j2k/corpus/" + c.stream + ".j2k");
    ASSERT_FALSE(data.empty());
    MemFile file(data.data(), static_cast<std::uint32_t>(data.size()));
    MemoryCompressedSource source;
    source.Open(&file, true);
    kv::j2k_codestream codestream;
    codestream.create(&source);
    const J2kImageLayout layout = PrepareJ2kCodestream(codestream);
    EXPECT_EQ(layout.height, c.height);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.components, c.components);
    EXPECT_EQ(codestream.get_num_components(), c.components);  // restricted to what the JPEG takes
    EXPECT_TRUE(codestream.is_fussy());
    codestream.destroy();
    source.close();
  }
}

}  // namespace
