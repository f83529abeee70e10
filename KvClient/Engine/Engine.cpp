/*
 * Builds the proxy from its modules, starts the platform services, and runs passes until the exit
 * event. Each pass takes new browser data, runs the request filters, reads server data, runs the
 * response filters, and then finishes and erases every transaction that may finish. Filter k reads
 * the newest stage at or below k and writes into stage k+1, so later filters see what earlier ones
 * produced in the same pass. Between passes, Sleep picks an adaptive pause from ActivityClock and
 * may hand free heap memory back. It then waits on the sockets that CollectWaits gathers, and
 * waited_ keeps what that wait found for the next pass's reads. A failure while building or
 * starting returns kExitStartFailed; an exception out of a pass asks for a restart and ends the
 * process.
 */
#include "Engine/Engine.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Engine/ActivityClock.h"
#include "Engine/StartChecks.h"
#include "Engine/StartFailure.h"
#include "Manager/ConfigRecord.h"
#include "Manager/ModuleManager.h"
#include "ends/ModuleDown.h"
#include "ends/ModuleUp.h"
#include "conversion/ConversionWorker.h"
#include "conversion/FilterConverter.h"
#include "filters/DesignFilter.h"
#include "filters/FilterComplement.h"
#include "filters/FilterControl.h"
#include "filters/FilterDown.h"
#include "filters/FilterGenerated.h"
#include "filters/FilterGenerator.h"
#include "filters/FilterStreamed.h"
#include "filters/FilterStreams.h"
#include "filters/FilterUp.h"
#include "local/ErrorPage.h"
#include "refcache/RefCache.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "system/Winsys.h"
#include "transaction/ContainerTransactions.h"

namespace {

// _exit runs no atexit handlers and flushes no stdio buffers, so the log and every C stream are
// flushed first; otherwise the last buffered lines would be lost.
void EndProcess(int code) {
  Log::Get().Flush();
  std::fflush(nullptr);
  ::_exit(code);
}

// What the pass-through route choice reads of the configuration.
DumbRouteSettings PassThroughSettings() { return DumbRouteSettings::From(ConfigRecord::Get()); }

}  // namespace

Engine::Engine() : Engine(Parts{}) {}

// The pass-through server is given a function that reads ConfigRecord, rather than a settings
// value taken now.
Engine::Engine(Parts parts) : pass_through_(&PassThroughSettings) {
  std::srand(kv::TimeGetTime() % 100000);
  start_time_ = TickMs();
  // Makes now the last activity, so the first pause counts from engine start. Measured from tick 0
  // instead, t would be huge and the first pause would be 50 ms.
  ActivityClock::Reset();
  // A Parts without an exit function gets EndProcess; Restart always ends through exit_process_.
  exit_process_ = parts.exit_process ? std::move(parts.exit_process) : std::function<void(int)>(&EndProcess);
  conversions_ = std::make_unique<ConversionWorker>();
  manager_ = parts.manager ? std::move(parts.manager) : std::make_unique<ModuleManager>();
  up_ = std::make_unique<ModuleUp>(*manager_, ConfigRecord::Get().proxy_port);
  down_ = std::make_unique<ModuleDown>();
  // Both modules record socket readiness into waited_, which Wait fills at the end of each pass.
  up_->SetWaitReadiness(&waited_);
  down_->SetWaitReadiness(&waited_);
  transactions_ = std::make_unique<ContainerTransactions>();
  // The lambda keeps a raw pointer into manager_; the destructor resets down_ before manager_, so
  // the lookup never outlives it.
  down_->SetTrueHostLookup([manager = manager_.get()](const char* host) { return manager->GetTrueHostByName(host); });
}

// The order matters: library and sockets stop first, then the transactions go (their cleanup takes
// the modules' pools), then the filters, then the modules. conversions_, declared first, is
// destroyed last, after this body.
Engine::~Engine() {
  StopLibraryAndSockets();
  transactions_.reset();
  // The filter tables own their filters as raw pointers; each one is deleted and its slot nulled.
  for (DesignFilter*& f : request_filters_) {
    delete f;
    f = nullptr;
  }
  for (DesignFilter*& f : response_filters_) {
    delete f;
    f = nullptr;
  }
  up_.reset();
  down_.reset();
  manager_.reset();
}

// stopped_ makes this run once, whether Stop, the destructor or both call it.
void Engine::StopLibraryAndSockets() {
  if (stopped_) return;
  stopped_ = true;
  if (manager_) manager_->LibraryStop();
  Winsys::Stop();
}

void Engine::MarkActivity() { ActivityClock::Mark(); }

int Engine::Start() {
  ConfigRecord& config = ConfigRecord::Get();
  config.LoadPlatformSettings();
  Log::Get().Configure(config.ToLogSettings());
  Log::Get().Open();
  if (!kv::MachineWideInstalled())
    Log::Get().Print(Log::kAlways, "registry: no machine-wide install, HKEY_LOCAL_MACHINE is a private file of this user\n");
  Winsys::Start();
  // A non-zero result ends Start with an exception, which RunEngine reports as a failed start.
  if (manager_->LibraryStart() != 0) throw ThrowIssue(2, "Engine\\Engine", 94);
  ReportStartProblems();
  InitModules();
  // The pass-through listener opens only after the modules and filters exist. Its callback passes
  // the given text to the manager's AskDisable1.
  pass_through_.Open(config.pass_through_port, [this](const char* text) { manager_->AskDisable1(text); });
  AnnounceStart();
  return 0;
}

void Engine::AnnounceStart() {
  const uint16_t relay = pass_through_.port();
  // Port 0 means the pass-through listener did not open.
  const std::string relay_text = relay != 0 ? "127.0.0.1:" + std::to_string(relay) : std::string("not open");
  const std::string log = Log::Get().IsOpen() ? Log::FilePath().string() : std::string("off (KV_LOG=on writes one)");
  std::printf("KvClient: HTTP proxy on 127.0.0.1:%u (pass-through %s)\nKvClient: data in %s\nKvClient: log %s\n",
              static_cast<unsigned>(up_->ListeningPort()), relay_text.c_str(), kv::DataFolder().c_str(), log.c_str());
  std::fflush(stdout);
}

void Engine::InitModules() {
  manager_->Init();
  manager_->WatchForWakeUps();
  up_->SetPort(ConfigRecord::Get().proxy_port);
  up_->Listen();
  InitFilters();
}

void Engine::InitFilters() {
  Log::Get().Print(12, "Engine::InitFilters()\n");
  request_filter_count_ = kRequestFilterCount;
  response_filter_count_ = kResponseFilterCount;
  // Entry 0 stays empty; an entry whose filter is not built yet stays empty too and
  // is skipped.
  auto place = [](std::array<DesignFilter*, kFilterSlots>& table, size_t k, DesignFilter* f) {
    delete table[k];
    table[k] = f;
  };
  // The pool takes the configuration that the manager has read by now.
  down_->pool().settings() = UpstreamSettings::FromConfig();
  // The generator is built first because FilterControl's callback keeps its raw pointer in order
  // to call MakeReference.
  auto* generator = new FilterGenerator;
  place(request_filters_, 1, generator);
  place(request_filters_, 2, new FilterControl(down_->pool(), manager_.get(),
                                               [generator](Transaction& t) { generator->MakeReference(t); }));
  place(request_filters_, 3, new FilterStreams);
  place(request_filters_, 4, new FilterDown(down_->pool()));
  place(response_filters_, 1, new FilterStreamed(transactions_.get(), &down_->pool()));
  place(response_filters_, 2, new FilterConverter(conversions_.get(), &down_->pool()));
  place(response_filters_, 3, new FilterGenerated);
  place(response_filters_, 4, new FilterComplement);
  place(response_filters_, 5, new FilterUp(up_->pool()));
}

void Engine::Stop() { StopLibraryAndSockets(); }

bool Engine::MayFinish(Transaction& transaction) { return transaction.mayFinish(); }

void Engine::Finish(Transaction& transaction) {
  Log::Get().Print(56, "cnTr.Size()=%d\n", static_cast<int>(transactions_->Size()));
  ReportFinishedResponse(transaction);
  auto& list = *transactions_;
  // A dependent stream tells FilterStreamed that it ended; a main stream with a non-zero group
  // also finishes and erases each dependent of its group. The recursive Finish takes only the
  // dependent branch, so it does not recurse further.
  if (transaction.streamKind == Transaction::kStreamDependent) FilterStreamed::DependentEnded(list, transaction);
  if (transaction.streamKind == Transaction::kStreamMain && transaction.streamGroup != 0) {
    // Its dependents end with it.
    for (auto p = list.Begin(); !list.AtEnd(p);) {
      Transaction& d = list.At(p);
      if (&d != &transaction && d.streamKind == Transaction::kStreamDependent &&
          d.streamGroup == transaction.streamGroup) {
        d.streamDone = true;
        Finish(d);
        p = list.Erase(p);
      } else {
        p = list.Next(p);
      }
    }
  }
  cache_fill_.Finish(transaction);
  // FinishPass writes the answers of the whole pass at its end.
  if (!finishing_pass_) cache_fill_.Flush();
  // A browser that got nothing learns why.
  ErrorPage::SendIfNothingSent(transaction);
  transaction.cleanup(&up_->pool(), &down_->pool());
}

void Engine::ReportFinishedResponse(Transaction& t) {
  Msg* resp = t.resp();
  const HttpHeaderResp* h = t.RespHeader();
  // Only a complete response with a header is reported.
  if (!resp || resp->state != Msg::kStateComplete || !h) return;
  int64_t size = h->ContentLength();
  // A negative Content-Length means none was given. For a chunked accelerated response, the
  // received byte count stands in.
  if (size < 0 && h->IsChunked() && t.IsAcceleratedResponse() && resp->Receive()) size = resp->Receive()->InSize();
  if (size <= 0) return;
  // dynamic_cast yields null when slot 1 is empty or holds a filter of another type, and then
  // nothing is reported.
  auto* generator = dynamic_cast<IExtFilterGenerator*>(request_filters_[1]);
  if (!generator) return;
  const std::string url = t.ReqHeader() ? AbsoluteRequestUrl(t) : std::string("no-header");
  // Sizes above 4 GiB are clamped to UINT32_MAX.
  generator->ResponseFinished(url, static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX)));
}

void Engine::ServicePassThrough() { pass_through_.Service(); }

int Engine::PassThroughCount() { return pass_through_.Count(); }

ByteBuffer* Engine::FindFilterInput(int direction, Transaction& transaction, int k) {
  // Walks from stage k down to 0. Empty slots and slices without data are passed over, and the
  // first finished slice stops the search. For example, with k=3, stage 3 empty and stage 2
  // holding unfinished data, stage 2's buffer is returned.
  for (int i = k; i >= 0; --i) {
    DesignSlice** slot = transaction.StageSlot(direction, i);
    if (!slot || !*slot) continue;
    DesignSlice* slice = *slot;
    if (slice->IsFinished()) return nullptr;
    if (ByteBuffer* data = slice->Data()) return data;
  }
  return nullptr;
}

void Engine::RunRequestFilters(Transaction& transaction) {
  for (int k = 1; k <= request_filter_count_; ++k) {
    DesignFilter* f = request_filters_[static_cast<size_t>(k)];
    if (!f) continue;
    ByteBuffer* input = FindFilterInput(kDirectionRequest, transaction, k);
    if (input) f->Process(transaction, input, transaction.StageSlot(kDirectionRequest, k + 1));
  }
  // Filters that act once per message have seen its header.
  transaction.FiltersRan(kDirectionRequest);
}

void Engine::RunResponseFilters(Transaction& transaction) {
  for (int k = 1; k <= response_filter_count_; ++k) {
    DesignFilter* f = response_filters_[static_cast<size_t>(k)];
    if (!f) continue;
    ByteBuffer* input = FindFilterInput(kDirectionResponse, transaction, k);
    if (!input) continue;
    // The delivering filter is the last of the chain (k=5). cache_fill_ brackets it, so the URL
    // cache sees each answer just before and just after it goes to the browser.
    const bool delivery = k == response_filter_count_;
    if (delivery) cache_fill_.BeforeDelivery(transaction, input);
    f->Process(transaction, input, transaction.StageSlot(kDirectionResponse, k + 1));
    if (delivery) cache_fill_.AfterDelivery(transaction, input);
  }
  transaction.FiltersRan(kDirectionResponse);
}

void Engine::FinishPass() {
  auto& list = *transactions_;
  finishing_pass_ = true;
  for (auto p = list.Begin(); !list.AtEnd(p);) {
    Transaction& t = list.At(p);
    if (MayFinish(t)) {
      manager_->AddSample(t);
      Finish(t);
      p = list.Erase(p);
    } else {
      p = list.Next(p);
    }
    // The speed display gets the remaining count after each transaction is visited, finished or
    // not.
    manager_->ShowSpeed(static_cast<int>(list.Size()));
  }
  finishing_pass_ = false;
  cache_fill_.Flush();
}

void Engine::RunPass() {
  Log& log = Log::Get();
  auto& list = *transactions_;
  // The pass's timing is taken only for a log that shows it.
  const bool timed = log.Shows(Log::kPassTimingLevel);
  const auto mark = [&](int index) {
    if (timed) log.SetCheckpoint(index, TickMs());
  };
  manager_->Poll();
  mark(1);
  up_->HandleNewData(list);
  mark(2);
  // Configure runs only when some transaction or pass-through connection exists.
  if (list.Size() + static_cast<size_t>(PassThroughCount()) > 0) manager_->Configure();
  // The pool follows the configuration (a fetched one may have changed it).
  down_->pool().settings() = UpstreamSettings::FromConfig();
  for (auto p = list.Begin(); !list.AtEnd(p); p = list.Next(p)) {
    Transaction& t = list.At(p);
    if (t.IsActive(kDirectionRequest) && t.HasPendingData(kDirectionRequest)) RunRequestFilters(t);
  }
  mark(3);
  down_->ReadAll(list);
  mark(4);
  // Conversions finished since now are seen by this pass's response filters or wake
  // the end-of-pass wait.
  conversions_->ClearWake();
  for (auto p = list.Begin(); !list.AtEnd(p); p = list.Next(p)) {
    Transaction& t = list.At(p);
    if (t.IsActive(kDirectionResponse) && t.HasPendingData(kDirectionResponse)) RunResponseFilters(t);
  }
  mark(5);
  FinishPass();
  mark(6);
  down_->LogPool(list, PassThroughCount());
  down_->CheckSecondUpstream(list);
  manager_->ShowState(static_cast<int>(list.Size()) + PassThroughCount());
  mark(7);
  ServicePassThrough();
  mark(9);
  // Readiness found by the last wait is valid only for this pass's reads.
  waited_.Clear();
}

int Engine::Run() {
  // The exit event may come while the engine is still starting.
  if (!manager_->ShouldExit()) {
    if (Log::Get().Shows(Log::kPassTimingLevel)) Log::Get().ClearCheckpoints(TickMs());
    // The exit check comes between RunPass and Sleep, so an exit signalled during a pass does not
    // wait out a pause.
    for (;;) {
      RunPass();
      if (manager_->ShouldExit()) break;
      Sleep();
    }
  }
  Log::Get().Print(Log::kAlways, "Engine::Run() ends on the exit event\n");
  return 0;
}

// For example, t=30 gives 8, t=500 gives 15, t=60000 gives 32 and t=200000 gives 50.
int Engine::ComputePause(bool busy, uint64_t t) {
  if (busy) return kBusyPauseMs;
  if (t < 50) return static_cast<int>(5 + t / 10);
  if (t < 1000) return static_cast<int>(10 + t / 100);
  if (t < 150000) return static_cast<int>(20 + t / 5000);
  return kLongestPauseMs;
}

void Engine::CollectWaits(std::vector<kv::net::PollEntry>& entries) const {
  up_->AddWaits(*transactions_, entries);
  down_->AddWaits(*transactions_, entries);
  pass_through_.AddWaits(entries);
  manager_->AddWaits(entries);
  // The conversion wake handle is watched only when it is valid and work is pending.
  if (conversions_->WakeHandle() >= 0 && conversions_->HasWork()) {
    kv::net::PollEntry e;
    e.socket = conversions_->WakeHandle();
    e.want_read = true;
    entries.push_back(e);
  }
}

int Engine::IdlePause(int pause, uint64_t now) const {
  int64_t wait = manager_->IdleWaitMs();
  // kNoWakeSources means the manager has no sources to wake the engine, so it looks again after at
  // least a second.
  if (wait == ModuleManager::kNoWakeSources) return std::max(pause, kIdleWaitMs);  // look every second
  // The log is written out within its interval of a line.
  const int64_t flush = Log::Get().FlushDueInMs(now);
  // A negative wait means no timed job. The log's flush deadline then becomes the wait; otherwise
  // the earlier of the two is used.
  if (flush >= 0) wait = wait < 0 ? flush : std::min(wait, flush);
  if (wait < 0) return -1;
  // The wait is never shorter than the pause: a wait of 5 with a pause of 32 gives 32, while 300
  // with a flush due in 120 gives 120.
  return static_cast<int>(std::clamp<int64_t>(wait, pause, INT32_MAX));
}

int64_t Engine::ReleaseFreeMemoryWhenDue(bool idle, uint64_t now, uint64_t last_activity) {
  // Any non-idle pass arms one release for the next idle stretch.
  if (!idle) {
    memory_to_release_ = true;
    return -1;
  }
  if (!memory_to_release_) return -1;
  // A clock that reads earlier than the last activity counts as no quiet time. With 400 ms quiet,
  // 600 is returned.
  const uint64_t quiet = now >= last_activity ? now - last_activity : 0;
  if (quiet < kReleaseAfterIdleMs) return static_cast<int64_t>(kReleaseAfterIdleMs - quiet);
  memory_to_release_ = false;
  ::malloc_trim(0);
  Log::Get().Print(57, "free heap memory given back after %llu ms without traffic\n",
                   static_cast<unsigned long long>(quiet));
  return -1;
}

void Engine::Sleep() {
  uint64_t now = TickMs();
  uint64_t last = ActivityClock::LastActivityMs();
  int pause = ComputePause(ActivityClock::IsBusy(), now >= last ? now - last : 0);
  if (pause != ActivityClock::LastSleepMs()) {
    Log::Get().Print(57, "sleep %d ms instead of %d ms\n", pause, ActivityClock::LastSleepMs());
    ActivityClock::SetLastSleepMs(pause);
  }
  // idle is read before ClearBusy, which would hide this pass's traffic.
  const bool idle = !ActivityClock::IsBusy() && transactions_->Size() == 0 && PassThroughCount() == 0;
  ActivityClock::ClearBusy();
  Log& log = Log::Get();
  if (log.Shows(Log::kPassTimingLevel)) log.PassTiming();
  log.FlushIfDue(now);
  const int64_t release = ReleaseFreeMemoryWhenDue(idle, now, last);
  int wait = idle ? IdlePause(pause, now) : pause;
  // A sleep without end waits for the release; a timed one does it when it ends.
  if (idle && wait < 0 && release >= 0) wait = static_cast<int>(std::max<int64_t>(release, pause));
  Wait(wait);
  if (log.Shows(Log::kPassTimingLevel)) log.ClearCheckpoints(TickMs());
}

void Engine::Wait(int pause_ms) {
  std::vector<kv::net::PollEntry> entries;
  CollectWaits(entries);
  // Old readiness is dropped before polling, so a failed poll or a plain sleep leaves waited_
  // empty.
  waited_.Clear();
  if (entries.empty()) {
    // With nothing to poll, an endless wait becomes a one-second sleep.
    kv::Sleep(static_cast<uint32_t>(pause_ms < 0 ? kIdleWaitMs : pause_ms));
    return;
  }
  // A negative pause waits until one of the descriptors has something.
  // Wakes as soon as one of the engine's sockets has work; a failed poll falls back
  // to the plain pause.
  if (!kv::net::Poll(entries, std::chrono::milliseconds(pause_ms))) {
    kv::Sleep(static_cast<uint32_t>(pause_ms < 0 ? kIdleWaitMs : pause_ms));
    return;
  }
  waited_.Take(entries);
}

void Engine::Restart() {
  Log::Get().Print(Log::kAlways, "possible is$ue: Engine::Restart()\n");
  const bool heard = manager_->RestartProxy();
  if (!heard) Log::Get().Print(Log::kAlways, "is$ue: no user interface took the restart request\n");
  Log::Get().Flush();
  // Without a user interface to start a new proxy, a supervisor must see the failure.
  exit_process_(heard ? kExitNormal : kExitRestartUnheard);
}

void Engine::RestartAfterFailure(bool integer_caught, int code) {
  Log::Get().Print(Log::kAlways, "is$ue: Engine::RestartAfterFailure(%s, %d)\n", integer_caught ? "true" : "false",
                   code);
  // A failure within 5 s of start waits 3 s before asking for the restart, so failing restarts
  // cannot follow each other at once.
  if (TickMs() - start_time_ <= kYoungEngineMs) kv::Sleep(kRestartPauseMs);
  Restart();
}

namespace {

void ReportStartFailure(const StartFailure& e) {
  Log::Get().Print(Log::kAlways, "is$ue: start failed: %s\n", e.what());
  Log::Get().Flush();
  std::fprintf(stderr, "KvClient: %s\n", e.what());
}

}  // namespace

// Start failures of every kind are logged and return kExitStartFailed without a restart.
int RunEngine(Engine& engine) {
  try {
    engine.Start();
  } catch (const StartFailure& e) {
    ReportStartFailure(e);
    return kExitStartFailed;
  } catch (int code) {
    Log::Get().Print(Log::kAlways, "is$ue: Engine::Start() failed : exnum %d\n", code);
    std::fprintf(stderr, "KvClient: start failed (exception %d)\n", code);
    return kExitStartFailed;
  } catch (const std::exception& e) {
    Log::Get().Print(Log::kAlways, "is$ue: Engine::Start() failed : %s\n", e.what());
    std::fprintf(stderr, "KvClient: start failed (%s)\n", e.what());
    return kExitStartFailed;
  } catch (...) {
    Log::Get().Print(Log::kAlways, "is$ue: Engine::Start() failed\n");
    std::fprintf(stderr, "KvClient: start failed\n");
    return kExitStartFailed;
  }
  try {
    return engine.Run();
  } catch (int code) {
    engine.RestartAfterFailure(true, code);
  } catch (...) {
    engine.RestartAfterFailure(false, 0);
  }
  // Reached only when exit_process_ returns, as one supplied through Parts may.
  return kExitNormal;
}

int RunEngine() {
  std::unique_ptr<Engine> engine;
  try {
    // The log is not open before Start, so construction failures other than int codes go only to
    // stderr.
    engine = std::make_unique<Engine>();
  } catch (const StartFailure& e) {
    ReportStartFailure(e);
    return kExitStartFailed;
  } catch (int code) {
    Log::Get().Print(Log::kAlways, "is$ue: Engine::Engine() failed : exnum %d\n", code);
    std::fprintf(stderr, "KvClient: start failed (exception %d)\n", code);
    return kExitStartFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KvClient: start failed (%s)\n", e.what());
    return kExitStartFailed;
  } catch (...) {
    std::fprintf(stderr, "KvClient: start failed\n");
    return kExitStartFailed;
  }
  return RunEngine(*engine);
}
