#pragma once
// libjpeg's error manager as the converters install it: a fatal library error
// writes the library's message and jumps back to the setjmp that directly
// surrounds the libjpeg calls; the caller turns that into its result code and
// destroys the compressor. Use:
//   JpegErrorRecovery err;
//   cinfo.err = err.Install();
//   if (setjmp(err.jump)) { jpeg_destroy_compress(&cinfo); return kConvJpegStage; }
//   jpeg_create_compress(&cinfo); ... libjpeg calls only, no C++ objects with destructors ...
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

struct JpegErrorRecovery {
  // Errors of our own, raised with the library's ERREXIT macros beside its own codes.
  enum OwnMessage : int {
    kOutputRoomFull = 1000,  // parameter: the room in bytes
  };

  jpeg_error_mgr manager;  // first, so that the library's pointer is also ours
  std::jmp_buf jump;

  // Fills the manager with the library's defaults, our messages and our error exit.
  jpeg_error_mgr* Install();
};
