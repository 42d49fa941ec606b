// The conference object, its records and the bookkeeping of roster and pending commands.
#include "src/WemService/WemConference.h"

#include <algorithm>

#include "platform/XmlCursor.h"
#include "src/WemService/WemCmdRoad.h"
#include "src/WemService/WemConfRegistry.h"
#include "tracelog/TraceLog.h"

Attendee::Attendee(const std::string& no) : m_strNo(no) {}

WemCmd::WemCmd(const WemCmdRoad& road) : m_pRoad(&road), m_lCmdId(road.nCmdId) {}

CWemConference::CWemConference(CWemConfRegistry& registry, const WemAccount& account)
    : CWemEventOwner(kConferenceEvents), m_registry(registry), m_account(account) {}

// No catch logs "[Exception] ... delete" around each record's release: destructors are noexcept,
// so such a catch could never run.
CWemConference::~CWemConference() {
  WEM_TRACE("Enter CWemConference::~CWemConference()");
  m_mapAttendee.clear();
  // The commands' m_vecObject only borrow roster records, which are gone by now.
  m_mapCmd.clear();
  WEM_TRACE("Leave CWemConference::~CWemConference()");
}

void CWemConference::SetConfId(long confId) {
  const long oldConfId = m_lConfId;
  m_lConfId = confId;
  m_registry.ReindexConfId(this, oldConfId);
}

int CWemConference::AddCmd(long transId, long cmdId) {
  WEM_TRACE("Enter CWemConference::AddCmd().");
  const WemCmdRoad* pRoad = FindCmdRoad(cmdId);
  if (!pRoad || !FileCmd(m_mapCmd, transId, *pRoad)) {
    WEM_TRACE("CWemConference::AddCmd : Allocate memory failed. TransId = %d, CmdId = %d .",
              static_cast<int>(transId), static_cast<int>(cmdId));
    WEM_TRACE("Leave CWemConference::AddCmd().");
    return -1;
  }
  WEM_TRACE("CWemConference::AddCmd : Insert successfully. TransId = %d, CmdId = %d .",
            static_cast<int>(transId), static_cast<int>(cmdId));
  WEM_TRACE("Leave CWemConference::AddCmd().");
  return 0;
}

WemCmd* CWemConference::FindCmd(long transId) const { return FindFiledCmd(m_mapCmd, transId); }

void CWemConference::ReleaseCmd(long transId) {
  m_mapCmd.erase(transId);
}

Attendee* CWemConference::FindAttendee(const std::string& no) const {
  auto it = m_mapAttendee.find(no);
  return it == m_mapAttendee.end() ? nullptr : it->second.get();
}

Attendee* CWemConference::StoreAttendee(std::unique_ptr<Attendee> pAttendee) {
  EraseAttendee(pAttendee->m_strNo);
  Attendee* pStored = pAttendee.get();
  m_mapAttendee[pStored->m_strNo] = std::move(pAttendee);
  return pStored;
}

void CWemConference::EraseAttendee(std::string no) {
  auto node = m_mapAttendee.extract(no);
  if (node.empty()) return;
  Attendee* pAttendee = node.mapped().get();
  // A command still waiting for the server must find the record gone, not read freed memory.
  for (auto& entry : m_mapCmd) {
    std::vector<Attendee*>& objects = entry.second->m_vecObject;
    std::replace(objects.begin(), objects.end(), pAttendee, static_cast<Attendee*>(nullptr));
  }
}

void CWemConference::EnterTrans(long transId) {
  m_registry.AddTrans(transId, this);
}

void CWemConference::MoveState(long to) { m_lState = to; }

void CWemConference::StartHostDoc(XmlCursor& doc) const {
  doc.Reset();
  doc.AppendElem("wem");
  doc.AppendChild("id", m_lId);
}

void CWemConference::ClearBgMusic() {
  m_strBgMusic = "0";
  m_lPlayMode = 0;
}
