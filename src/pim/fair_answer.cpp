#include "pim/fair_answer.h"

#include <algorithm>
#include <limits>

#include "base/parallel.h"

namespace corvane::pim {

namespace {

// The share of an object whose walks said before they began that they need
// `said` steps, in eighths of it: a real series walks one step a period and
// one a start counted, little more than twice what its walk says, and a walk
// that takes far more is no real series.
std::int64_t foreseen_share(std::int64_t said, std::int64_t eighths) {
  return std::min(kMaxRealSeriesSteps, said * eighths / 8);
}

}  // namespace

WorkBudget& ObjectTurn::budget(const Context& object_ctx) {
  if (!budget_) budget_.emplace(object_ctx, &work_, kMaxObjectSteps, share_);
  return *budget_;
}

OccurrenceAnswer expand_fairly(std::size_t count, std::int64_t steps, std::size_t threads, const ExpandObject& expand) {
  AnswerWork work(steps);
  AnswerOccurrences answer;
  // Equal shares that together never pass half of the answer's steps: the
  // first turn always gets all of them, and however many objects spend
  // theirs walking, the other half is left for those known to need more.
  const std::int64_t share =
      std::min<std::int64_t>(kMaxRealSeriesSteps, std::max<std::int64_t>(steps, 0) / 2 /
                                                      static_cast<std::int64_t>(std::max<std::size_t>(count, 1)));
  // Objects are handed out in batches, so that threads rarely meet.
  constexpr std::size_t kBatch = 64;
  auto in_batches = [&](const std::vector<std::size_t>& objects, const std::function<void(std::size_t)>& one) {
    parallel_for((objects.size() + kBatch - 1) / kBatch, threads, [&](std::size_t b) {
      for (std::size_t k = b * kBatch; k < std::min(objects.size(), (b + 1) * kBatch); ++k) one(objects[k]);
    });
  };
  // What each object needs at least, once it asked for more than its share
  // (0: it is done), and what its walks said they need before they began.
  std::vector<std::int64_t> need(count, 0), foreseen(count, 0);
  auto run = [&](std::size_t i, std::int64_t object_share) {
    ObjectTurn turn(work, answer, object_share);
    std::optional<std::vector<Occurrence>> occ = expand(i, turn);
    if (turn.again()) {
      need[i] = std::max<std::int64_t>(turn.need(), 1);
      foreseen[i] = turn.foreseen();
      return;
    }
    need[i] = 0;
    if (!occ) return;
    // A series cut before it showed anything: only the answer can say so.
    if (turn.cut() && occ->empty()) answer.mark_cut();
    answer.add(i, std::move(*occ));
  };
  // The objects still to expand whose need is at most `most`, cheapest
  // first (equal needs in their order).
  auto waiting = [&](std::int64_t most) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < count; ++i) {
      if (need[i] > 0 && need[i] <= most) out.push_back(i);
    }
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return need[a] < need[b]; });
    return out;
  };

  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  in_batches(all, [&](std::size_t i) { run(i, share); });

  // Those whose walks said what they need, cheapest first, each held to
  // what it said: one that said little cannot spend much before the others.
  // First as a walk of a start a period takes, then as one of many starts.
  for (const std::int64_t eighths : {kForeseenFirstEighths, kForeseenEighths}) {
    std::vector<std::size_t> told;
    for (std::size_t i : waiting(kMaxRealSeriesSteps)) {
      if (foreseen[i] > 0 && foreseen_share(foreseen[i], eighths) >= need[i]) told.push_back(i);
    }
    std::stable_sort(told.begin(), told.end(), [&](std::size_t a, std::size_t b) { return foreseen[a] < foreseen[b]; });
    in_batches(told, [&](std::size_t i) { run(i, foreseen_share(foreseen[i], eighths)); });
  }
  // Then those known only by walking, in growing rounds, up to every object
  // of a real series' size.
  for (std::int64_t round = std::min(kMaxRealSeriesSteps, std::max(2 * share, kFirstWalkedRound));;
       round = std::min(kMaxRealSeriesSteps, 2 * round)) {
    in_batches(waiting(round), [&](std::size_t i) { run(i, round); });
    if (round == kMaxRealSeriesSteps) break;
  }
  // The costly ones last, from what is left; once the steps are spent the
  // rest is not read again.
  in_batches(waiting(std::numeric_limits<std::int64_t>::max()), [&](std::size_t i) {
    if (work.spent()) {
      answer.mark_cut();
      return;
    }
    run(i, std::numeric_limits<std::int64_t>::max());
  });
  if (work.spent()) answer.mark_cut();
  return answer.take_answer();
}

}  // namespace corvane::pim
