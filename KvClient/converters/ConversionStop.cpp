/*
 * Each thread keeps a pointer to its stop flag; a Watch installs one and restores the previous
 * one, so watches nest.
 */
#include "ConversionStop.h"

namespace {

thread_local const std::atomic<bool>* t_flag = nullptr;

}  // namespace

ConversionStop::Watch::Watch(const std::atomic<bool>& flag) : previous_(t_flag) { t_flag = &flag; }

ConversionStop::Watch::~Watch() { t_flag = previous_; }

bool ConversionStop::Requested() noexcept { return t_flag && t_flag->load(std::memory_order_relaxed); }
