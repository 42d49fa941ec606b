// The protocol's numbers under one name each, for the tests and the fuzz harnesses: host message
// codes, return values, result codes and "result" values, server command numbers and states.
// Spelled out from the host guide and the server protocol, never taken from the service's
// headers, so that a test holds the service to the protocol rather than to itself.
#pragma once

namespace wire {

// ---- host message codes: module in bits 31-16, function in bits 15-0 ----
constexpr int kModuleWem = 18;
constexpr int kModuleAccount = 6;

// Requests to the service (XSCCmdCallBack).
constexpr int kCreate = 0x120001;
constexpr int kInvite = 0x120003;
constexpr int kKick = 0x120005;
constexpr int kModifyRight = 0x120007;
constexpr int kPlay = 0x120009;
constexpr int kStop = 0x12000B;
constexpr int kTerminate = 0x120014;
constexpr int kList = 0x120016;
constexpr int kQueryInfo = 0x120018;
constexpr int kQueryAttendees = 0x12001A;

// Account messages the service subscribes to (XSCNtfCallBack).
constexpr int kSettings = 0x60001;
constexpr int kLogout = 0x60003;
constexpr int kLogin = 0x60005;

// Notifications the service raises: a request's result is its code + 1; the server's own events
// take 13 to 19.
constexpr int kNtfCreated = 0x120002;
constexpr int kNtfInvited = 0x120004;
constexpr int kNtfKicked = 0x120006;
constexpr int kNtfRight = 0x120008;
constexpr int kNtfPlayed = 0x12000A;
constexpr int kNtfStopped = 0x12000C;
constexpr int kNtfBgFailed = 0x12000D;
constexpr int kNtfBgOver = 0x12000E;
constexpr int kNtfJoined = 0x12000F;
constexpr int kNtfCondition4 = 0x120010;   // server 2038: the attendee goes to state 4
constexpr int kNtfCondition3 = 0x120011;   // server 2039: the attendee is back in state 3
constexpr int kNtfLeft = 0x120012;
constexpr int kNtfEnded = 0x120013;        // ended by the server, or by a transport error
constexpr int kNtfTerminated = 0x120015;
constexpr int kNtfList = 0x120017;
constexpr int kNtfInfo = 0x120019;
constexpr int kNtfAttendees = 0x12001B;

// ---- what XSCCmdCallBack and XSCNtfCallBack return ----
constexpr int kAccepted = 0;
constexpr int kFailed = -1;
constexpr int kNotImplemented = 0x40000002;
constexpr int kNotWemMessage = 0x40000004;
constexpr int kNullArgument = 0x40000006;

// Result codes of a refused host command.
constexpr int kErrNotIncludeId = 180000900;
constexpr int kErrConfNotExist = 180000901;
constexpr int kErrSipxFailed = 180000902;
constexpr int kErrNotIncludeChairman = 180000903;
constexpr int kErrNotIncludeAttendee = 180000904;
constexpr int kErrCreateAttendee = 180000905;
constexpr int kErrNotInMeeting = 180000906;
constexpr int kErrAttendeeNotInMeeting = 180000907;
constexpr int kErrAttendeeNotExist = 180000908;

// "result" values written by the service itself, beside the server's own "res".
constexpr int kResultAuthRes0 = -100;        // authentication refused with "res" 0, or without "res"
constexpr int kResultAuthRes1 = -101;
constexpr int kResultAuthRes2 = -102;
constexpr int kResultSendFailed = -103;
constexpr int kResultErrorStatus = -104;     // a final status 400 to 699
constexpr int kResultTimeout = -105;
constexpr int kResultTransportError = -106;  // the conference ends
constexpr int kResultBgFailedNoRes = -50;

// ---- server command numbers ("cmd") ----
constexpr int kCmdRandomStr = 1021;          // from the server: "rdes"
constexpr int kCmdAuthFailed = 1022;
constexpr int kCmdRandomStrReq = 1023;       // to the server
constexpr int kCmdCreate = 2001, kCmdCreateRsp = 2002;
constexpr int kCmdInvite = 2005, kCmdInviteRsp = 2006;
constexpr int kCmdKick = 2007, kCmdKickRsp = 2008;
constexpr int kCmdTerminate = 2009, kCmdTerminateRsp = 2010;
constexpr int kCmdPlay = 2011, kCmdPlayRsp = 2012;
constexpr int kCmdStop = 2013, kCmdStopRsp = 2014;
constexpr int kCmdModifyRight = 2019, kCmdModifyRightRsp = 2020;
constexpr int kCmdJoined = 2030, kCmdJoinedToo = 2031;
constexpr int kCmdBgOver = 2033;
constexpr int kCmdLeft = 2034;
constexpr int kCmdConfEnded = 2036;
constexpr int kCmdCondition4 = 2038;
constexpr int kCmdCondition3 = 2039;
constexpr int kCmdBgFailed = 2040;
constexpr int kCmdList = 2041, kCmdListRsp = 2042;
constexpr int kCmdQueryInfo = 2043, kCmdQueryInfoRsp = 2044;
constexpr int kCmdQueryAttendees = 2045, kCmdQueryAttendeesRsp = 2046;

// ---- states ----
// A conference's, as the details query reports them.
constexpr int kConfCreating = 1;
constexpr int kConfCreated = 2;
constexpr int kConfInMeeting = 3;
constexpr int kConfEnded = 4;
// An attendee's.
constexpr int kAttendeeAccepted = 2;
constexpr int kAttendeeInMeeting = 3;
constexpr int kAttendeeCondition4 = 4;
constexpr int kAttendeeReportedOnly = 5;

}  // namespace wire
