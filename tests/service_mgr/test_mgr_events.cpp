// SIP event routing: the login gate, hand-over of a transaction to its conference, removal of
// ended conferences, and the one notification per event.
#include "MgrFixture.h"
#include "include/ComponentCommon/commonFunc.h"
#include "src/WemService/WemConference.h"

namespace {

// Adds one conference with server id 900 and routes transaction kTrans to it. Deliver hands events
// straight to the manager, while the tests that need a body inject it through the transport, so
// both ways into the routing are covered.
class EventTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Held while the conference is created, given its id and routed, so no other thread that takes
    // this lock sees it half set up. The mutex is recursive, so manager methods may take it again
    // on this thread.
    std::lock_guard<std::recursive_mutex> lock(Mgr().m_csLock);
    m_pWem = Mgr().CreateWem();
    m_pWem->SetConfId(900);
    Mgr().AddTrans(kTrans, m_pWem);
  }
  void TearDown() override {
    // The fixture owns the messages it makes. They stay valid after their event was handled and
    // are freed only here.
    for (SipMessage* pMsg : m_vecMsgs) SipMsgFree(pMsg);
    ServiceTest::TearDown();
  }

  // An event without a body, as the stack reports time-outs and transport errors.
  long Deliver(long type, long status, long transId = kTrans) {
    m_vecMsgs.push_back(SipMsgSynthetic(status));
    SipEvent ev{type, m_vecMsgs.back(), transId};
    return Mgr().OnSipStackEvent(&ev);
  }

  // Picked by the fixture, not taken from a request that was sent; tests register it, and kTrans +
  // 1, by hand.
  static constexpr long kTrans = 5000;
  // Borrowed from the manager, so it must not be used once an event has ended the conference.
  CWemConference* m_pWem = nullptr;
  std::vector<SipMessage*> m_vecMsgs;
};

// A null event returns 0, unlike an event that is dropped for want of a login or a conference,
// which returns -1.
TEST_F(EventTest, NullEventIsReportedAndIgnored) {
  EXPECT_EQ(0, Mgr().OnSipStackEvent(nullptr));
  EXPECT_EQ(1, m_log.Count("[Error] pSipEvent is null.\nLeave CWemMgr::OnSipStackEvent()."));
}

TEST_F(EventTest, EveryEventIsDroppedWhileLoggedOut) {
  // Leaves a list query waiting, so the gate is tried against both registries: kTrans is a
  // conference transaction, queryTrans a query.
  ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(22), nullptr, nullptr));
  const long queryTrans = LastTrans();
  Mgr().m_lGuiStatus = E_STATUS_LOGOUT;  // as after a logout, with the registries kept
  const long types[] = {SIP_EVENT_RESPONSE, SIP_EVENT_REQUEST, SIP_EVENT_TIMEOUT, SIP_EVENT_TRANSPORT_ERROR};
  for (long type : types) {
    for (long trans : {kTrans, queryTrans}) {
      SCOPED_TRACE("type " + std::to_string(type) + ", transaction " + std::to_string(trans));
      EXPECT_EQ(-1, Deliver(type, 486, trans));
    }
  }
  EXPECT_EQ(1u, Mgr().Trans().count(kTrans));
  EXPECT_EQ(1u, Mgr().ListQueries().count(queryTrans));
  EXPECT_EQ(1u, Mgr().Wems().size());
  EXPECT_TRUE(Notes().empty());
  // Four event types times two transactions make eight refused events, each logged once.
  EXPECT_EQ(8, m_log.Count("GuiStatus is not E_STATUS_LOGIN_SUCCESS.\nLeave CWemMgr::OnSipStackEvent()."));
}

// A final answer uses up its transaction: the first 200 returns 0 and removes the route, so the
// same event sent again finds no conference and returns -1.
TEST_F(EventTest, ATransactionReachesItsConferenceOnce) {
  EXPECT_EQ(0, Deliver(SIP_EVENT_RESPONSE, 200));
  EXPECT_EQ(0u, Mgr().Trans().count(kTrans));
  EXPECT_TRUE(Notes().empty());

  m_log.Clear();
  EXPECT_EQ(-1, Deliver(SIP_EVENT_RESPONSE, 200));
  EXPECT_EQ(1, m_log.Count("[Error] Wem object not found.\nLeave CWemMgr::OnSipStackEvent()."));
}

TEST_F(EventTest, EventTypesReachTheirHandlers) {
  struct Row {
    const char* label;
    long lType;
    long lStatus;
    const char* szLine;  // the manager's own line for the type, null for none
  } rows[] = {
      {"time-out", SIP_EVENT_TIMEOUT, 408, "[Error] Send Info Timeout."},
      {"provisional response", SIP_EVENT_RESPONSE, 180, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Registered anew for each row, so a row does not depend on whether the one before it used the
    // transaction up.
    Mgr().AddTrans(kTrans, m_pWem);
    m_log.Clear();
    EXPECT_EQ(0, Deliver(row.lType, row.lStatus));
    if (row.szLine != nullptr) {
      EXPECT_EQ(1, m_log.Count(row.szLine));
    }
    EXPECT_EQ(1, m_log.Count("Leave CWemMgr::OnSipStackEvent()."));
    EXPECT_EQ(1u, Mgr().Wems().size()) << "no command was pending, so nothing ended";
  }
  EXPECT_TRUE(Notes().empty());
}

// A provisional answer used to end the routing of its transaction, so the final answer that
// follows was dropped and the command never finished.
TEST_F(EventTest, FinalAnswerAfterAProvisionalStillReachesTheConference) {
  XmlCursor request("<wem><subject>s</subject><chairman><no>801</no></chairman></wem>");
  XmlCursor reply;
  ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(1), &request, &reply));
  // The create command first asks the server for a random string, so the last transaction here is
  // that request and not the create request itself.
  const long randTrans = LastTrans();
  const size_t sentBefore = Sent().size();

  Answer(randTrans, 180, "");
  EXPECT_EQ(1u, Mgr().Trans().count(randTrans)) << "still waiting for the final answer";
  Answer(randTrans, 200, "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAA=</rdes></inf>");
  ASSERT_EQ(sentBefore + 1, Sent().size()) << "the random string released the create request";
  EXPECT_NE(std::string::npos, LastBody().find("<cmd>2001</cmd>")) << LastBody();
  EXPECT_EQ(0u, Mgr().Trans().count(randTrans));
}

// Two conferences first share server id 47, and the lookup gives the first. After the first moves
// to 48, 47 finds the second. When the second ends, 47 finds nothing and 48 still finds the first.
TEST_F(EventTest, ServerIdLookupFollowsTheAnswersThatSetIt) {
  const std::string rand = "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAA=</rdes></inf>";
  // Runs a whole creation: the command, the random string, then the create answer carrying the
  // server id. LastTrans() is read anew for each answer because the random string makes the
  // service send a further request.
  auto create = [&](long confId) {
    XmlCursor request("<wem><chairman><no>801</no></chairman></wem>");
    XmlCursor reply;
    EXPECT_EQ(0, XSCCmdCallBack(WemNotifyCode(1), &request, &reply));
    Answer(LastTrans(), 200, rand);
    Answer(LastTrans(), 200, "<inf><cmd>2002</cmd><res>1</res><id>" + std::to_string(confId) + "</id></inf>");
    // Takes the entry with the highest key, which relies on a new conference getting a higher
    // local id than those before it.
    return Mgr().Wems().rbegin()->second.get();
  };
  CWemConference* first = create(47);
  CWemConference* second = create(47);
  EXPECT_EQ(first, Mgr().GetWemByConfId(47)) << "the lower local id wins";

  // A details answer may move a conference to another server id.
  XmlCursor query("<wem><id>" + std::to_string(first->m_lId) + "</id></wem>");
  ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(24), &query, nullptr));
  Answer(LastTrans(), 200, rand);
  Answer(LastTrans(), 200, "<inf><cmd>2044</cmd><res>0</res><id>48</id></inf>");
  EXPECT_EQ(first, Mgr().GetWemByConfId(48));
  EXPECT_EQ(second, Mgr().GetWemByConfId(47));

  // Aimed at the second conference, the only one that still has id 47.
  m_pTransport->InjectRequest("<inf><cmd>2036</cmd><id>47</id><res>0</res></inf>", Delivery::Synchronous);
  EXPECT_EQ(nullptr, Mgr().GetWemByConfId(47)) << "the ended conference is gone from the lookup";
  EXPECT_EQ(first, Mgr().GetWemByConfId(48));
}

// The type is turned down before the transaction is used up, so kTrans keeps its route although
// the call returns -1.
TEST_F(EventTest, UnknownEventTypeFindsNoConference) {
  EXPECT_EQ(-1, Deliver(99, 200));
  EXPECT_EQ(1u, Mgr().Trans().count(kTrans));
}

TEST_F(EventTest, EndedConferenceIsRemovedBeforeItsNotification) {
  // Starts at a count the test cannot reach, so the final 0 proves both that the listener ran and
  // that the conference was already gone at that moment.
  size_t wemsAtNotify = 99;
  int listener = HostAddListener([&](int, const std::string&) { wemsAtNotify = Mgr().Wems().size(); });
  // A second transaction of the same conference, to show that ending it drops every route to it
  // and not only the one the error came in on.
  Mgr().AddTrans(kTrans + 1, m_pWem);

  m_log.Clear();
  EXPECT_EQ(0, Deliver(SIP_EVENT_TRANSPORT_ERROR, 503));
  // The listener captures a local variable by reference, so it must be removed before the test
  // returns.
  HostRemoveListener(listener);

  EXPECT_EQ(1, m_log.Count("[Error] Transport Error, Terminate conference."));
  ASSERT_EQ(1u, Notes().size());
  EXPECT_EQ(0x120013, Notes()[0].nCode);
  EXPECT_EQ("-106", RootChild(Notes()[0].strDoc, "result"));
  EXPECT_EQ(0u, wemsAtNotify);
  EXPECT_TRUE(Mgr().Trans().empty()) << "the conference's other transactions go with it";

  EXPECT_EQ(-1, Deliver(SIP_EVENT_RESPONSE, 200, kTrans + 1));
}

// Why the stack could not reach the server reaches the log, and changes nothing else.
TEST_F(EventTest, ATransportErrorsReasonIsLogged) {
  // The inner quotes are deliberate: the reason is logged as a quoted text value, where each of
  // them must appear with a backslash before it.
  const char kWhy[] = "TLS with 127.0.0.1:5061 (conf.example) failed: the certificate does not name the \"server\"";
  // Deliver makes messages without a reason, so this one is built here; putting it in m_vecMsgs
  // leaves the freeing to TearDown.
  m_vecMsgs.push_back(SipMsgSyntheticBecause(503, kWhy));
  SipEvent ev{SIP_EVENT_TRANSPORT_ERROR, m_vecMsgs.back(), kTrans};
  m_log.Clear();
  EXPECT_EQ(0, Mgr().OnSipStackEvent(&ev));
  EXPECT_EQ(1, m_log.Count("[Info] Transport failure: SIP;cause=503;text=\"TLS with 127.0.0.1:5061 (conf.example) "
                           "failed: the certificate does not name the \\\"server\\\"\""));
  EXPECT_EQ(1, m_log.Count("[Error] Transport Error, Terminate conference."));
  ASSERT_EQ(1u, Notes().size());
  EXPECT_EQ("-106", RootChild(Notes()[0].strDoc, "result"));
}

// The fixture's conference has id 900, so 77 matches none. The request is logged with its body,
// gets no SIP response and raises no notification.
TEST_F(EventTest, ServerRequestForAnUnknownConferenceIsNotAnswered) {
  m_pTransport->InjectRequest("<inf><cmd>2036</cmd><id>77</id></inf>", Delivery::Synchronous);
  EXPECT_EQ(1, m_log.Count("[Error] Wem 77 not found. Recv SIP Body:<inf><cmd>2036</cmd><id>77</id></inf>"));
  EXPECT_EQ(1, m_log.Count("[Error] Wem object not found.\nLeave CWemMgr::OnSipStackEvent()."));
  EXPECT_TRUE(m_pTransport->SentResponses().empty());
  EXPECT_TRUE(Notes().empty());
}

// A request from the server has no transaction of ours to go by, so the "id" in its body, here
// 900, picks the conference.
TEST_F(EventTest, ServerRequestReachesTheConferenceByServerId) {
  // A body without "cmd" dispatches as code 0: the conference is found and nothing is raised.
  m_pTransport->InjectRequest("<inf><id>900</id></inf>", Delivery::Synchronous);
  EXPECT_EQ(0, m_log.Count("[Error] Wem object not found.\nLeave CWemMgr::OnSipStackEvent()."));
  EXPECT_EQ(1, m_log.Count("Leave CWemMgr::OnSipStackEvent()."));
  EXPECT_EQ(1u, Mgr().Trans().count(kTrans)) << "a request takes no transaction of ours";
}

// A body goes from the message to its handler through up to three steps (the conference lookup,
// the dispatch by "cmd", the handler); each writes GetSipBody's lines, and only the first reads.
struct BodyRoad {
  const char* label;
  const char* szBody;
  int nBodyLines;  // GetSipBody's trace lines the event writes
  int nCode;       // the notification it raises
};

// A server notification writes three sets of lines because its body is also needed to find the
// conference; an answer is routed by its transaction and writes two. The order matters: the test
// below uses entry 2, the random string, to prepare other rows.
const BodyRoad kBodyRoads[] = {
    {"server notification", "<inf><cmd>2030</cmd><id>900</id><res>0</res>"
                            "<attendee num=\"801\" right=\"1\" jointime=\"101010\"/></inf>", 3, 0x12000F},
    {"command answer", "<inf><cmd>2044</cmd><res>0</res><id>900</id><sbj>Weekly</sbj></inf>", 2, 0x120019},
    {"random string", "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAA=</rdes></inf>", 2, 0},
    {"list answer", "<inf><cmd>2042</cmd><res>0</res><conf-info><conf id=\"900\"/></conf-info></inf>", 2, 0x120017},
};

TEST_F(EventTest, AnEventBodyIsReadAndParsedOnce) {
  for (const BodyRoad& road : kBodyRoads) {
    SCOPED_TRACE(road.label);
    // The first row runs on the service that the fixture has just started. Each later row gets a
    // fresh one, so no pending command or conference state carries over.
    if (&road != kBodyRoads) {
      TearDown();
      SetUp();
    }
    const std::string label = road.label;
    // Command 24 sends a request for a random string first. The "random string" row measures the
    // answer to that request, while the "command answer" row answers it here so that the real
    // request is the one waiting.
    if (label == "command answer" || label == "random string") {
      ASSERT_EQ(0, Command(24, "<wem><id>" + std::to_string(m_pWem->m_lId) + "</id></wem>"));
      if (label == "command answer") Answer(LastTrans(), 200, kBodyRoads[2].szBody);
    } else if (label == "list answer") {
      ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(22), nullptr, nullptr));
      Answer(LastTrans(), 200, kBodyRoads[2].szBody);
    }
    const size_t sentBefore = Sent().size();
    ClearNotes();
    m_log.Clear();
    // The counters only add up, so they are read after the preparation and again after the event;
    // the difference belongs to the measured body alone.
    const WemBodyWork before = BodyWorkSoFar();
    if (label == "server notification") {
      m_pTransport->InjectRequest(road.szBody, Delivery::Synchronous);
    } else {
      Answer(LastTrans(), 200, road.szBody);
    }
    const WemBodyWork after = BodyWorkSoFar();
    // One read and one parse, although the trace lines checked below appear two or three times:
    // the later steps reuse the first one's result.
    EXPECT_EQ(1, after.lReads - before.lReads);
    EXPECT_EQ(1, after.lParses - before.lParses);
    EXPECT_EQ(road.nBodyLines, m_log.Count("Enter GetSipBody()."));
    EXPECT_EQ(road.nBodyLines, m_log.Count("Leave GetSipBody()."));
    EXPECT_EQ(road.nBodyLines, m_log.Count("Enter CComSipParser::GetSipMsgBody().\n"));
    if (road.nCode != 0) {
      ASSERT_EQ(1u, Notes().size());
      EXPECT_EQ(road.nCode, Notes()[0].nCode);
    } else {
      EXPECT_TRUE(Notes().empty());
      // This row raises no notification, so the one extra request sent is what shows that the body
      // was handled.
      EXPECT_EQ(sentBefore + 1, Sent().size()) << "the random string released the request";
    }
  }
}

// Bytes outside ASCII are parsed twice (as received and as converted), and only then.
TEST_F(EventTest, AReceivedBodyIsParsedApartOnlyWhereItsConversionChangedIt) {
  const WemBodyWork before = BodyWorkSoFar();
  m_pTransport->InjectRequest("<inf><cmd>2038</cmd><id>900</id><attendee num=\"80\xC3\xA9\"/></inf>",
                              Delivery::Synchronous);
  const WemBodyWork after = BodyWorkSoFar();
  EXPECT_EQ(1, after.lReads - before.lReads);
  std::string converted;
  Utf8ToAcp("80\xC3\xA9", converted);
  // Whether the conversion changes these bytes depends on the code page in use. Where it leaves
  // them as they are, one parse serves both forms; otherwise the converted text needs a second.
  EXPECT_EQ(converted == "80\xC3\xA9" ? 1 : 2, after.lParses - before.lParses);
}

}  // namespace
