/*
 * Checks that a libjpeg error raised inside a library call lands back at the setjmp on err.jump,
 * set up through the error manager from err.Install(). The helper then destroys the compressor and
 * returns kConvJpegStage, and its progress marker shows that the code after the failing call never
 * ran.
 */
#include "KvClient/converters/JpegErrorRecovery.h"

#include <gtest/gtest.h>

#include "KvClient/converters/ConvStream.h"

namespace {

// Scanlines written before the compressor was started: libjpeg's bad-state error.
int CompressWithoutDestination(int* reached) {
  jpeg_compress_struct cinfo;
  JpegErrorRecovery err;
  cinfo.err = err.Install();
  err.manager.output_message = [](j_common_ptr) {};  // keep the test's output quiet
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return kConvJpegStage;
  }
  jpeg_create_compress(&cinfo);
  cinfo.image_width = 4;
  cinfo.image_height = 4;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  *reached = 1;
  JSAMPLE row[4] = {};
  JSAMPROW rows[1] = {row};
  // The error unwinds from inside this call, so reached stays 1 and kConvOk is never returned.
  jpeg_write_scanlines(&cinfo, rows, 1);
  *reached = 2;
  jpeg_destroy_compress(&cinfo);
  return kConvOk;
}

}  // namespace

TEST(JpegErrorRecovery, LibraryErrorJumpsBackToTheRecoveryPoint) {
  int reached = 0;
  EXPECT_EQ(CompressWithoutDestination(&reached), kConvJpegStage);
  EXPECT_EQ(reached, 1);
}
