#pragma once
// The add-in's HTML pages (resource type 23), shown through "res://<library>/<name>".
#include <cstddef>
#include <string>
#include <string_view>

namespace kv::addin {

inline constexpr std::string_view kHtmlResourceType = "23";
// The address suffix that makes the proxy fetch an image in full quality.
inline constexpr std::string_view kFullQualityTag = "?yn_ryhizyxdeve_048397";

// The page's text, or nothing for another type or name.
bool FindPage(std::string_view type, std::string_view name, const void** data, size_t* size);
// "res://" + this library's file + "/" + name.
std::string PageAddress(std::string_view name);

}  // namespace kv::addin
