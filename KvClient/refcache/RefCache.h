#pragma once
// Picks the reference page of a request from the URL cache: the cached copy of the
// same URL, or else the most similar URL of the map, and hands it to the transaction
// with the MD5 digest of its body.
#include <memory>
#include <string>
#include <string_view>

#include "transaction/ReferencePage.h"

class CacheStore;
class Transaction;
class UrlMap;

// Reference levels: 0 or 1 none, 2 only the same URL, 3 or more the same URL or a
// similar one.
inline constexpr int kRefLevelSameUrl = 2;
inline constexpr int kRefLevelSimilar = 3;
// A cached copy of the same URL must be larger than this to serve.
inline constexpr uint32_t kMinSameUrlBytes = 1024;

// The request URL in absolute form ("http://" + Host + path for an origin-form URL).
std::string AbsoluteRequestUrl(const Transaction& transaction);
// Reads the page's body from the store and makes the reference, with the digest the
// store keeps with the entry (made and kept on the first read); null when the entry
// cannot be read or no longer holds `size` bytes.
std::unique_ptr<ReferencePage> MakeReferencePage(std::string_view url, uint32_t size, CacheStore* store = nullptr);
// Sets the transaction's referencePage, or leaves it empty. store null: the process's
// store. Called once the request is known to go to the accelerator server, the only
// one that uses it.
void tryRefCache(Transaction& transaction, const UrlMap& map, int level, CacheStore* store = nullptr);
