/*
 * Keeps one process-wide helper program path behind a mutex; the path is allocated once with new
 * and never deleted, so it outlives static destruction.
 */
#include "platform/HelperProgram.h"

#include <mutex>

namespace kv {
namespace {

std::mutex g_mutex;
std::filesystem::path& Program() {
  static auto* program = new std::filesystem::path;
  return *program;
}

}  // namespace

void SetHelperProgram(const std::filesystem::path& program) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Program() = program;
}

std::filesystem::path HelperProgram() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Program();
}

}  // namespace kv
