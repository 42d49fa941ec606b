// The manager's registries: local ids, lookups by id, server id and SIP event, and release.
#include <climits>
#include <cstring>

#include "MgrFixture.h"
#include "src/WemService/WemConference.h"

namespace {

class RegistryTest : public ServiceTest {
 protected:
  // Lookups run with the manager lock held, as every caller holds it.
  CWemConference* Create(long confId = 0) {
    std::lock_guard<std::recursive_mutex> lock(Mgr().m_csLock);
    CWemConference* pWem = Mgr().CreateWem();
    if (pWem != nullptr) {
      pWem->SetConfId(confId);
    }
    return pWem;
  }
};

TEST_F(RegistryTest, IdsCountFromOneAndAreNeverHandedOutTwice) {
  CWemConference* pFirst = Create();
  CWemConference* pSecond = Create();
  ASSERT_TRUE(pFirst && pSecond);
  EXPECT_EQ(1, pFirst->m_lId);
  EXPECT_EQ(2, pSecond->m_lId);
  // The id comes from a counter and not from the size of the map. After 2 is removed the next one
  // is 3, so a host still holding 2 gets no conference rather than a newer one.
  Mgr().RemoveWem(pSecond);
  EXPECT_EQ(3, Create()->m_lId);
  EXPECT_EQ(pFirst, Mgr().GetWemById(1));
  EXPECT_EQ(nullptr, Mgr().GetWemById(2));
}

TEST_F(RegistryTest, ExhaustedIdsRefuseNewConferencesWithoutWrapping) {
  // One id is left: the next conference gets INT32_MAX.
  Mgr().m_lCurId = INT32_MAX - 1;
  CWemConference* pLast = Create();
  ASSERT_NE(nullptr, pLast);
  EXPECT_EQ(INT32_MAX, pLast->m_lId);

  m_log.Clear();
  EXPECT_EQ(nullptr, Create());
  // The second refusal shows that a failed call leaves the counter where it is, so it cannot creep
  // past the limit and wrap to negative ids.
  EXPECT_EQ(nullptr, Create());
  EXPECT_EQ(INT32_MAX, Mgr().m_lCurId);
  EXPECT_EQ(1u, Mgr().Wems().size());
  EXPECT_EQ(2, m_log.Count("[Error] Alloc memory for wem failed."));
  EXPECT_EQ(2, m_log.Count("Leave CWemMgr::CreateWem()."));
}

TEST_F(RegistryTest, LookupsIgnoreIdsBelowOne) {
  CWemConference* pWem = Create(0);
  ASSERT_NE(nullptr, pWem);
  for (long id : {0L, -1L, static_cast<long>(INT32_MIN)}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(nullptr, Mgr().GetWemById(id));
    // The conference's own server id is 0: a lookup of 0 must still not find it.
    EXPECT_EQ(nullptr, Mgr().GetWemByConfId(id));
  }
}

TEST_F(RegistryTest, SharedServerIdFindsTheLowestLocalId) {
  // Local id 1 has server id 700, while 2 and 3 share 500. The lookup must pass over 1 and then
  // stop at 2.
  Create(700);
  CWemConference* pLow = Create(500);
  Create(500);
  EXPECT_EQ(pLow, Mgr().GetWemByConfId(500));
  EXPECT_EQ(nullptr, Mgr().GetWemByConfId(501));
}

TEST_F(RegistryTest, RemoveDropsOnlyTheConferencesOwnTransactions) {
  CWemConference* pKeep = Create();
  CWemConference* pGone = Create();
  // The two doomed transactions lie on either side of the kept one, so removal has to go through
  // the whole map and step over 12. An entry left behind would point to a deleted conference.
  Mgr().AddTrans(11, pGone);
  Mgr().AddTrans(12, pKeep);
  Mgr().AddTrans(13, pGone);
  Mgr().RemoveWem(pGone);
  ASSERT_EQ(1u, Mgr().Trans().size());
  EXPECT_EQ(pKeep, Mgr().Trans().at(12));
  EXPECT_EQ(1u, Mgr().Wems().size());
}

TEST_F(RegistryTest, ReleaseAllEmptiesBothRegistries) {
  Mgr().AddTrans(21, Create());
  Mgr().AddTrans(22, Create());
  Mgr().ReleaseAllWem();
  EXPECT_TRUE(Mgr().Wems().empty());
  EXPECT_TRUE(Mgr().Trans().empty());

  // A second release works on empty registries and must still run from Enter to Leave without an
  // exception.
  m_log.Clear();
  Mgr().ReleaseAllWem();
  std::string text = m_log.Text();
  EXPECT_EQ(1, m_log.Count("Enter CWemMgr::ReleaseAllWem()."));
  EXPECT_EQ(1, m_log.Count("Leave CWemMgr::ReleaseAllWem()."));
  EXPECT_EQ(std::string::npos, text.find("[Exception]"));
}

// Events as the stack delivers them, for GetWemBySipEvent.
struct EventRow {
  const char* label;
  long lType;
  long lTransId;
  bool bFound;
};

TEST_F(RegistryTest, EventsOfOurRequestsAreFoundByTransaction) {
  CWemConference* pWem = Create(900);
  Mgr().AddTrans(31, pWem);
  // The first three types are looked up by transaction. Type 99 finds nothing although transaction
  // 31 is registered.
  const EventRow rows[] = {
      {"response", SIP_EVENT_RESPONSE, 31, true},
      {"time-out", SIP_EVENT_TIMEOUT, 31, true},
      {"transport error", SIP_EVENT_TRANSPORT_ERROR, 31, true},
      {"unknown transaction", SIP_EVENT_RESPONSE, 32, false},
      {"other event type", 99, 31, false},
  };
  SipMessage* pMsg = SipMsgSynthetic(200);
  for (const EventRow& row : rows) {
    SCOPED_TRACE(row.label);
    SipEvent ev{row.lType, pMsg, row.lTransId};
    // Several rows use transaction 31 in turn, so this lookup must leave the entry in place; it is
    // taken out elsewhere in the handling of an event.
    EXPECT_EQ(row.bFound ? pWem : nullptr, Mgr().GetWemBySipEvent(&ev));
  }
  SipMsgFree(pMsg);
}

// Server requests find their conference by the body's id; only a real id that nobody has is an
// error worth a line, and that line must not show the secrets of the body.
TEST_F(RegistryTest, ServerRequestsAreFoundByTheBodysConferenceId) {
  CWemConference* pWem = Create(900);
  // The id may stand in its own element or as an attribute of "res". Text that is no number counts
  // as no id, while -5 counts as one and is logged, even though no conference can match it.
  struct Row {
    const char* label;
    const char* szBody;
    bool bFound;
    const char* szErrorLine;  // null: no error line
  } rows[] = {
      {"id element", "<inf><cmd>2036</cmd><id>900</id></inf>", true, nullptr},
      {"id attribute of res", "<inf><cmd>2036</cmd><res id=\"900\">0</res></inf>", true, nullptr},
      {"no id", "<inf><cmd>2036</cmd></inf>", false, nullptr},
      {"id not a number", "<inf><cmd>2036</cmd><id>abc</id></inf>", false, nullptr},
      {"unknown id", "<inf><cmd>2036</cmd><id>77</id><pw>topsecret</pw></inf>", false,
       "[Error] Wem 77 not found. Recv SIP Body:<inf><cmd>2036</cmd><id>77</id><pw>***</pw></inf>"},
      {"negative id", "<inf><cmd>2036</cmd><id>-5</id></inf>", false,
       "[Error] Wem -5 not found. Recv SIP Body:<inf><cmd>2036</cmd><id>-5</id></inf>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The request is parsed from wire text because it needs a body, which SipMsgSynthetic does not
    // take. Content-Length is computed from each row's body, as the lengths differ.
    std::string wire = "INFO sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\n"
                       "From: <sip:8000@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\n"
                       "Call-ID: c1\r\nCSeq: 1 INFO\r\nContent-Type: text/xml\r\nContent-Length: " +
                       std::to_string(std::strlen(row.szBody)) + "\r\n\r\n" + row.szBody;
    SipMessage* pMsg = SipMsgParse(wire.c_str(), wire.size());
    ASSERT_NE(nullptr, pMsg);
    // Transaction 4000 is not registered, so a conference can be found only through the body.
    SipEvent ev{SIP_EVENT_REQUEST, pMsg, 4000};
    m_log.Clear();
    EXPECT_EQ(row.bFound ? pWem : nullptr, Mgr().GetWemBySipEvent(&ev));
    SipMsgFree(pMsg);

    std::string text = m_log.Text();
    if (row.szErrorLine != nullptr) {
      EXPECT_EQ(1, m_log.Count(row.szErrorLine)) << text;
    } else {
      EXPECT_EQ(std::string::npos, text.find("not found. Recv SIP Body:")) << text;
    }
    // Checked for every row and against the whole log, so the password may not slip out through
    // another line either.
    EXPECT_EQ(std::string::npos, text.find("topsecret"));
  }
}

}  // namespace
