#include "dns/HostQuestion.h"

#include "system/SystemClock.h"

HostQuestion::HostQuestion(std::string host, LookupFunction lookup) : host_(std::move(host)), lookup_(lookup) {}

void HostQuestion::Run() {
  addresses.fill(0);
  int err = 0;
  if (lookup_ && lookup_(host_.c_str(), addresses.data(), err)) {
    error = 0;
  } else {
    addresses.fill(0);
    error = err != 0 ? err : kUnknownError;
  }
  answer_time = TickMs();
}

std::unique_ptr<ThreadQuestionA> HostQuestion::Clone() const { return std::make_unique<HostQuestion>(*this); }

void HostQuestion::CopyAnswerTo(ThreadQuestionA& target) const {
  auto& t = static_cast<HostQuestion&>(target);
  t.addresses = addresses;
  t.error = error;
  t.answer_time = answer_time;
}
