// Work that one thread hands to another: the answers a thread of the store has for requests
// that the network threads are waiting on. Within a HandBackBatch, what is handed to one
// receiver is held and handed over in one go when the batch ends, so that a group of answers
// made at once wakes each receiving thread once, not once per answer (each wake-up is a system
// call, and on a virtual machine an interrupt between processors).
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace kestrune::service {

using Work = std::function<void()>;

class HandBack {
 public:
  // Runs `work` on the receiving thread: handed over now, or when this thread's batch ends.
  void deliver(Work work);

 protected:
  ~HandBack() = default;
  // Hands `work` over, to run in order on the receiving thread.
  virtual void deliver_all(std::vector<Work> work) = 0;

 private:
  friend class HandBackBatch;
};

class HandBackBatch {
 public:
  HandBackBatch();
  ~HandBackBatch();
  HandBackBatch(const HandBackBatch&) = delete;
  HandBackBatch& operator=(const HandBackBatch&) = delete;

 private:
  friend class HandBack;
  // The receivers in the order they were first handed something.
  std::vector<std::pair<HandBack*, std::vector<Work>>> held_;
  HandBackBatch* outer_;
};

}  // namespace kestrune::service
