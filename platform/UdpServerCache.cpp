#include "platform/UdpServerCache.h"

#include "platform/OsipAllocator.h"
#include "platform/SipMessage.h"

std::string CUdpServerCache::Key(const osip_message_t* request) {
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&request->vias, 0));
  const std::string strSentBy = std::string(pVia->host) + ":" + (pVia->port ? pVia->port : "5060");
  osip_generic_param_t* pBranch = nullptr;
  osip_via_param_get_byname(pVia, const_cast<char*>("branch"), &pBranch);
  const std::string strBranch = pBranch && pBranch->gvalue ? pBranch->gvalue : "";
  if (strBranch.compare(0, 7, "z9hG4bK") == 0) return strBranch + "|" + strSentBy + "|" + request->cseq->method;
  osip_generic_param_t* pTag = nullptr;
  osip_from_get_tag(request->from, &pTag);
  return std::string(request->call_id->number) + "|" + (pTag && pTag->gvalue ? pTag->gvalue : "") + "|" +
         request->cseq->number + " " + request->cseq->method + "|" + strSentBy + "|" + strBranch;
}

const CUdpServerCache::Entry* CUdpServerCache::Find(const std::string& key) const {
  auto it = m_mapByKey.find(key);
  return it == m_mapByKey.end() ? nullptr : it->second;
}

bool CUdpServerCache::Add(long transId, std::string key, const Peer& from, osip_message_t* request) {
  try {
    auto pEntry = std::make_unique<Entry>();
    pEntry->lTransId = transId;
    pEntry->peer = from;
    pEntry->strKey = std::move(key);
    {
      std::lock_guard<std::mutex> lock(m_csRequests);
      m_mapRequests.emplace(transId, request);
    }
    request = nullptr;
    m_queDue.emplace_back(Clock::now() + std::chrono::milliseconds(m_lLifetimeMs), transId);
    m_mapByKey[pEntry->strKey] = pEntry.get();
    m_mapEntries[transId] = std::move(pEntry);
    return true;
  } catch (...) {
    if (request) osip_message_free(request);
    Erase(transId);
    return false;
  }
}

CUdpServerCache::Entry* CUdpServerCache::Unanswered(long transId) {
  auto it = m_mapEntries.find(transId);
  return it == m_mapEntries.end() || it->second->bAnswered ? nullptr : it->second.get();
}

void CUdpServerCache::Answered(Entry* entry, std::string text, bool final) {
  entry->strText = std::move(text);
  if (!final) return;
  entry->bAnswered = true;
  entry->tTimerJ = Clock::now() + std::chrono::milliseconds(m_lLifetimeMs);
  m_queDue.emplace_back(entry->tTimerJ, entry->lTransId);
  // Nothing more may be built or sent for it.
  std::lock_guard<std::mutex> lock(m_csRequests);
  auto it = m_mapRequests.find(entry->lTransId);
  if (it == m_mapRequests.end()) return;
  osip_message_free(it->second);
  m_mapRequests.erase(it);
}

void CUdpServerCache::Expire(Clock::time_point now) {
  while (!m_queDue.empty() && m_queDue.front().first <= now) {
    const long lTransId = m_queDue.front().second;
    m_queDue.pop_front();
    auto it = m_mapEntries.find(lTransId);
    // An answered request's arrival deadline gives way to its Timer J.
    if (it != m_mapEntries.end() && (!it->second->bAnswered || it->second->tTimerJ <= now)) Erase(lTransId);
  }
}

CUdpServerCache::Clock::time_point CUdpServerCache::NextDue() const {
  return m_queDue.empty() ? Clock::time_point::max() : m_queDue.front().first;
}

void CUdpServerCache::Clear() {
  {
    std::lock_guard<std::mutex> lock(m_csRequests);
    for (auto& entry : m_mapRequests) osip_message_free(entry.second);
    m_mapRequests.clear();
  }
  m_mapByKey.clear();
  m_mapEntries.clear();
  m_queDue.clear();
}

osip_message_t* CUdpServerCache::BuildAnswer(long transId, int status) const {
  std::lock_guard<std::mutex> lock(m_csRequests);
  auto it = m_mapRequests.find(transId);
  if (it == m_mapRequests.end()) return nullptr;
  COsipArena arena;   // the answer's records go together when it has been rendered
  return SipMakeResponse(it->second, status);
}

bool CUdpServerCache::IsOpen(long transId) const {
  std::lock_guard<std::mutex> lock(m_csRequests);
  return m_mapRequests.count(transId) != 0;
}

void CUdpServerCache::Erase(long transId) {
  {
    std::lock_guard<std::mutex> lock(m_csRequests);
    auto it = m_mapRequests.find(transId);
    if (it != m_mapRequests.end()) {
      osip_message_free(it->second);
      m_mapRequests.erase(it);
    }
  }
  auto it = m_mapEntries.find(transId);
  if (it == m_mapEntries.end()) return;
  auto byKey = m_mapByKey.find(it->second->strKey);
  if (byKey != m_mapByKey.end() && byKey->second == it->second.get()) m_mapByKey.erase(byKey);
  m_mapEntries.erase(it);
}
