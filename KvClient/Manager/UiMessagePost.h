#pragma once
// Posts the registered message "KelvarionUiMagic" (a command code and a value) to the
// user interface's endpoint "Kelvarion helper class": one datagram to the Unix socket
// of that name in the per-user runtime folder, the text "KelvarionUiMagic <code>
// <value>". Posting never blocks; false when no endpoint takes it.
#include <cstdint>
#include <filesystem>
#include <string>

inline constexpr size_t kMaxUiMessageBytes = 128;

std::filesystem::path UiEndpointPath();
bool PostUiMessage(int code, int64_t value);
// The datagram text of a message.
std::string FormatUiMessage(int code, int64_t value);
