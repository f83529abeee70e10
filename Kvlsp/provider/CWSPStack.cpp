#include "CWSPStack.h"

#include "CWSPBase.h"

CWSPStack::CWSPStack() { layers_.push_back(std::make_unique<CWSPBase>()); }

CWSPStack::~CWSPStack() {
  // Top first: a layer may still refer to the one below it.
  while (!layers_.empty()) layers_.pop_back();
}

void CWSPStack::Push(std::unique_ptr<IWSP> layer) {
  if (!layer) return;
  std::lock_guard<std::mutex> l(lock_);
  layer->SetNext(layers_.back().get());
  layers_.push_back(std::move(layer));
}

IWSP* CWSPStack::Top() {
  std::lock_guard<std::mutex> l(lock_);
  return layers_.back().get();
}

size_t CWSPStack::Size() {
  std::lock_guard<std::mutex> l(lock_);
  return layers_.size();
}
