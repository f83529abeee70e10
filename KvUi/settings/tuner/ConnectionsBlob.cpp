/*
 * Builds the byte blobs written as per-connection settings; every DWORD is stored little-endian.
 */
#include "KvUi/settings/tuner/ConnectionsBlob.h"

#include <algorithm>

namespace kv {
namespace {

void PutDword(std::string& out, uint32_t v) {
  // Low byte first, so 60 becomes 3C 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string ProxyServerText(uint16_t port, bool ftp) {
  const std::string http = "http=127.0.0.1:" + std::to_string(port);
  return ftp ? "ftp=127.0.0.1:" + std::to_string(port) + ";" + http : http;
}

std::string ProxyBypassText() { return std::string(kProxyBypassList) + ";<local>"; }

std::string BuildConnectionsBlob(uint16_t port, bool ftp) {
  const std::string proxy = ProxyServerText(port, ftp);
  const std::string bypass = ProxyBypassText();
  std::string blob;
  PutDword(blob, 60);
  PutDword(blob, 0);
  PutDword(blob, 3);
  PutDword(blob, static_cast<uint32_t>(proxy.size()));
  blob += proxy;
  PutDword(blob, static_cast<uint32_t>(bypass.size()));
  blob += bypass;
  // The proxy text is at most 40 bytes (FTP plus a five-digit port), so the blob is always exactly
  // 77 + B bytes. For example, port 8080 without FTP gives 39 + B bytes, which are then padded
  // out.
  blob.resize(std::max(blob.size(), 77 + bypass.size()), '\0');
  return blob;
}

std::string BuildDirectBlob(size_t size) {
  std::string blob(std::max<size_t>(size, 12), '\0');
  // Only the low byte of each DWORD is set; the other bytes stay zero.
  blob[0] = 60;
  blob[4] = 1;
  blob[8] = 1;
  return blob;
}

}  // namespace kv
