#pragma once
// What libkvws2.so and its start library libkvws2core.so hand each other.
//
// libkvws2.so is preloaded into every program of the session, so it holds only what
// every call of a program passes through (the hooks, the table of the provider's
// descriptors, the real libc calls) and needs nothing but libc: a program that never
// makes a socket loads nothing else. At the first TCP or UDP socket (or the first call
// of the catalog functions) it loads libkvws2core.so from its own folder, which reads
// the catalog, loads and starts the provider of the chain, and plays the base provider
// at the chain's end; that library and what it links (the platform layer, the C++
// runtime) come into the program only then. A program without the platform library
// gets libkvws2solo.so instead: the same start with the provider, the platform layer
// and the C++ runtime inside. The product's own programs keep the shared one: the
// platform layer's state (its open stores, SQLite's locks) is one per process.
#include <atomic>

#include "Kvlsp/include/WinsockSpi.h"
#include "LibcCalls.h"
#include "common/ProductLibraries.h"
#include "WinsockCatalog.h"

namespace kvws2 {

inline constexpr const char* kCoreEntry = "Kvws2CoreOpen";
// Both libraries come from one build; a core of another build is not used.
inline constexpr int kCoreInterfaceVersion = 1;

// One of the protocols socket() serves through the catalog.
struct Protocol {
  int family;
  int type;
  int protocol;  // IPPROTO_TCP, IPPROTO_UDP
  const char* name;
  std::atomic<bool> active{false};  // through the provider
  WSAPROTOCOL_INFOW info{};         // its chain entry
};
inline constexpr int kProtocolCount = 4;

// The last failing call of the base provider on this thread.
struct SavedError {
  int err;   // its errno
  int code;  // the Winsock code it became
};

// The preloaded library's side.
struct PreloadSide {
  const LibcCalls* libc;
  SavedError* (*lastBaseError)();
  // WPUModifyIFSHandle: registers a socket the provider made as one of its descriptors.
  SOCKET (*registerSocket)(DWORD catalogId, SOCKET proposed, int* lpErrno);
  Protocol* protocols;   // kProtocolCount entries
  WSPPROC_TABLE* procs;  // filled by the provider's WSPStartup
};

// The start library's side.
struct CoreSide {
  // Reads the catalog; loads and starts the provider of the chains that can be used,
  // fills their protocols' entries and marks them active (one line in the product's log
  // per chain that cannot be used). True when a protocol is active; *mayLeave tells
  // whether every active chain ends in this library's base provider. Its fork handler is
  // made at the end (see Kvws2.cpp).
  bool (*start)(bool* mayLeave);
  // A failure of the provider's chain: one line in the product's log.
  void (*noteFallback)(const char* line);
  // In a child forked while its parent was starting: the start library's locks anew.
  void (*forkedDuringStart)();
  // The base provider's WSPStartup.
  int (*baseStartup)(WSPDATA* data, WSAPROTOCOL_INFOW* info, const WSPUPCALLTABLE* upcalls, WSPPROC_TABLE* table);
  // The catalog functions.
  decltype(&WSCEnumProtocols) enumProtocols;
  decltype(&WSCInstallProvider) installProvider;
  decltype(&WSCDeinstallProvider) deinstallProvider;
  decltype(&WSCWriteProviderOrder) writeProviderOrder;
  decltype(&WSCGetProviderPath) getProviderPath;
  decltype(&WSAEnumNameSpaceProvidersA) enumNameSpaceProviders;
  decltype(&WSCInstallNameSpace) installNameSpace;
  decltype(&WSCUnInstallNameSpace) unInstallNameSpace;
};

// libkvws2core.so's one export: fills `core` for the preloaded library `preload`
// (which outlives it); false for another interface version.
using CoreOpen = bool (*)(int version, const PreloadSide* preload, CoreSide* core);

}  // namespace kvws2
