// What a conference reports to: the index of its transactions and of its server id, and the
// clock its waits are measured on. The manager implements it; a test can stand in for it.
#pragma once
#include <chrono>

class CWemConference;

// Monotonic, so that setting the wall clock moves no deadline.
using WemClock = std::chrono::steady_clock;

class CWemConfRegistry {
 public:
  // Enters lTransId -> pWem, replacing any conference entered under it.
  virtual void AddTrans(long lTransId, CWemConference* pWem) = 0;
  // Brings the server-id index in step after pWem's server id changed from lOldConfId; nothing
  // when it did not change.
  virtual void ReindexConfId(CWemConference* pWem, long lOldConfId) = 0;
  // The owner's current time, which a test may move.
  virtual WemClock::time_point Now() const = 0;

 protected:
  ~CWemConfRegistry() = default;
};
