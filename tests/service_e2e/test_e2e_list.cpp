// The list of the user's conferences: known ones keep their local id, new ones get one.
#include "service_e2e/E2eFixture.h"

namespace e2e {
namespace {

constexpr const char* kListCmd = "<wem/>";
constexpr const char* kListAnswer =
    "<inf><cmd>2042</cmd><res>0</res><total>9</total><conf-info>"
    "<conf id=\"4711\"/><conf id=\"5000\"/><conf id=\"5000\"/><conf id=\"0\"/><conf/><conf id=\"abc\"/>"
    "<conf id=\"-3\"/></conf-info></inf>";
constexpr const char* kListWithoutTotal =
    "<inf><cmd>2042</cmd><res>0</res><conf-info><conf id=\"4711\"/><conf id=\"6000\"/></conf-info></inf>";
constexpr const char* kListWithoutConfs = "<inf><cmd>2042</cmd><res>0</res><total>0</total></inf>";

class ListQuery : public ServiceE2e {
 protected:
  // Runs a list query to the server's answer; returns the host's document.
  std::string List(const std::string& answer) {
    EXPECT_EQ(0, Command(kList, kListCmd));
    Info req = Server().Run(2041);
    EXPECT_EQ("cmd,uc,pw,rdes", ChildNames(req.strBody)) << "the envelope and nothing else";
    Server().Answer(req.lTransId, answer);
    Note note = OnlyNote();
    EXPECT_EQ(kNtfList, note.nCode) << Hex(note.nCode);
    return note.strDoc;
  }
  static std::string ListedIds(const std::string& doc) {
    std::string ids;
    for (size_t i = 1; i <= XCount(doc, "/wem/conference-list/conference"); ++i) {
      const std::string path = "/wem/conference-list/conference[" + std::to_string(i) + "]/@id";
      ids += (ids.empty() ? "" : ",") + XPath(doc, path.c_str());
    }
    return ids;
  }
};

TEST_F(ListQuery, KnownAndNewConferences) {
  const long id = StartMeeting(4711);
  ASSERT_EQ(1, id);
  const std::string doc = List(kListAnswer);
  EXPECT_EQ("result,total,conference-list", ChildNames(doc));
  EXPECT_EQ("0", XPath(doc, "/wem/result"));
  EXPECT_EQ("1,2,2", ListedIds(doc)) << doc;
  EXPECT_EQ("3", XPath(doc, "/wem/total")) << "the count replaces the server's total";

  // The new local conference names server conference 5000.
  ASSERT_EQ(0, Command(kQueryInfo, IdDoc(2)));
  EXPECT_EQ("5000", Server().Run(2043).Get("/inf/id"));
  Server().Drain();

  // A second list finds both again; only 6000 is new.
  const std::string again = List(kListWithoutTotal);
  EXPECT_EQ("1,3", ListedIds(again));
  EXPECT_EQ("result,conference-list,total", ChildNames(again));
  EXPECT_EQ("2", XPath(again, "/wem/total"));

  EXPECT_EQ("<wem><result>0</result><total>0</total></wem>", List(kListWithoutConfs));
}

// A failure status ends the pending query: nothing is sent for an answer that comes late.
TEST_F(ListQuery, FailureStatusEndsThePendingQuery) {
  for (int status : {486, 400, 699}) {
    SCOPED_TRACE(status);
    ASSERT_EQ(0, Command(kList, kListCmd));
    Info rand = Server().Next();
    Server().Answer(rand.lTransId, "", status);
    EXPECT_EQ("<wem><result>-104</result></wem>", OnlyNote().strDoc);
    Server().Answer(rand.lTransId, "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAAAAAAAAAAAAA==</rdes></inf>");
    EXPECT_EQ(0u, Server().Unread());
    EXPECT_TRUE(m_notes.Take().empty());
  }
  // A provisional answer leaves it pending; a time-out of the list request is -105, as for
  // every command.
  ASSERT_EQ(0, Command(kList, kListCmd));
  Info rand = Server().Next();
  Server().Answer(rand.lTransId, "", 183);
  EXPECT_TRUE(m_notes.Take().empty());
  Server().AnswerChallenge(rand);
  Info req = Server().Command(2041);
  m_pTransport->InjectTimeout(req.lTransId);
  m_pTransport->Flush();
  EXPECT_EQ("<wem><result>-105</result></wem>", OnlyNote().strDoc);
}

}  // namespace
}  // namespace e2e
