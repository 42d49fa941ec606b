#include "platform/SipHostQueue.h"

#include <algorithm>
#include <utility>

bool CSipHostQueue::Push(SipHostWork work) {
  std::lock_guard<std::mutex> lock(m_cs);
  if (!m_bAccepting) return false;
  const bool bWasEmpty = m_vecQueue.empty();
  m_vecQueue.push_back(std::move(work));
  // The stack thread drains the wake before it takes the queue, so one signal per batch will
  // do; a sink on the stack thread needs none, the thread looks at the queue before it polls.
  if (bWasEmpty && !OnStackThread()) m_wake.Signal();
  return true;
}

std::vector<SipHostWork>& CSipHostQueue::Take() {
  std::lock_guard<std::mutex> lock(m_cs);
  return SipTakeBatch(m_vecQueue, m_vecTaken);
}

bool CSipHostQueue::Waiting() const {
  std::lock_guard<std::mutex> lock(m_cs);
  return !m_vecQueue.empty();
}

bool CSipHostQueue::HasAnswerFor(long transId) const {
  std::lock_guard<std::mutex> lock(m_cs);
  return std::any_of(m_vecQueue.begin(), m_vecQueue.end(), [transId](const SipHostWork& work) {
    return work.eKind == SipHostWork::Kind::Response && work.lTransId == transId;
  });
}

void CSipHostQueue::Stop(std::atomic<bool>* stop) {
  std::lock_guard<std::mutex> lock(m_cs);
  m_bAccepting = false;
  *stop = true;
  m_wake.Signal();
}

void CSipHostQueue::Close() {
  std::lock_guard<std::mutex> lock(m_cs);
  m_bAccepting = false;
  for (SipHostWork& work : m_vecQueue) SipMsgFree(work.pMsg);
  m_vecQueue.clear();
  m_wake.Close();
}
