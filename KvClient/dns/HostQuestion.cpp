#include "dns/HostQuestion.h"

#include "system/SystemClock.h"

HostQuestion::HostQuestion(std::string host, LookupFunction lookup, LookupFunction6 lookup6)
    : host_(std::move(host)), lookup_(lookup), lookup6_(lookup6) {}

void HostQuestion::Run() {
  addresses.fill(0);
  addresses6.fill({});
  int err = 0;
  if (lookup_ && lookup_(host_.c_str(), addresses.data(), err)) {
    error = 0;
  } else {
    addresses.fill(0);
    error = err != 0 ? err : kUnknownError;
    // A name without an IPv4 address may have IPv6 ones. The system's resolver may
    // also fail the IPv4 lookup for want of a name server while its hosts file holds
    // the name's IPv6 address, so only a name it refused outright is not asked again.
    int err6 = 0;
    if (lookup6_ && error != kBadName) {
      if (lookup6_(host_.c_str(), addresses6.data(), err6)) {
        error = 0;
      } else {
        addresses6.fill({});
      }
    }
  }
  answer_time = TickMs();
}

std::unique_ptr<ThreadQuestionA> HostQuestion::Clone() const { return std::make_unique<HostQuestion>(*this); }

void HostQuestion::CopyAnswerTo(ThreadQuestionA& target) const {
  auto& t = static_cast<HostQuestion&>(target);
  t.addresses = addresses;
  t.addresses6 = addresses6;
  t.error = error;
  t.answer_time = answer_time;
}
