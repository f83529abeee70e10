/*
 * Parses and prints dotted IPv4 text, and runs the resolver's cache of HostQuestion entries.
 * resolve answers literal addresses at once. For other names it lowercases the name and moves its
 * entry through the states held in worker: kNoWorker (waiting for a worker), a worker index
 * (lookup running), and kAnswered (answer served until its lifetime ends). askQuestionEx creates
 * the workers on first use. When no worker is free, it collects a finished worker's answer into
 * that worker's entry and reuses the worker. MakeRoom bounds the cache before each insert.
 */
#include "dns/Resolver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "system/Log.h"
#include "system/SystemClock.h"

bool ParseDottedAddress(std::string_view text, uint32_t& address) {
  uint32_t parts[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    uint32_t v = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && pos - start < 4) {
      v = v * 10 + static_cast<uint32_t>(text[pos] - '0');
      ++pos;
    }
    if (pos == start || v > 255) return false;
    parts[i] = v;
  }
  if (pos != text.size()) return false;
  address = htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
  return true;
}

std::string DottedAddress(uint32_t address) {
  // The buffer starts empty, so a failed inet_ntop yields "".
  char buf[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// The worker count is clamped: 0 becomes 1, and 100 becomes 64.
Resolver::Resolver(int workers, HostQuestion::LookupFunction lookup, HostQuestion::LookupFunction6 lookup6)
    : worker_count_(std::clamp(workers, 1, kMaxWorkers)),
      lookup_(lookup),
      lookup6_(lookup6 != nullptr ? lookup6 : lookup == &LookupHost ? &LookupHost6 : nullptr) {}

void Resolver::StartWorkers() {
  while (static_cast<int>(workers_.size()) < worker_count_) workers_.push_back(std::make_unique<ResolverWorker>());
}

Resolver::~Resolver() = default;

// Always returns true, so resolve can return its result directly as a final answer.
bool Resolver::Answer(const HostQuestion& q, std::array<uint32_t, kMaxLookupAddresses>& addresses,
                      std::array<kv::net::Address6, kMaxLookupAddresses>& addresses6, int& error) const {
  addresses = q.addresses;
  addresses6 = q.addresses6;
  error = q.error;
  Log::Get().Print(67, "resolve(%s) resolved now ips=(%s %s %s) error=%d\n", q.host().c_str(),
                   DottedAddress(q.addresses[0]).c_str(), DottedAddress(q.addresses[1]).c_str(),
                   kv::net::FormatAddress6(q.addresses6[0]).c_str(), q.error);
  return true;
}

void Resolver::MakeRoom() {
  // Entries a worker holds stay (their answer must be collected); of the others the
  // one answered longest ago goes (waiting ones first: their time is 0).
  while (cache_.size() >= kMaxCacheEntries) {
    auto victim = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second->worker >= 0) continue;
      if (victim == cache_.end() || it->second->answer_time < victim->second->answer_time) victim = it;
    }
    // When a worker holds every entry, nothing can go, and the cache is left at or above its
    // limit.
    if (victim == cache_.end()) return;
    cache_.erase(victim);
  }
}

// MakeRoom runs first so the new entry cannot be the one evicted. The question is handed out
// before it enters cache_, so askQuestionEx's scan of finished workers does not meet it. ref stays
// valid after the move because the HostQuestion lives on the heap.
HostQuestion& Resolver::Insert(const std::string& key) {
  MakeRoom();
  auto q = std::make_unique<HostQuestion>(key, lookup_, lookup6_);
  q->worker = askQuestionEx(*q);
  HostQuestion& ref = *q;
  cache_[key] = std::move(q);
  return ref;
}

bool Resolver::resolve(std::string_view host, std::array<uint32_t, kMaxLookupAddresses>& addresses, int& error) {
  std::array<kv::net::Address6, kMaxLookupAddresses> unused{};
  return resolve(host, addresses, unused, error);
}

// Literal addresses are checked before the length and before the cache. An empty or too-long name
// is a final failure that is never cached. The lowercased key lets "Example.COM" and "example.com"
// share one entry.
bool Resolver::resolve(std::string_view host, std::array<uint32_t, kMaxLookupAddresses>& addresses,
                       std::array<kv::net::Address6, kMaxLookupAddresses>& addresses6, int& error) {
  Log& log = Log::Get();
  addresses.fill(0);
  addresses6.fill({});
  uint32_t dotted = 0;
  if (ParseDottedAddress(host, dotted)) {
    addresses[0] = dotted;
    error = 0;
    return true;
  }
  if (auto literal = kv::net::ParseAddress6(host)) {
    addresses6[0] = *literal;
    error = 0;
    return true;
  }
  if (host.empty() || host.size() > kMaxHostChars) {
    error = HostQuestion::kUnknownError;
    return true;
  }
  std::string key(host);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  auto it = cache_.find(key);
  if (it == cache_.end()) {
    Insert(key);
    log.Print(67, "resolve(%s) - new; size=%d\n", key.c_str(), static_cast<int>(cache_.size()));
    return false;
  }
  HostQuestion& q = *it->second;
  // An entry that found no worker asks again on each call until a worker takes it.
  if (q.worker == HostQuestion::kNoWorker) {
    q.worker = askQuestionEx(q);
    log.Print(67, "resolve(%s) - no free threads yet\n", key.c_str());
    return false;
  }
  if (q.worker >= 0) {
    ResolverWorker& w = *workers_[static_cast<size_t>(q.worker)];
    // The answer is collected only once the worker reports kDone. After that the entry is marked
    // kAnswered and is served from the cache.
    if (w.State() != ResolverWorker::kDone) return false;
    w.Collect(q);
    q.worker = HostQuestion::kAnswered;
    return Answer(q, addresses, addresses6, error);
  }
  uint64_t age = TickMs() - q.answer_time;
  // Example: a lookup that failed at tick 5000 is served at tick 6500 (age 1500). At tick 7100 it
  // has expired and is asked again.
  if ((q.error == 0 && age < kAnswerLifeMs) || (q.error != 0 && age < kFailureLifeMs)) {
    return Answer(q, addresses, addresses6, error);
  }
  log.Print(67, "< resolve(%s) - again\n", key.c_str());
  // The expired entry is removed before Insert, so the fresh question replaces it. The caller gets
  // false until the new answer is collected.
  cache_.erase(it);
  Insert(key);
  log.Print(67, "> resolve(%s) - again\n", key.c_str());
  return false;
}

int Resolver::askQuestionEx(HostQuestion& question) {
  StartWorkers();
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i]->State() == ResolverWorker::kFree) {
      workers_[i]->Give(question);
      return static_cast<int>(i);
    }
  }
  Log::Get().Print(66, "askQuestionEx(%s) - no free threads\n", question.host().c_str());
  // With no free worker, a worker that has finished is reclaimed: its answer is stored in its
  // entry, which becomes kAnswered, and the worker is given the new question.
  for (auto& [name, entry] : cache_) {
    if (entry->worker < 0) continue;
    ResolverWorker& w = *workers_[static_cast<size_t>(entry->worker)];
    if (w.State() != ResolverWorker::kDone) continue;
    int index = entry->worker;
    w.Collect(*entry);
    entry->worker = HostQuestion::kAnswered;
    Log::Get().Print(66, "askQuestionEx(%s) - got free thread\n", question.host().c_str());
    w.Give(question);
    return index;
  }
  return HostQuestion::kNoWorker;
}
