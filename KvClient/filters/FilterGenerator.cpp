#include "filters/FilterGenerator.h"

#include "Manager/ConfigRecord.h"
#include "adrules/AdRules.h"
#include "filters/FilterControl.h"
#include "http/HttpHeader.h"
#include "refcache/RefCache.h"
#include "system/Log.h"
#include "transaction/Transaction.h"

namespace {

bool HasFullQualityTag(const HttpHeaderReq& r) {
  return std::string_view(r.Url()).ends_with(FilterControl::kFullQualityTag);
}

}  // namespace

FilterGenerator::FilterGenerator(RouteEnvironment environment, CacheStore* store)
    : env_(std::move(environment)), store_(store) {
  map_.populate(store_);
}

void FilterGenerator::ResponseFinished(std::string_view url, uint32_t size) { map_.ResponseFinished(url, size); }

int FilterGenerator::AdAction(const Transaction& t) const {
  const HttpHeaderReq* r = t.ReqHeader();
  if (!r || HasFullQualityTag(*r) || r->IsFtp()) return AdRules::kNoAd;
  const ConfigRecord& cfg = env_.Config();
  const SettingsRecord& s = env_.Settings();
  const bool handle = (cfg.HandleAdsOverride != 0 && cfg.HandleAdsOverride != 2) ||
                      (cfg.HandleAdsOverride == 0 && s.AdsRemoval);
  if (!handle) return AdRules::kNoAd;
  std::string preamble[3];
  const std::string_view program = FilterControl::ReadPreamble(*r, preamble) ? std::string_view(preamble[2]) : "";
  int action = env_.Rules().AdClassify(*r, s.Aggressiveness, program);
  Log::Get().Print(78, "ad action=%d for (%s)='%s' \n", action, t.id().c_str(), r->Url().c_str());
  return action;
}

bool FilterGenerator::MayUseReference(const Transaction& t) const {
  const HttpHeaderReq* r = t.ReqHeader();
  if (!r || !r->IsValid()) return false;
  const ConfigRecord& cfg = env_.Config();
  const SettingsRecord& s = env_.Settings();
  if (!env_.ParentalOn() && !(s.EnableAcceleration && cfg.HandleProxy != 0)) return false;
  if (cfg.RefLevel == 0 || HasFullQualityTag(*r) || r->HasField("Range")) return false;
  const int kind = r->Kind().kind;
  return kind == kMediaSwf || kind == kPage || kind == kUnknown || kind == kUnknownNonPage ||
         kind == kUnknownNonPageMaybe;
}

void FilterGenerator::Process(Transaction& t, ByteBuffer*, DesignSlice**) {
  Msg* msg = t.req();
  if (!msg || !msg->first_pass || !t.ReqHeader() || t.streamKind == Transaction::kStreamDependent) return;
  t.timing.url = t.ReqHeader()->Url();
  const int action = AdAction(t);
  // Removal here needs the placeholder answers; until then a sure ad goes on as a
  // suspected one and the accelerator server decides.
  t.adAction = action == AdRules::kNoAd ? 0 : (action == AdRules::kRemove ? AdRules::kLikely : action);
  if (MayUseReference(t)) tryRefCache(t, map_, env_.Config().RefLevel, store_);
}
