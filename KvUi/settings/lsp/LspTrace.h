#pragma once
// The installer's traces: standard output, and logs/KvUi.log in the data folder while
// the product log is switched on.
namespace kv {

void LspTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kv
