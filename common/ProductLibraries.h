#pragma once
// The file names of the product's libraries that code finds or recognises at run time
// (in a program's loaded objects, beside one another, in a scan). Free of other headers:
// the preloaded library, which needs nothing but libc, uses them too.

namespace kv {

inline constexpr const char* kPlatformLibraryFile = "libkvplatform.so";
inline constexpr const char* kProviderLibraryFile = "libKvlsp.so";
inline constexpr const char* kPreloadLibraryFile = "libkvws2.so";
// The preload's start, sharing the platform library (the product's own programs).
inline constexpr const char* kSharedStartLibraryFile = "libkvws2core.so";
// The same start with the provider, the platform library and the C++ runtime inside
// (every other program).
inline constexpr const char* kSelfContainedStartLibraryFile = "libkvws2solo.so";

}  // namespace kv
