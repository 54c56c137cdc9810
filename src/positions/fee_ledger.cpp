#include "positions/fee_ledger.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "hub/events.h"
#include "hub/query.h"

namespace positions {

namespace {

// One order event reduced to what the reconstruction needs; `fee` and `filledQty` are the
// order's cumulative values as published.
struct Step {
  std::string orderID;
  double fee = 0;
  double filledQty = 0;
  std::string side;
};

// Anything but exactly "sell" is a buy, capitals and an empty side included.
double signedChange(const Step& s, double change) {
  return s.side == "sell" ? -change : change;
}

std::vector<Step> stepsInOrder(const std::vector<hub::Envelope>& envelopes) {
  std::vector<const hub::Envelope*> sorted;
  sorted.reserve(envelopes.size());
  for (const auto& e : envelopes) sorted.push_back(&e);
  // Equal stamps fall back to the ids, which are time-ordered and compared byte by byte.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const hub::Envelope* a, const hub::Envelope* b) {
                     if (a->ts != b->ts) return a->ts < b->ts;
                     return a->id < b->id;
                   });
  std::vector<Step> steps;
  steps.reserve(sorted.size());
  for (const hub::Envelope* e : sorted) {
    auto p = hub::decodeOrderPayload(e->payload);
    if (!p || p->orderID.empty()) continue;
    steps.push_back(Step{std::move(p->orderID), p->fee, p->filledQty, std::move(p->side)});
  }
  return steps;
}

}  // namespace

double reconstructFeeLedger(const std::vector<hub::Envelope>& envelopes, double netPosition) {
  std::vector<Step> steps = stepsInOrder(envelopes);

  // The window's net change tells where the position stood before its first step: fills older
  // than the window are known only through that.
  double total = 0;
  {
    std::map<std::string, double> lastFilled;
    for (const Step& s : steps) {
      double& last = lastFilled[s.orderID];
      double change = s.filledQty - last;
      last = s.filledQty;
      total += signedChange(s, change);
    }
  }

  double net = netPosition - total;
  double fee = 0;
  std::map<std::string, double> lastFee;
  std::map<std::string, double> lastFilled;
  for (const Step& s : steps) {
    double& feeBefore = lastFee[s.orderID];
    double feeChange = s.fee - feeBefore;
    feeBefore = s.fee;
    double& filledBefore = lastFilled[s.orderID];
    double change = s.filledQty - filledBefore;
    filledBefore = s.filledQty;
    net += signedChange(s, change);
    // Fees paid up to the step that closes the position belong to that closed position.
    if (std::abs(net) < kFlatTolerance) {
      fee = 0;
    } else {
      fee += feeChange;
    }
  }
  return fee;
}

boost::asio::awaitable<util::Result<double>> seedFeeLedgerForSymbol(
    util::Context ctx, const config::Config& cfg, exchange::RestClient& client,
    int64_t accountIndex, int16_t marketIndex, routes::RouteConfig route) {
  auto net = co_await client.fetchSignedPositionSize(ctx, accountIndex, marketIndex);
  if (!net) co_return util::fail(std::move(net.error()));
  if (std::abs(*net) < kFlatTolerance) co_return 0.0;

  // Envelopes stamped from here on may already be counted by the live ledger.
  int64_t start = hub::nowNanos();
  std::vector<hub::Envelope> window;
  for (std::string_view suffix : kOrderReplaySuffixes) {
    std::string topic = route.topics.order + std::string(suffix);
    auto replay = co_await hub::replayTopic(ctx, cfg.velmoraWSURL, cfg.velmoraAPIKey, topic,
                                            kOrderReplayLimit);
    if (replay.error) co_return util::fail(std::move(*replay.error));
    for (auto& e : replay.envelopes) {
      if (e.ts < start) window.push_back(std::move(e));
    }
  }
  co_return reconstructFeeLedger(window, *net);
}

}  // namespace positions
