/*
 * Wraps one libjpeg memory manager so that each request is charged to ConversionMemory and counted
 * per pool. Count saves the library's method table, charges a fixed sum for the manager itself and
 * installs static forwarders that reach this object through client_data. Each allocator charges an
 * estimate first and only then calls the saved library method. FreePool and SelfDestruct let the
 * library free first, then give back what was counted.
 */
#include "JpegLibraryMemory.h"

#include <jerror.h>

#include "ConversionMemory.h"

namespace {

// What the library's manager adds to a large block and to an array's row table.
constexpr std::uint64_t kLargeBlockHeader = 64;

// Element bytes plus one row pointer per row, in 64 bits. For example, 1000 one-byte samples x 8
// rows with 8-byte row pointers gives 8000 + 64.
std::uint64_t ArrayBytes(JDIMENSION per_row, JDIMENSION rows, std::uint64_t element, std::uint64_t row_pointer) {
  return std::uint64_t{per_row} * rows * element + std::uint64_t{rows} * row_pointer;
}

}  // namespace

void JpegLibraryMemory::Count(j_common_ptr cinfo) {
  // Without a memory manager there is nothing to wrap, and nothing is counted.
  if (!cinfo || !cinfo->mem) return;
  cinfo->client_data = this;
  // Copied before the methods are replaced below, so the forwarders can still call the library's
  // originals.
  library_ = *cinfo->mem;
  manager_ = 0;
  // Pool -1 charges the manager's own share, and a refusal already ends the library's work here.
  Charge(cinfo, -1, kManagerBytes);
  jpeg_memory_mgr& m = *cinfo->mem;
  m.alloc_small = &AllocSmall;
  m.alloc_large = &AllocLarge;
  m.alloc_sarray = &AllocSarray;
  m.alloc_barray = &AllocBarray;
  m.request_virt_sarray = &RequestVirtSarray;
  m.request_virt_barray = &RequestVirtBarray;
  m.free_pool = &FreePool;
  m.self_destruct = &SelfDestruct;
}

std::uint64_t JpegLibraryMemory::held() const {
  std::uint64_t n = manager_;
  // The manager's share plus every pool's running total.
  for (std::uint64_t p : pools_) n += p;
  return n;
}

JpegLibraryMemory& JpegLibraryMemory::Of(j_common_ptr cinfo) {
  // Only valid between Count and SelfDestruct, while client_data points here.
  return *static_cast<JpegLibraryMemory*>(cinfo->client_data);
}

void JpegLibraryMemory::Charge(j_common_ptr cinfo, int pool, std::uint64_t bytes) {
  // The charge comes before the library allocates, so a refused request never takes memory.
  if (!ConversionMemory::OnAllocated(bytes)) {
    // The library's own words for it; its error exit does not return.
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    cinfo->err->msg_parm.i[0] = 0;
    (*cinfo->err->error_exit)(cinfo);
    return;
  }
  if (pool >= 0 && pool < JPOOL_NUMPOOLS) {
    pools_[pool] += bytes;
  } else if (pool < 0) {
    manager_ += bytes;
  } else {
    // The library refuses a pool it does not know; nothing stays held for it.
    ConversionMemory::OnFreed(bytes);
  }
}

void JpegLibraryMemory::ReleasePool(int pool) {
  // Pools outside the range never held anything, so nothing is freed for them.
  if (pool < 0 || pool >= JPOOL_NUMPOOLS) return;
  ConversionMemory::OnFreed(pools_[pool]);
  pools_[pool] = 0;
}

void* JpegLibraryMemory::AllocSmall(j_common_ptr cinfo, int pool, size_t bytes) {
  JpegLibraryMemory& me = Of(cinfo);
  me.Charge(cinfo, pool, bytes);
  // Small requests are charged at their exact size; the library's pooling slack is covered by
  // kManagerBytes.
  return me.library_.alloc_small(cinfo, pool, bytes);
}

void* JpegLibraryMemory::AllocLarge(j_common_ptr cinfo, int pool, size_t bytes) {
  JpegLibraryMemory& me = Of(cinfo);
  // Large requests add the header estimate: 1000 bytes is charged as 1064.
  me.Charge(cinfo, pool, bytes + kLargeBlockHeader);
  return me.library_.alloc_large(cinfo, pool, bytes);
}

JSAMPARRAY JpegLibraryMemory::AllocSarray(j_common_ptr cinfo, int pool, JDIMENSION samples, JDIMENSION rows) {
  JpegLibraryMemory& me = Of(cinfo);
  me.Charge(cinfo, pool, ArrayBytes(samples, rows, sizeof(JSAMPLE), sizeof(JSAMPROW)) + kLargeBlockHeader);
  return me.library_.alloc_sarray(cinfo, pool, samples, rows);
}

JBLOCKARRAY JpegLibraryMemory::AllocBarray(j_common_ptr cinfo, int pool, JDIMENSION blocks, JDIMENSION rows) {
  JpegLibraryMemory& me = Of(cinfo);
  me.Charge(cinfo, pool, ArrayBytes(blocks, rows, sizeof(JBLOCK), sizeof(JBLOCKROW)) + kLargeBlockHeader);
  return me.library_.alloc_barray(cinfo, pool, blocks, rows);
}

// Virtual arrays live in memory whole (the library keeps no backing store here); they
// are charged when asked for.
jvirt_sarray_ptr JpegLibraryMemory::RequestVirtSarray(j_common_ptr cinfo, int pool, boolean pre_zero,
                                                      JDIMENSION samples, JDIMENSION rows, JDIMENSION max_access) {
  JpegLibraryMemory& me = Of(cinfo);
  me.Charge(cinfo, pool, ArrayBytes(samples, rows, sizeof(JSAMPLE), sizeof(JSAMPROW)) + kLargeBlockHeader);
  return me.library_.request_virt_sarray(cinfo, pool, pre_zero, samples, rows, max_access);
}

jvirt_barray_ptr JpegLibraryMemory::RequestVirtBarray(j_common_ptr cinfo, int pool, boolean pre_zero,
                                                      JDIMENSION blocks, JDIMENSION rows, JDIMENSION max_access) {
  JpegLibraryMemory& me = Of(cinfo);
  me.Charge(cinfo, pool, ArrayBytes(blocks, rows, sizeof(JBLOCK), sizeof(JBLOCKROW)) + kLargeBlockHeader);
  return me.library_.request_virt_barray(cinfo, pool, pre_zero, blocks, rows, max_access);
}

void JpegLibraryMemory::FreePool(j_common_ptr cinfo, int pool) {
  JpegLibraryMemory& me = Of(cinfo);
  me.library_.free_pool(cinfo, pool);
  // The pool's whole counted total is released after the library frees it.
  me.ReleasePool(pool);
}

void JpegLibraryMemory::SelfDestruct(j_common_ptr cinfo) {
  JpegLibraryMemory& me = Of(cinfo);
  me.library_.self_destruct(cinfo);
  // Every pool and the manager's share are given back, so held() drops to 0. Clearing client_data
  // keeps Of from reaching this object afterwards.
  for (int pool = 0; pool < JPOOL_NUMPOOLS; ++pool) me.ReleasePool(pool);
  ConversionMemory::OnFreed(me.manager_);
  me.manager_ = 0;
  cinfo->client_data = nullptr;
}
