// The conference object, its records and the bookkeeping of roster and pending commands.
#include "src/WemService/WemConference.h"

#include <algorithm>
#include <new>

#include "platform/XmlCursor.h"
#include "src/WemService/WemMgr.h"
#include "tracelog/TraceLog.h"

Attendee::Attendee(const std::string& no) : m_strNo(no) {}

WemCmd::WemCmd(long cmdId) : m_lCmdId(cmdId) {}

CWemConference::CWemConference() = default;

namespace {

// Deletes every record of a map the conference owns; a failure is logged and the walk goes on.
template <typename Map>
void DeleteAll(Map& records, const char* failureLine) {
  for (auto& entry : records) {
    try {
      delete entry.second;
    } catch (...) {
      WEM_TRACE("%s", failureLine);
    }
  }
  records.clear();
}

}  // namespace

CWemConference::~CWemConference() {
  WEM_TRACE("Enter CWemConference::~CWemConference()");
  DeleteAll(m_mapAttendee, "[Exception] CWemConference::~CWemConference : delete pAttendee");
  // The commands' m_vecObject only borrow roster records, which are gone by now.
  DeleteAll(m_mapCmd, "[Exception] CWemConference::~CWemConference : delete pCmd");
  WEM_TRACE("Leave CWemConference::~CWemConference()");
}

int CWemConference::AddCmd(long transId, long cmdId) {
  WEM_TRACE("Enter CWemConference::AddCmd().");
  WemCmd* pCmd = new (std::nothrow) WemCmd(cmdId);
  if (!pCmd) {
    WEM_TRACE("CWemConference::AddCmd : Allocate memory failed. TransId = %d, CmdId = %d .",
              static_cast<int>(transId), static_cast<int>(cmdId));
    WEM_TRACE("Leave CWemConference::AddCmd().");
    return -1;
  }
  ReleaseCmd(transId);
  m_mapCmd[transId] = pCmd;
  WEM_TRACE("CWemConference::AddCmd : Insert successfully. TransId = %d, CmdId = %d .",
            static_cast<int>(transId), static_cast<int>(cmdId));
  WEM_TRACE("Leave CWemConference::AddCmd().");
  return 0;
}

WemCmd* CWemConference::FindCmd(long transId) const {
  auto it = m_mapCmd.find(transId);
  return it == m_mapCmd.end() ? nullptr : it->second;
}

void CWemConference::ReleaseCmd(long transId) {
  auto it = m_mapCmd.find(transId);
  if (it == m_mapCmd.end()) return;
  delete it->second;
  m_mapCmd.erase(it);
}

Attendee* CWemConference::FindAttendee(const std::string& no) const {
  auto it = m_mapAttendee.find(no);
  return it == m_mapAttendee.end() ? nullptr : it->second;
}

void CWemConference::StoreAttendee(Attendee* pAttendee) {
  Attendee* pOld = FindAttendee(pAttendee->m_strNo);
  if (pOld == pAttendee) return;
  if (pOld) EraseAttendee(pOld->m_strNo);
  m_mapAttendee[pAttendee->m_strNo] = pAttendee;
}

void CWemConference::EraseAttendee(std::string no) {
  auto it = m_mapAttendee.find(no);
  if (it == m_mapAttendee.end()) return;
  Attendee* pAttendee = it->second;
  m_mapAttendee.erase(it);
  // A command still waiting for the server must find the record gone, not read freed memory.
  for (auto& entry : m_mapCmd) {
    std::vector<Attendee*>& objects = entry.second->m_vecObject;
    std::replace(objects.begin(), objects.end(), pAttendee, static_cast<Attendee*>(nullptr));
  }
  delete pAttendee;
}

void CWemConference::EnterTrans(long transId) {
  if (CWemMgr* pMgr = CurrentWemMgr()) pMgr->AddTrans(transId, this);
}

void CWemConference::StartHostDoc(XmlCursor& doc) const {
  doc.Reset();
  doc.AppendElem("wem");
  doc.AppendChild("id", m_lId);
}

void CWemConference::ClearBgMusic() {
  m_strBgMusic = "0";
  m_lPlayMode = 0;
}
