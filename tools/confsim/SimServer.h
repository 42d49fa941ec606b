// The conference server's protocol state: users, challenges, conferences and their rosters.
// Transport-neutral: a request body goes in, the answer comes out, and the server's own
// requests leave through an outbox.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/confsim/SimOptions.h"
#include "tools/confsim/SimScheduler.h"

class CSimInfReader;
class CSimInfBuilder;

// Where a client is reached: the URI its requests go to and the URI it addressed us by.
struct SimClient {
  std::string m_strUri;        // sip:USER@IP:PORT, from the client's From and source address
  std::string m_strLocalUri;   // the server URI the client used; From of our requests
};

// What a received request gets: m_nStatus 0 for no answer at all; otherwise that status, with
// m_strBody as a text/xml body unless it is empty.
struct SimAnswer {
  int m_nStatus = 200;
  std::string m_strBody;
};

class CSimOutbox {
 public:
  // Sends body in an INFO request to client; label names the request in the log.
  virtual void SendInfo(const SimClient& client, const std::string& body, const std::string& label) = 0;

 protected:
  ~CSimOutbox() = default;
};

class CSimServer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long an ended conference still answers a details query (state 3) before it is forgotten
  // and answered as unknown; without it a long run would keep every conference it ever had.
  static constexpr std::chrono::seconds kForgetEndedAfter{60};

  // outbox and scheduler outlive the server; the scheduler is stopped before it is destroyed.
  // clock tells the time of the ends (tests drive it).
  CSimServer(const SimOptions& options, CSimOutbox* pOutbox, CSimScheduler* pScheduler,
             Clock clock = std::chrono::steady_clock::now);
  CSimServer(const CSimServer&) = delete;
  CSimServer& operator=(const CSimServer&) = delete;

  // One request body from client (source is its address for the log); never throws.
  SimAnswer OnRequest(const std::string& body, const SimClient& client, const std::string& source);

  // ---- control input: each returns "" on success or the reason it did nothing ----
  // res null: 0, or 3 when a refusal is armed for num.
  std::string Join(long confId, const std::string& num, const long* pRes);
  // cmd 2034 (left), 2038 (second condition) or 2039 (back).
  std::string AttendeeEvent(long cmd, long confId, const std::string& num);
  std::string MusicOver(long confId);
  std::string MusicFail(long confId, long res);
  std::string End(long confId);
  std::string SendRaw(long confId, const std::string& body);
  // status 0: the next request with cmd gets no answer; otherwise status with body (may be "").
  void Arm(long cmd, int status, const std::string& body);
  void RefuseJoin(const std::string& num);
  void ListUsers();

 private:
  enum class EAttendee { Invited = 0, Joined = 1, Left = 2, Held = 3 };  // numbers of the attendee list
  enum class EConf { Created = 1, InMeeting = 2, Ended = 3 };            // numbers of "conf-state"

  struct Attendee {
    std::string m_strRight = "0";
    std::string m_strJoinTime;
    EAttendee m_eState = EAttendee::Invited;
  };

  struct Conference {
    long m_lConfId = 0;
    std::string m_strOwner;            // number of the user who created it; gets its events
    std::string m_strChairman;
    std::string m_strSubject;
    std::string m_strBgMusic = "0";    // "0" when none
    std::string m_strPassword;
    std::string m_strCreateTime;
    long m_lType = 0;
    long m_lSize = 0;
    long m_lConfirm = 0;
    EConf m_eState = EConf::Created;
    long m_lMusicGen = 0;              // bumped by every play and stop, so a stale music end is dropped
    bool m_bMusicPlaying = false;
    std::map<std::string, Attendee> m_mapAttendee;   // number -> attendee
  };

  struct Challenge {
    std::string m_strNumber;   // the user it was issued to
    std::string m_strRandom;   // the random bytes the rdes hides
  };

  struct Override {
    int m_nStatus;       // 0: silent
    std::string m_strBody;
  };

  using Handler = SimAnswer (CSimServer::*)(const CSimInfReader& req, const std::string& uc);
  struct Route {
    long lCmd;
    Handler pHandler;
  };
  static const Route s_routes[];

  bool TakeOverride(long cmd, const std::string& uc, SimAnswer* answer);
  SimAnswer OnRandomStrReq(const std::string& uc);
  bool Authenticate(const CSimInfReader& req, const std::string& uc, SimAnswer* refusal);

  SimAnswer OnCreateConfReq(const CSimInfReader& req, const std::string& uc);
  SimAnswer OnInviteAttendeesReq(const CSimInfReader& req, const std::string& uc);
  SimAnswer OnKickAttendeeReq(const CSimInfReader& req, const std::string& uc);
  SimAnswer OnTerminateConfReq(const CSimInfReader& req, const std::string& uc);
  SimAnswer OnPlayBgSoundReq(const CSimInfReader& req, const std::string& uc);
  SimAnswer OnStopBgSoundReq(const CSimInfReader& req, const std::string& uc);
  SimAnswer OnModifyRightReq(const CSimInfReader& req, const std::string& uc);
  SimAnswer OnQueryConfListReq(const CSimInfReader& req, const std::string& uc);
  SimAnswer OnQueryConfInfoReq(const CSimInfReader& req, const std::string& uc);
  SimAnswer OnQueryConfAttendeesReq(const CSimInfReader& req, const std::string& uc);

  SimAnswer Reply(const std::string& uc, const CSimInfBuilder& body, const std::string& detail);
  SimAnswer ReplyRes(long cmd, const std::string& uc, long res, long confId);
  // The conference unless it is unknown or has ended; null otherwise.
  Conference* LiveConf(long confId);
  // 0 with *ppAttendee set when num is in the live conference, else the result that says why not.
  long FindPresent(long confId, const std::string& num, Attendee** ppAttendee);
  void ScheduleJoin(long confId, const std::string& num);
  void SendJoin(Conference& conf, const std::string& num, long res);
  long TakeRefusal(const std::string& num);
  void SendAttendeeList(long confId, const std::string& uc);
  void StopMusic(Conference& conf);
  // Ends the conference now and files it to be forgotten later.
  void EndConf(Conference& conf);
  // Forgets the conferences that ended kForgetEndedAfter ago or longer.
  void ForgetEnded();
  // A control line's event on a live conference: change updates the conference, fills the body
  // of notification cmd and gives the log's detail; the body then goes to the owner. "" when
  // sent, else why not.
  using LiveChange = std::function<std::string(Conference& conf, CSimInfBuilder& body)>;
  std::string NotifyLive(long confId, long cmd, const LiveChange& change);
  // Sends body to the latest address of user; detail follows "CMD conf ID" in the log.
  void Notify(const std::string& user, const CSimInfBuilder& body, long confId, const std::string& detail);

  const SimOptions m_options;
  CSimOutbox* m_pOutbox;
  CSimScheduler* m_pScheduler;

  std::mutex m_csLock;   // guards everything below; held for each request, timer and control line
  long m_lNextConfId = 1001;
  const Clock m_clock;
  std::map<long, std::unique_ptr<Conference>> m_mapConf;   // server id -> conference, owned
  // Ended conferences in the order they ended, with the time: the oldest are forgotten first.
  std::deque<std::pair<std::chrono::steady_clock::time_point, long>> m_queEnded;
  std::map<std::string, SimClient> m_mapClient;            // user number -> its latest address
  std::map<std::string, Challenge> m_mapChallenge;         // rdes issued and not yet used -> its user
  std::deque<std::string> m_queChallenge;                  // rdes in issue order, to bound the map
  std::map<long, std::deque<Override>> m_mapOverride;      // cmd -> what its next requests get
  std::map<std::string, int> m_mapRefusal;                 // number -> joins still to refuse
};
