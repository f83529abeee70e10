/*
 * Tests the C-style boundary around ImgConverter using a scripted subclass. It covers creation
 * with and without option and parameter records, and the codes RunConverterGuarded and
 * RunConverterUnguarded return for success, a null converter, escaping exceptions and failure
 * codes. It also covers how ReadStreamByte steps the stream, and the result texts. The scripted
 * run reads two bytes and writes them out before choosing its result, so a failed run has really
 * moved the record. The tests can then check that the boundary puts it back as given.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "KvClient/converters/ConverterBoundary.h"
#include "KvClient/converters/ImgConverter.h"

namespace {

// A converter whose run is scripted by its param.
class ScriptedConverter : public ImgConverter {
 public:
  using ImgConverter::ImgConverter;
  // Param 1 succeeds, 2 throws a standard exception, 3 throws an int, and any other value is
  // returned as the run's own code.
  int Run(ConvStream* s) override {
    // ReadStreamByte reads through stream_, and with no stream it returns -1, so this must be set
    // before the two reads.
    stream_ = s;
    // Consume and produce a little, as a run does before it fails or succeeds.
    int b1 = ReadStreamByte();
    int b2 = ReadStreamByte();
    // Writes only when there is room; with the 8 bytes the cases give, both bytes are written, so
    // out[0] is 'a' on success.
    if (s->avail_out >= 2) {
      s->next_out[0] = static_cast<std::uint8_t>(b1);
      s->next_out[1] = static_cast<std::uint8_t>(b2);
      s->next_out += 2;
      s->avail_out -= 2;
      s->total_out += 2;
    }
    switch (param()) {
      case 1: return kConvOk;
      case 2: throw std::runtime_error("escaped");
      case 3: throw 7000;
      default: return param();
    }
  }
  int Byte() { return ReadStreamByte(); }
  void SetStream(ConvStream* s) { stream_ = s; }
};

}  // namespace

TEST(ConverterApi, CreateWithoutRecordsTakesTheDefaults) {
  auto* c = CreateConverter<ScriptedConverter>(nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  // With no records, the options words are {1,1,0,0,0,1} and the param is 1, which the scripted
  // run treats as success.
  const int expected[6] = {1, 1, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(c->options().words, expected, sizeof expected), 0);
  EXPECT_EQ(c->param(), 1);
  EXPECT_EQ(c->status(), 0);
  EXPECT_EQ(c->Hook1(5, 6), 0);
  EXPECT_EQ(c->Hook3(5), 0);
  EXPECT_EQ(c->Hook4(5, 6, 7), 0);
  FreeConverter(c);

  ConvOptions o;
  for (int i = 0; i < 6; ++i) o.words[i] = 10 + i;
  ConvParams p{85};
  auto* d = CreateConverter<ScriptedConverter>(&o, &p);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::memcmp(d->options().words, o.words, sizeof o.words), 0);
  EXPECT_EQ(d->param(), 85);
  FreeConverter(d);
  FreeConverter(nullptr);
}

TEST(ConverterApi, RunResultsAtTheBoundary) {
  struct Case {
    const char* name;
    bool null_converter;
    int param;
    int code;
  } cases[] = {
      {"success", false, 1, kConvOk},
      {"null converter", true, 1, kConvNoConverter},
      {"exception escapes", false, 2, kConvException},
      {"integer thrown", false, 3, kConvException},
      {"failure code", false, 3000, kConvGifStage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConvParams p{c.param};
    // For a null converter the boundary itself must answer kConvNoConverter, and FreeConverter
    // then gets nullptr.
    ScriptedConverter* conv = c.null_converter ? nullptr : CreateConverter<ScriptedConverter>(nullptr, &p);
    std::uint8_t in[4] = {'a', 'b', 'c', 'd'};
    std::uint8_t out[8] = {};
    // The fields are next_in, avail_in, total_in, next_out, avail_out and total_out.
    ConvStream s{in, 4, 0, out, 8, 0};
    const ConvStream given = s;
    EXPECT_EQ(RunConverterGuarded(conv, &s), c.code);
    if (c.code == kConvOk) {
      EXPECT_EQ(s.total_out, 8u - s.avail_out);  // room given minus avail_out
      // Two bytes were read, so total_in is 2.
      EXPECT_EQ(s.total_in, 2u);
      EXPECT_EQ(out[0], 'a');
    } else {
      // This includes the failure case where the run returned 3000, which the guarded boundary
      // reports as kConvGifStage.
      EXPECT_EQ(std::memcmp(&s, &given, sizeof s), 0);  // a failed run leaves the record as given
    }
    FreeConverter(conv);
  }
  ConvStream s;
  EXPECT_EQ(RunConverterUnguarded(nullptr, &s), kConvNoConverter);
  ConvParams p{50};
  auto* conv = CreateConverter<ScriptedConverter>(nullptr, &p);
  std::uint8_t in[2] = {1, 2};
  std::uint8_t out[4];
  ConvStream t{in, 2, 0, out, 4, 0};
  const ConvStream given = t;
  // A run returning 50 comes out of the unguarded boundary as kConvOutputTooSmall, and its two
  // bytes read and written are undone.
  EXPECT_EQ(RunConverterUnguarded(conv, &t), kConvOutputTooSmall);
  EXPECT_EQ(std::memcmp(&t, &given, sizeof t), 0);
  FreeConverter(conv);
}

TEST(ConverterApi, ReadByteStepsTheStream) {
  // Built directly with no stream, so the first read gives -1.
  ScriptedConverter c(nullptr, nullptr);
  EXPECT_EQ(c.Byte(), -1);  // no stream
  std::uint8_t in[2] = {0xFF, 7};
  ConvStream s{in, 2, 0, nullptr, 0, 0};
  c.SetStream(&s);
  EXPECT_EQ(c.Byte(), 0xFF);
  EXPECT_EQ(c.Byte(), 7);
  // Once the input is used up, reads return -1 and the counters stay where the last byte left
  // them.
  EXPECT_EQ(c.Byte(), -1);
  EXPECT_EQ(s.total_in, 2u);
  EXPECT_EQ(s.avail_in, 0u);
  EXPECT_EQ(s.next_in, in + 2);
}

TEST(ConverterApi, ResultTexts) {
  EXPECT_STREQ(ConvResultText(kConvGifStage), "a fatal error in the BMP or GIF stage");
  EXPECT_STREQ(ConvResultText(kConvOk), "converted");
  EXPECT_STREQ(ConvResultText(12345), "unknown result code");
}
