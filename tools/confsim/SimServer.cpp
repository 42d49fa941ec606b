#include "tools/confsim/SimServer.h"

#include <ctime>
#include <utility>
#include <vector>

#include "tools/confsim/SimLog.h"
#include "tools/confsim/SimXml.h"
#include "tools/simcrypto/SimCrypto.h"

namespace {

// Results of our own, beside the ones the client gives a meaning to (-3, -34, -60, 3).
constexpr long kResOk = 0;
constexpr long kResCreated = 1;
constexpr long kResCreateFailed = 0;
constexpr long kResNoConference = -2;
constexpr long kResNoAttendee = -3;
constexpr long kResNoMusicFile = -33;
constexpr long kResNoMusicPlaying = -34;
constexpr long kResJoinRefused = 3;
constexpr long kResAlreadyJoined = -60;

constexpr long kAuthUnknownUser = 0;
constexpr long kAuthBadAnswer = 1;

// Challenges a client asked for and never used; the oldest go first beyond this.
constexpr size_t kMaxOpenChallenges = 4096;
// The attendee list follows the empty answer to its query by this much.
constexpr long kAttendeeListDelayMs = 50;

// Local time as 14 digits, yyyymmddhhmmss.
std::string NowText() {
  const std::time_t tNow = std::time(nullptr);
  std::tm tmNow{};
  localtime_r(&tNow, &tmNow);
  char szText[16] = "";
  std::strftime(szText, sizeof(szText), "%Y%m%d%H%M%S", &tmNow);
  return szText;
}

std::string Who(const std::string& uc) { return uc.empty() ? "-" : uc; }

// One "number|right|contact password," entry of a "nums" list.
struct Entry {
  std::string strNo;
  std::string strRight;
};

// The entries of a "nums" text; fields may be empty, entries without a number are skipped.
std::vector<Entry> ParseNums(const std::string& nums) {
  std::vector<Entry> vecEntry;
  size_t nBegin = 0;
  while (nBegin < nums.size()) {
    size_t nEnd = nums.find(',', nBegin);
    if (nEnd == std::string::npos) nEnd = nums.size();
    const std::string strEntry = nums.substr(nBegin, nEnd - nBegin);
    nBegin = nEnd + 1;
    const size_t nBar = strEntry.find('|');
    Entry entry;
    entry.strNo = strEntry.substr(0, nBar);
    if (nBar != std::string::npos) entry.strRight = strEntry.substr(nBar + 1, strEntry.find('|', nBar + 1) - nBar - 1);
    if (entry.strRight.empty()) entry.strRight = "0";
    if (!entry.strNo.empty()) vecEntry.push_back(entry);
  }
  return vecEntry;
}

}  // namespace

const CSimServer::Route CSimServer::s_routes[] = {
    {2001, &CSimServer::OnCreateConfReq},         {2005, &CSimServer::OnInviteAttendeesReq},
    {2007, &CSimServer::OnKickAttendeeReq},       {2009, &CSimServer::OnTerminateConfReq},
    {2011, &CSimServer::OnPlayBgSoundReq},        {2013, &CSimServer::OnStopBgSoundReq},
    {2019, &CSimServer::OnModifyRightReq},        {2041, &CSimServer::OnQueryConfListReq},
    {2043, &CSimServer::OnQueryConfInfoReq},      {2045, &CSimServer::OnQueryConfAttendeesReq},
};

CSimServer::CSimServer(const SimOptions& options, CSimOutbox* pOutbox, CSimScheduler* pScheduler, Clock clock)
    : m_options(options), m_pOutbox(pOutbox), m_pScheduler(pScheduler), m_clock(std::move(clock)) {}

SimAnswer CSimServer::OnRequest(const std::string& body, const SimClient& client, const std::string& source) {
  try {
    std::lock_guard<std::mutex> lock(m_csLock);
    ForgetEnded();
    const CSimInfReader req(body);
    if (!req.Ok() || !req.Has("cmd")) {
      SimLogLine("bad-request from " + source + (req.Ok() ? ": no cmd" : ": not an inf document"));
      return SimAnswer{400, ""};
    }
    const long lCmd = req.Number("cmd");
    const std::string strUc = req.Text("uc");
    // Known users only: garbage numbers must not grow the table.
    if (m_options.m_mapUser.count(strUc) != 0) m_mapClient[strUc] = client;
    SimLogLine("recv " + std::to_string(lCmd) + " from " + Who(strUc));
    SimAnswer answer;
    if (TakeOverride(lCmd, strUc, &answer)) return answer;
    if (lCmd == 1023) return OnRandomStrReq(strUc);
    for (const Route& route : s_routes) {
      if (route.lCmd != lCmd) continue;
      if (!Authenticate(req, strUc, &answer)) return answer;
      return (this->*route.pHandler)(req, strUc);
    }
    SimLogLine("bad-request from " + Who(strUc) + ": unknown cmd " + std::to_string(lCmd));
    return SimAnswer{400, ""};
  } catch (...) {
    // Out of memory: the client retransmits and may be luckier.
    return SimAnswer{0, ""};
  }
}

bool CSimServer::TakeOverride(long cmd, const std::string& uc, SimAnswer* answer) {
  auto it = m_mapOverride.find(cmd);
  if (it == m_mapOverride.end()) return false;
  const Override next = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) m_mapOverride.erase(it);
  const std::string strCmd = std::to_string(cmd);
  if (next.m_nStatus == 0)
    SimLogLine("silent " + strCmd + " from " + Who(uc));
  else if (next.m_strBody.empty())
    SimLogLine("reply status " + std::to_string(next.m_nStatus) + " to " + Who(uc) + " for " + strCmd);
  else
    SimLogLine("reply raw to " + Who(uc) + " for " + strCmd);
  *answer = SimAnswer{next.m_nStatus, next.m_strBody};
  return true;
}

SimAnswer CSimServer::OnRandomStrReq(const std::string& uc) {
  auto itUser = m_options.m_mapUser.find(uc);
  if (itUser == m_options.m_mapUser.end()) {
    CSimInfBuilder body(1022);
    body.Add("res", kAuthUnknownUser);
    return Reply(uc, body, " res 0 unknown-user");
  }
  const simcrypto::Challenge challenge = simcrypto::MakeChallenge(uc, itUser->second);
  while (m_queChallenge.size() >= kMaxOpenChallenges) {
    m_mapChallenge.erase(m_queChallenge.front());
    m_queChallenge.pop_front();
  }
  m_mapChallenge[challenge.strRdes] = Challenge{uc, challenge.strRandom};
  m_queChallenge.push_back(challenge.strRdes);
  CSimInfBuilder body(1021);
  body.Add("rdes", challenge.strRdes);
  return Reply(uc, body, "");
}

bool CSimServer::Authenticate(const CSimInfReader& req, const std::string& uc, SimAnswer* refusal) {
  const auto itUser = m_options.m_mapUser.find(uc);
  const auto itChallenge = m_mapChallenge.find(req.Text("rdes"));
  Challenge issued;
  if (itChallenge != m_mapChallenge.end()) {
    issued = itChallenge->second;
    // A random string serves one command, whatever the outcome.
    m_mapChallenge.erase(itChallenge);
  }
  const char* pReason = nullptr;
  long lRes = kAuthBadAnswer;
  if (itUser == m_options.m_mapUser.end()) {
    pReason = "unknown-user";
    lRes = kAuthUnknownUser;
  } else if (issued.m_strNumber != uc) {
    pReason = "unknown-rdes";
  } else if (req.Text("pw") != simcrypto::ExpectedPw(uc, itUser->second, issued.m_strRandom)) {
    pReason = "bad-answer";
  }
  if (!pReason) return true;
  CSimInfBuilder body(1022);
  body.Add("res", lRes);
  *refusal = Reply(uc, body, " res " + std::to_string(lRes) + " " + pReason);
  return false;
}

// ---------------------------------------------------------------- commands

SimAnswer CSimServer::OnCreateConfReq(const CSimInfReader& req, const std::string& uc) {
  const std::vector<Entry> vecChair = ParseNums(req.Text("nums"));
  if (vecChair.empty()) {
    CSimInfBuilder body(2002);
    body.Add("res", kResCreateFailed);
    return Reply(uc, body, " res 0 no-chairman");
  }
  auto pConf = std::make_unique<Conference>();
  pConf->m_lConfId = m_lNextConfId++;
  pConf->m_strOwner = uc;
  pConf->m_strChairman = vecChair.front().strNo;
  pConf->m_strSubject = req.Attr("opt", "sbj");
  const std::string strBg = req.Attr("opt", "bg");
  if (!strBg.empty()) pConf->m_strBgMusic = strBg;
  pConf->m_strPassword = req.Attr("opt", "confpw");
  pConf->m_strCreateTime = NowText();
  pConf->m_lType = SimToNumber(req.Attr("opt", "tp"));
  pConf->m_lSize = SimToNumber(req.Attr("opt", "sz"));
  pConf->m_lConfirm = SimToNumber(req.Attr("opt", "confirm"));
  pConf->m_mapAttendee[pConf->m_strChairman].m_strRight = vecChair.front().strRight;
  const long lConfId = pConf->m_lConfId;
  const std::string strChairman = pConf->m_strChairman;
  m_mapConf[lConfId] = std::move(pConf);

  CSimInfBuilder body(2002);
  body.Add("res", kResCreated);
  body.Add("id", lConfId);
  const SimAnswer answer = Reply(uc, body, " res 1 conf " + std::to_string(lConfId));
  ScheduleJoin(lConfId, strChairman);
  return answer;
}

SimAnswer CSimServer::OnInviteAttendeesReq(const CSimInfReader& req, const std::string& uc) {
  const long lConfId = SimToNumber(req.Attr("opt", "id"));
  Conference* pConf = LiveConf(lConfId);
  if (!pConf) return ReplyRes(2006, uc, kResNoConference, lConfId);
  for (const Entry& entry : ParseNums(req.Text("nums"))) {
    Attendee& attendee = pConf->m_mapAttendee[entry.strNo];
    // Someone already there is not invited again.
    if (!attendee.m_strJoinTime.empty() && attendee.m_eState != EAttendee::Left) continue;
    attendee = Attendee();
    attendee.m_strRight = entry.strRight;
    ScheduleJoin(lConfId, entry.strNo);
  }
  return ReplyRes(2006, uc, kResOk, lConfId);
}

SimAnswer CSimServer::OnKickAttendeeReq(const CSimInfReader& req, const std::string& uc) {
  const long lConfId = req.Number("id");
  const std::string strNum = req.Attr("attendee", "num");
  Attendee* pAttendee = nullptr;
  const long lRes = FindPresent(lConfId, strNum, &pAttendee);
  if (pAttendee) pAttendee->m_eState = EAttendee::Left;
  CSimInfBuilder body(2008);
  body.Add("res", lRes);
  pugi::xml_node attendee = body.AddEmpty("attendee");
  attendee.append_attribute("num") = strNum.c_str();
  attendee.append_attribute("exittime") = NowText().c_str();
  return Reply(uc, body, " res " + std::to_string(lRes) + " conf " + std::to_string(lConfId) + " num " + strNum);
}

SimAnswer CSimServer::OnTerminateConfReq(const CSimInfReader& req, const std::string& uc) {
  const long lConfId = req.Number("id");
  Conference* pConf = LiveConf(lConfId);
  if (!pConf) return ReplyRes(2010, uc, kResNoConference, lConfId);
  // Nothing follows a terminate: the pending joins and music end find the conference ended.
  EndConf(*pConf);
  CSimInfBuilder body(2010);
  body.Add("res", kResOk);
  body.Add("endtime", NowText());
  return Reply(uc, body, " res 0 conf " + std::to_string(lConfId));
}

SimAnswer CSimServer::OnPlayBgSoundReq(const CSimInfReader& req, const std::string& uc) {
  const long lConfId = req.Number("id");
  Conference* pConf = LiveConf(lConfId);
  if (!pConf) return ReplyRes(2012, uc, kResNoConference, lConfId);
  const std::string strFile = req.Attr("bg", "file");
  if (strFile.empty() || strFile == "0") return ReplyRes(2012, uc, kResNoMusicFile, lConfId);
  StopMusic(*pConf);
  pConf->m_strBgMusic = strFile;
  pConf->m_bMusicPlaying = true;
  const long lGen = pConf->m_lMusicGen;
  m_pScheduler->After(m_options.m_lMusicMs, [this, lConfId, lGen] {
    std::lock_guard<std::mutex> lock(m_csLock);
    Conference* pLive = LiveConf(lConfId);
    if (!pLive || !pLive->m_bMusicPlaying || pLive->m_lMusicGen != lGen) return;
    StopMusic(*pLive);
    Notify(pLive->m_strOwner, CSimInfBuilder(2033, lConfId), lConfId, "");
  });
  return ReplyRes(2012, uc, kResOk, lConfId);
}

SimAnswer CSimServer::OnStopBgSoundReq(const CSimInfReader& req, const std::string& uc) {
  const long lConfId = req.Number("id");
  Conference* pConf = LiveConf(lConfId);
  if (!pConf) return ReplyRes(2014, uc, kResNoConference, lConfId);
  const long lRes = pConf->m_bMusicPlaying ? kResOk : kResNoMusicPlaying;
  StopMusic(*pConf);
  return ReplyRes(2014, uc, lRes, lConfId);
}

SimAnswer CSimServer::OnModifyRightReq(const CSimInfReader& req, const std::string& uc) {
  const long lConfId = req.Number("id");
  const std::string strNum = req.Attr("attendee", "num");
  const std::string strRight = req.Attr("attendee", "right");
  Attendee* pAttendee = nullptr;
  const long lRes = FindPresent(lConfId, strNum, &pAttendee);
  if (pAttendee) pAttendee->m_strRight = strRight;
  CSimInfBuilder body(2020);
  body.Add("res", lRes);
  pugi::xml_node attendee = body.AddEmpty("attendee");
  attendee.append_attribute("num") = strNum.c_str();
  attendee.append_attribute("right") = strRight.c_str();
  return Reply(uc, body,
               " res " + std::to_string(lRes) + " conf " + std::to_string(lConfId) + " num " + strNum +
                   " right " + strRight);
}

SimAnswer CSimServer::OnQueryConfListReq(const CSimInfReader&, const std::string& uc) {
  std::vector<long> vecIds;
  for (const auto& entry : m_mapConf) {
    const Conference& conf = *entry.second;
    if (conf.m_eState == EConf::Ended) continue;
    const auto it = conf.m_mapAttendee.find(uc);
    const bool bMember = it != conf.m_mapAttendee.end() && it->second.m_eState != EAttendee::Left;
    if (conf.m_strOwner == uc || bMember) vecIds.push_back(conf.m_lConfId);
  }
  CSimInfBuilder body(2042);
  body.Add("res", kResOk);
  body.Add("total", static_cast<long>(vecIds.size()));
  pugi::xml_node list = body.AddEmpty("conf-info");
  for (long lId : vecIds) list.append_child("conf").append_attribute("id") = lId;
  return Reply(uc, body, " res 0 total " + std::to_string(vecIds.size()));
}

SimAnswer CSimServer::OnQueryConfInfoReq(const CSimInfReader& req, const std::string& uc) {
  const long lConfId = req.Number("id");
  auto it = m_mapConf.find(lConfId);
  if (it == m_mapConf.end()) return ReplyRes(2044, uc, kResNoConference, lConfId);
  const Conference& conf = *it->second;
  CSimInfBuilder body(2044);
  body.Add("res", kResOk);
  body.Add("id", lConfId);
  body.Add("conf-state", static_cast<long>(conf.m_eState));
  body.Add("pw", conf.m_strPassword);
  body.Add("chairman", conf.m_strChairman);
  body.Add("sbj", conf.m_strSubject);
  body.Add("bg", conf.m_strBgMusic);
  body.Add("tp", conf.m_lType);
  body.Add("sz", conf.m_lSize);
  body.Add("confirm", conf.m_lConfirm);
  body.Add("createtime", conf.m_strCreateTime);
  return Reply(uc, body, " res 0 conf " + std::to_string(lConfId) + " state " +
                             std::to_string(static_cast<long>(conf.m_eState)));
}

SimAnswer CSimServer::OnQueryConfAttendeesReq(const CSimInfReader& req, const std::string& uc) {
  const long lConfId = req.Number("id");
  SimLogLine("reply empty to " + Who(uc) + " for 2045 conf " + std::to_string(lConfId));
  m_pScheduler->After(kAttendeeListDelayMs, [this, lConfId, uc] {
    std::lock_guard<std::mutex> lock(m_csLock);
    SendAttendeeList(lConfId, uc);
  });
  return SimAnswer{200, ""};
}

void CSimServer::SendAttendeeList(long confId, const std::string& uc) {
  CSimInfBuilder body(2046);
  auto it = m_mapConf.find(confId);
  if (it == m_mapConf.end()) {
    body.Add("res", kResNoConference);
    body.Add("id", confId);
    Notify(uc, body, confId, " res -2");
    return;
  }
  std::string strNums;
  for (const auto& entry : it->second->m_mapAttendee) {
    const Attendee& attendee = entry.second;
    // The client needs four non-empty fields; "0" stands for a join that has not happened.
    const std::string strJoin = attendee.m_strJoinTime.empty() ? "0" : attendee.m_strJoinTime;
    strNums += entry.first + "|" + std::to_string(static_cast<int>(attendee.m_eState)) + "|" +
               attendee.m_strRight + "|" + strJoin + ",";
  }
  body.Add("res", kResOk);
  body.Add("id", confId);
  body.Add("nums", strNums);
  Notify(uc, body, confId, " count " + std::to_string(it->second->m_mapAttendee.size()));
}

// ---------------------------------------------------------------- joins and music

void CSimServer::ScheduleJoin(long confId, const std::string& num) {
  m_pScheduler->After(m_options.m_lJoinDelayMs, [this, confId, num] {
    std::lock_guard<std::mutex> lock(m_csLock);
    Conference* pConf = LiveConf(confId);
    if (!pConf) return;
    auto it = pConf->m_mapAttendee.find(num);
    // Kicked, joined by hand or re-invited meanwhile: this join is not the one to send.
    if (it == pConf->m_mapAttendee.end() || it->second.m_eState != EAttendee::Invited ||
        !it->second.m_strJoinTime.empty())
      return;
    SendJoin(*pConf, num, TakeRefusal(num));
  });
}

long CSimServer::TakeRefusal(const std::string& num) {
  auto it = m_mapRefusal.find(num);
  if (it == m_mapRefusal.end()) return kResOk;
  if (--it->second <= 0) m_mapRefusal.erase(it);
  return kResJoinRefused;
}

void CSimServer::SendJoin(Conference& conf, const std::string& num, long res) {
  const long lCmd = num == conf.m_strChairman ? 2030 : 2031;
  const std::string strTime = NowText();
  Attendee& attendee = conf.m_mapAttendee[num];
  CSimInfBuilder body(lCmd, conf.m_lConfId);
  body.Add("res", res);
  body.Add("size", conf.m_lSize);
  pugi::xml_node node = body.AddEmpty("attendee");
  node.append_attribute("num") = num.c_str();
  node.append_attribute("right") = attendee.m_strRight.c_str();
  node.append_attribute("jointime") = strTime.c_str();
  if (res == kResOk || res == kResAlreadyJoined) {
    attendee.m_eState = EAttendee::Joined;
    attendee.m_strJoinTime = strTime;
    if (lCmd == 2030 && conf.m_eState == EConf::Created) conf.m_eState = EConf::InMeeting;
  } else {
    conf.m_mapAttendee.erase(num);
  }
  Notify(conf.m_strOwner, body, conf.m_lConfId, " num " + num + " res " + std::to_string(res));
}

void CSimServer::StopMusic(Conference& conf) {
  conf.m_bMusicPlaying = false;
  conf.m_strBgMusic = "0";
  ++conf.m_lMusicGen;
}

// ---------------------------------------------------------------- control input

std::string CSimServer::Join(long confId, const std::string& num, const long* pRes) {
  std::lock_guard<std::mutex> lock(m_csLock);
  Conference* pConf = LiveConf(confId);
  if (!pConf) return "no live conference " + std::to_string(confId);
  SendJoin(*pConf, num, pRes ? *pRes : TakeRefusal(num));
  return "";
}

std::string CSimServer::AttendeeEvent(long cmd, long confId, const std::string& num) {
  return NotifyLive(confId, cmd, [cmd, &num](Conference& conf, CSimInfBuilder& body) {
    if (cmd == 2034) body.Add("res", kResOk);
    pugi::xml_node node = body.AddEmpty("attendee");
    node.append_attribute("num") = num.c_str();
    if (cmd == 2034) node.append_attribute("exittime") = NowText().c_str();
    // A number outside the roster is still sent: the client must cope with it.
    auto it = conf.m_mapAttendee.find(num);
    if (it != conf.m_mapAttendee.end())
      it->second.m_eState = cmd == 2034 ? EAttendee::Left : cmd == 2038 ? EAttendee::Held : EAttendee::Joined;
    return " num " + num;
  });
}

std::string CSimServer::MusicOver(long confId) {
  return NotifyLive(confId, 2033, [this](Conference& conf, CSimInfBuilder&) {
    StopMusic(conf);
    return std::string();
  });
}

std::string CSimServer::MusicFail(long confId, long res) {
  return NotifyLive(confId, 2040, [this, res](Conference& conf, CSimInfBuilder& body) {
    StopMusic(conf);
    body.Add("res", res);
    return " res " + std::to_string(res);
  });
}

std::string CSimServer::End(long confId) {
  return NotifyLive(confId, 2036, [this](Conference& conf, CSimInfBuilder& body) {
    EndConf(conf);
    body.Add("res", kResOk);
    body.Add("endtime", NowText());
    return std::string();
  });
}

std::string CSimServer::NotifyLive(long confId, long cmd, const LiveChange& change) {
  std::lock_guard<std::mutex> lock(m_csLock);
  Conference* pConf = LiveConf(confId);
  if (!pConf) return "no live conference " + std::to_string(confId);
  CSimInfBuilder body(cmd, confId);
  const std::string strDetail = change(*pConf, body);
  Notify(pConf->m_strOwner, body, confId, strDetail);
  return "";
}

std::string CSimServer::SendRaw(long confId, const std::string& body) {
  std::lock_guard<std::mutex> lock(m_csLock);
  auto it = m_mapConf.find(confId);
  if (it == m_mapConf.end()) return "no conference " + std::to_string(confId);
  auto itClient = m_mapClient.find(it->second->m_strOwner);
  if (itClient == m_mapClient.end()) return "no client for conference " + std::to_string(confId);
  m_pOutbox->SendInfo(itClient->second, body, "raw conf " + std::to_string(confId));
  return "";
}

void CSimServer::Arm(long cmd, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(m_csLock);
  m_mapOverride[cmd].push_back(Override{status, body});
}

void CSimServer::RefuseJoin(const std::string& num) {
  std::lock_guard<std::mutex> lock(m_csLock);
  ++m_mapRefusal[num];
}

void CSimServer::ListUsers() {
  std::lock_guard<std::mutex> lock(m_csLock);
  for (const auto& user : m_options.m_mapUser) SimLogLine("user " + user.first);
}

// ---------------------------------------------------------------- helpers

SimAnswer CSimServer::Reply(const std::string& uc, const CSimInfBuilder& body, const std::string& detail) {
  SimLogLine("reply " + std::to_string(body.Cmd()) + " to " + Who(uc) + detail);
  return SimAnswer{200, body.Text()};
}

SimAnswer CSimServer::ReplyRes(long cmd, const std::string& uc, long res, long confId) {
  CSimInfBuilder body(cmd);
  body.Add("res", res);
  if (cmd == 2044) body.Add("id", confId);
  return Reply(uc, body, " res " + std::to_string(res) + " conf " + std::to_string(confId));
}

CSimServer::Conference* CSimServer::LiveConf(long confId) {
  auto it = m_mapConf.find(confId);
  return it == m_mapConf.end() || it->second->m_eState == EConf::Ended ? nullptr : it->second.get();
}

long CSimServer::FindPresent(long confId, const std::string& num, Attendee** ppAttendee) {
  Conference* pConf = LiveConf(confId);
  if (!pConf) return kResNoConference;
  auto it = pConf->m_mapAttendee.find(num);
  if (it == pConf->m_mapAttendee.end() || it->second.m_eState == EAttendee::Left) return kResNoAttendee;
  *ppAttendee = &it->second;
  return kResOk;
}

void CSimServer::Notify(const std::string& user, const CSimInfBuilder& body, long confId, const std::string& detail) {
  const std::string strLabel = std::to_string(body.Cmd()) + " conf " + std::to_string(confId) + detail;
  auto it = m_mapClient.find(user);
  if (it == m_mapClient.end()) {
    SimLogLine("error no client for " + strLabel);
    return;
  }
  m_pOutbox->SendInfo(it->second, body.Text(), strLabel);
}

void CSimServer::EndConf(Conference& conf) {
  conf.m_eState = EConf::Ended;
  StopMusic(conf);
  m_queEnded.emplace_back(m_clock(), conf.m_lConfId);
}

void CSimServer::ForgetEnded() {
  const auto tNow = m_clock();
  while (!m_queEnded.empty() && tNow - m_queEnded.front().first >= kForgetEndedAfter) {
    m_mapConf.erase(m_queEnded.front().second);
    m_queEnded.pop_front();
  }
}
