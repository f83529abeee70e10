#pragma once
// libkvplatform.so is built with hidden visibility; what its callers use is marked.
#define KV_PLATFORM_API __attribute__((visibility("default")))
