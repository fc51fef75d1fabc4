#include "hand_back.hpp"

namespace kestrune::service {

namespace {
thread_local HandBackBatch* open_batch = nullptr;
}

// A batch inside another holds nothing of its own: what is handed over in it waits for the
// outer one.
HandBackBatch::HandBackBatch() : outer_(open_batch) {
  if (!outer_) open_batch = this;
}

HandBackBatch::~HandBackBatch() {
  if (outer_) return;
  open_batch = nullptr;
  for (auto& [to, work] : held_) to->deliver_all(std::move(work));
}

void HandBack::deliver(Work work) {
  HandBackBatch* batch = open_batch;
  if (!batch) {
    std::vector<Work> one;
    one.push_back(std::move(work));
    return deliver_all(std::move(one));
  }
  for (auto& [to, held] : batch->held_) {
    if (to == this) {
      held.push_back(std::move(work));
      return;
    }
  }
  batch->held_.emplace_back(this, std::vector<Work>{}).second.push_back(std::move(work));
}

}  // namespace kestrune::service
