/*
 * Each pushed layer is linked to the old top before top_ points at it, and popping moves top_ back
 * down.
 */
#include "CWSPStack.h"

#include "CWSPBase.h"

CWSPStack::CWSPStack() {
  // The bottom layer keeps layers_ non-empty, so Push can always link to back().
  layers_.push_back(std::make_unique<CWSPBase>());
  top_ = layers_.back().get();
}

CWSPStack::~CWSPStack() {
  // Top first: a layer may still refer to the one below it.
  while (!layers_.empty()) layers_.pop_back();
}

void CWSPStack::Push(std::unique_ptr<IWSP> layer) {
  if (!layer) return;
  std::lock_guard<std::mutex> l(lock_);
  layer->SetNext(layers_.back().get());
  layers_.push_back(std::move(layer));
  // Stored after SetNext and push_back, with release order, so a caller reading Top() sees the
  // layer already linked.
  top_.store(layers_.back().get(), std::memory_order_release);
}

std::unique_ptr<IWSP> CWSPStack::Pop() {
  std::lock_guard<std::mutex> l(lock_);
  if (layers_.size() <= 1) return nullptr;
  std::unique_ptr<IWSP> layer = std::move(layers_.back());
  layers_.pop_back();
  top_.store(layers_.back().get(), std::memory_order_release);
  return layer;
}

size_t CWSPStack::Size() {
  std::lock_guard<std::mutex> l(lock_);
  return layers_.size();
}
