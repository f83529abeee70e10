#pragma once
// The add-in's module: its class table and lock count, what it learnt of its host when
// it was attached, and its own file.
#include <filesystem>
#include <string_view>

#include "platform/ComModule.h"
#include "platform/Window.h"

namespace kv::addin {

ComModule& Module();

// Attaches to the host whose program path is given: false for the system shell (the
// add-in never runs there); otherwise sets the host flags (kHost* of
// common/AddinClasses.h) and records the attaching thread.
bool Attach(std::string_view hostPath);
// Releases what the host rules installed (the media host's message hooks).
void Detach();

unsigned HostFlags();
ThreadId AttachThread();
// The library's own absolute path.
std::filesystem::path ModuleFile();

}  // namespace kv::addin
