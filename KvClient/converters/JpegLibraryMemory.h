#pragma once
// libjpeg allocates with malloc behind its memory manager; this counts what it takes
// against the conversion that runs on the thread (ConversionMemory). Count wraps the
// manager's methods of one compress object right after jpeg_create_compress: every
// request is charged before the library's own manager serves it, and a charge the
// ceiling refuses ends the library's work through its error exit (out of memory). What
// a pool held goes back when the library frees it, and all of it with jpeg_destroy.
// Plain data only, so that the error exit's jump may pass over it.
#include <cstdint>

#include <cstdio>  // jpeglib.h needs size_t and FILE first

#include <jpeglib.h>

class JpegLibraryMemory {
 public:
  // What the manager itself and its pools' slack take beyond the requests.
  static constexpr std::uint64_t kManagerBytes = 64 << 10;

  // Counts the memory of `cinfo` from now until its destruction; this object must
  // outlive it. Uses cinfo's client_data.
  void Count(j_common_ptr cinfo);

  std::uint64_t held() const;

 private:
  static JpegLibraryMemory& Of(j_common_ptr cinfo);
  // Charges `bytes` to a pool, or ends the library's work when refused.
  void Charge(j_common_ptr cinfo, int pool, std::uint64_t bytes);
  void ReleasePool(int pool);

  static void* AllocSmall(j_common_ptr cinfo, int pool, size_t bytes);
  static void* AllocLarge(j_common_ptr cinfo, int pool, size_t bytes);
  static JSAMPARRAY AllocSarray(j_common_ptr cinfo, int pool, JDIMENSION samples, JDIMENSION rows);
  static JBLOCKARRAY AllocBarray(j_common_ptr cinfo, int pool, JDIMENSION blocks, JDIMENSION rows);
  static jvirt_sarray_ptr RequestVirtSarray(j_common_ptr cinfo, int pool, boolean pre_zero, JDIMENSION samples,
                                            JDIMENSION rows, JDIMENSION max_access);
  static jvirt_barray_ptr RequestVirtBarray(j_common_ptr cinfo, int pool, boolean pre_zero, JDIMENSION blocks,
                                            JDIMENSION rows, JDIMENSION max_access);
  static void FreePool(j_common_ptr cinfo, int pool);
  static void SelfDestruct(j_common_ptr cinfo);

  jpeg_memory_mgr library_{};  // the library's own methods
  std::uint64_t pools_[JPOOL_NUMPOOLS] = {};
  std::uint64_t manager_ = 0;
};
