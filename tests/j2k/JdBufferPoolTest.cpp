/*
 * Tests a pool of buffers that grows in chunks of 200, and the chain writer and reader that spread
 * a byte stream over linked buffers of 28 bytes each. The pool counts buffers allocated, in use
 * and at peak. create returns it with one reference, and release destroys it when the last
 * reference goes. Buffers come back one at a time through put or as a linked chain through
 * put_chain.
 */
#include "KvClient/converters/j2k/jd_buffer_pool.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {
namespace {

class CollectSink : public jd_message_sink {
 public:
  void put_text(const char* text) override { text_ += text; }
  void flush(bool end_of_message) override {
    // Throwing here, as the converter's sink does, tests that the pool's leak warning cannot
    // escape release.
    if (end_of_message) throw 7000;  // as the converter's sink does
  }
  std::string text_;
};

TEST(JdBufferPool, GrowsByChunksAndCounts) {
  jd_buffer_pool* pool = jd_buffer_pool::create();
  std::vector<jd_buffer*> held;
  for (int i = 0; i < 200; ++i) held.push_back(pool->get());
  EXPECT_EQ(200u, pool->allocated());
  // 200 buffers fill the first chunk exactly.
  held.push_back(pool->get());  // the 201st opens a second chunk
  EXPECT_EQ(400u, pool->allocated());
  EXPECT_EQ(201u, pool->in_use());
  // A buffer fresh from the pool is not linked to any other.
  EXPECT_EQ(nullptr, held.back()->next);
  for (jd_buffer* b : held) pool->put(b);
  EXPECT_EQ(0u, pool->in_use());
  EXPECT_EQ(201u, pool->peak_in_use());
  // All 201 were returned, so 300 gets fit in the 400 already allocated.
  for (int i = 0; i < 300; ++i) held[static_cast<size_t>(i % 201)] = pool->get();
  EXPECT_EQ(400u, pool->allocated());  // recycled, no new chunk
  pool->put_chain(nullptr);
  for (int i = 0; i < 201; ++i) pool->put(held[static_cast<size_t>(i)]);
  // A reference taken and dropped leaves the creation reference, which the final release drops.
  pool->add_ref();
  pool->release();
  pool->release();
}

TEST(JdBufferPool, LeakWarningOnDestroyNeverThrows) {
  struct Case {
    const char* name;
    bool keep_one;
    bool want_warning;
  };
  const Case cases[] = {{"all returned", false, false}, {"one still held", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectSink sink;
    install_warning_sink(&sink);
    jd_buffer_pool* pool = jd_buffer_pool::create();
    jd_buffer* b = pool->get();
    if (!c.keep_one) pool->put(b);
    // The warning text is expected only when a buffer is still out.
    EXPECT_NO_THROW(pool->release());  // memory is freed either way (ASan checks)
    install_warning_sink(nullptr);
    EXPECT_EQ(c.want_warning,
              sink.text_.find("The compressed data buffer server is being destroyed before all "
                              "allocated buffers have been returned.") != std::string::npos);
  }
}

TEST(JdBufferPool, ChainsAcrossBufferEdgesWithRandomLengths) {
  std::mt19937 rng(1234);
  jd_buffer_pool* pool = jd_buffer_pool::create();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const size_t total = rng() % 300;
    std::vector<std::uint8_t> bytes(total);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    jd_chain_writer w(pool);
    size_t at = 0;
    while (at < total) {  // pieces of random size, single bytes among them
      const size_t n = std::min<size_t>(total - at, rng() % 40);
      if (n == 1) {
        w.put(bytes[at]);
      } else {
        w.write(bytes.data() + at, n);
      }
      at += n;
    }
    // Each buffer carries 28 bytes: 57 bytes need (57 + 27) / 28 = 3 buffers, and 0 bytes need
    // none.
    EXPECT_EQ((total + 27) / 28, pool->in_use());
    const bool consume = round % 2 == 0;
    // A reader given the pool returns each buffer it finishes with; given nullptr it leaves the
    // chain alone.
    jd_chain_reader r(w.first(), consume ? pool : nullptr);
    r.set_limit(total);
    // Reads take 1 to 33 bytes at a time, so a read can cross a buffer edge and the last read can
    // ask past the limit.
    std::vector<std::uint8_t> back(total + 5);
    size_t got = 0;
    while (true) {
      const size_t n = r.read(back.data() + got, rng() % 33 + 1);
      if (n == 0) break;
      got += n;
    }
    ASSERT_EQ(total, got);
    back.resize(total);
    EXPECT_EQ(bytes, back);
    if (consume) {
      // Every fully read buffer is back; a partly filled last one is still held.
      EXPECT_EQ(total % 28 ? 1u : 0u, pool->in_use());
      // The reader still holds the partly read last buffer, from which the remaining chain starts.
      pool->put_chain(r.current());
    } else {
      pool->put_chain(w.first());
    }
    EXPECT_EQ(0u, pool->in_use());
  }
  pool->release();
}

}  // namespace
}  // namespace kv
