// The protocol's vocabulary, named once: host functions, server command numbers, conference and
// attendee states, result values. The numbers the host sees come from the public header; this
// one adds the service's own. A leaf: the roads that use the vocabulary are in WemCmdRoad.h.
#pragma once
#include "include/wemservice/WemService.h"

// ---- host functions: the low half of a host message code ----

// Requests of module 18.
enum : int {
  WEM_FN_CREATE_CONF = WEM_MSG_FUNCTION(WEM_MSG_CREATE_CONF),
  WEM_FN_INVITE_ATTENDEES = WEM_MSG_FUNCTION(WEM_MSG_INVITE_ATTENDEES),
  WEM_FN_KICK_ATTENDEE = WEM_MSG_FUNCTION(WEM_MSG_KICK_ATTENDEE),
  WEM_FN_MODIFY_RIGHT = WEM_MSG_FUNCTION(WEM_MSG_MODIFY_RIGHT),
  WEM_FN_PLAY_BG_SOUND = WEM_MSG_FUNCTION(WEM_MSG_PLAY_BG_SOUND),
  WEM_FN_STOP_BG_SOUND = WEM_MSG_FUNCTION(WEM_MSG_STOP_BG_SOUND),
  WEM_FN_TERMINATE_CONF = WEM_MSG_FUNCTION(WEM_MSG_TERMINATE_CONF),
  WEM_FN_QUERY_CONF_LIST = WEM_MSG_FUNCTION(WEM_MSG_QUERY_CONF_LIST),
  WEM_FN_QUERY_CONF_INFO = WEM_MSG_FUNCTION(WEM_MSG_QUERY_CONF_INFO),
  WEM_FN_QUERY_CONF_ATTENDEES = WEM_MSG_FUNCTION(WEM_MSG_QUERY_CONF_ATTENDEES),
};

// Messages of the account module.
enum : int {
  WEM_FN_SYSTEM_SETTING = WEM_MSG_FUNCTION(WEM_MSG_SYSTEM_SETTING),
  WEM_FN_LOGOUT = WEM_MSG_FUNCTION(WEM_MSG_LOGOUT),
  WEM_FN_LOGIN_SUCCESS = WEM_MSG_FUNCTION(WEM_MSG_LOGIN_SUCCESS),
};

// Notifications raised to the host: a command's result, or an event the server started.
enum : int {
  WEM_FN_NONE = 0,  // raise nothing
  WEM_FN_NTF_CREATE_CONF = WEM_MSG_FUNCTION(WEM_NTF_CREATE_CONF),
  WEM_FN_NTF_INVITE_ATTENDEES = WEM_MSG_FUNCTION(WEM_NTF_INVITE_ATTENDEES),
  WEM_FN_NTF_KICK_ATTENDEE = WEM_MSG_FUNCTION(WEM_NTF_KICK_ATTENDEE),
  WEM_FN_NTF_MODIFY_RIGHT = WEM_MSG_FUNCTION(WEM_NTF_MODIFY_RIGHT),
  WEM_FN_NTF_PLAY_BG_SOUND = WEM_MSG_FUNCTION(WEM_NTF_PLAY_BG_SOUND),
  WEM_FN_NTF_STOP_BG_SOUND = WEM_MSG_FUNCTION(WEM_NTF_STOP_BG_SOUND),
  WEM_FN_NTF_BG_SOUND_FAILED = WEM_MSG_FUNCTION(WEM_NTF_BG_SOUND_FAILED),
  WEM_FN_NTF_BG_SOUND_FINISHED = WEM_MSG_FUNCTION(WEM_NTF_BG_SOUND_FINISHED),
  WEM_FN_NTF_ATTENDEE_JOINED = WEM_MSG_FUNCTION(WEM_NTF_ATTENDEE_JOINED),
  WEM_FN_NTF_ATTENDEE_SECOND_CONDITION = WEM_MSG_FUNCTION(WEM_NTF_ATTENDEE_SECOND_CONDITION),
  WEM_FN_NTF_ATTENDEE_IN_MEETING = WEM_MSG_FUNCTION(WEM_NTF_ATTENDEE_IN_MEETING),
  WEM_FN_NTF_ATTENDEE_LEFT = WEM_MSG_FUNCTION(WEM_NTF_ATTENDEE_LEFT),
  WEM_FN_NTF_CONF_ENDED = WEM_MSG_FUNCTION(WEM_NTF_CONF_ENDED),
  WEM_FN_NTF_TERMINATE_CONF = WEM_MSG_FUNCTION(WEM_NTF_TERMINATE_CONF),
  WEM_FN_NTF_QUERY_CONF_LIST = WEM_MSG_FUNCTION(WEM_NTF_QUERY_CONF_LIST),
  WEM_FN_NTF_QUERY_CONF_INFO = WEM_MSG_FUNCTION(WEM_NTF_QUERY_CONF_INFO),
  WEM_FN_NTF_QUERY_CONF_ATTENDEES = WEM_MSG_FUNCTION(WEM_NTF_QUERY_CONF_ATTENDEES),
};

// Code of a host notification: module 18, function fn.
constexpr int WemNotifyCode(int fn) { return WEM_NTF_CODE(fn); }

// ---- server command numbers ("cmd" of an "inf" body) ----

enum : int {
  WEM_CMD_NONE = 0,  // a body without a readable "cmd"
  WEM_CMD_RAND_STR_REQ = 1023,
  WEM_CMD_RAND_STR_RSP = 1021,
  WEM_CMD_AUTH_FAILED_RSP = 1022,
  WEM_CMD_CREATE_CONF_REQ = 2001,
  WEM_CMD_CREATE_CONF_RSP = 2002,
  WEM_CMD_INVITE_ATTENDEES_REQ = 2005,
  WEM_CMD_INVITE_ATTENDEES_RSP = 2006,
  WEM_CMD_KICK_ATTENDEE_REQ = 2007,
  WEM_CMD_KICK_ATTENDEE_RSP = 2008,
  WEM_CMD_TERMINATE_CONF_REQ = 2009,
  WEM_CMD_TERMINATE_CONF_RSP = 2010,
  WEM_CMD_PLAY_BG_SOUND_REQ = 2011,
  WEM_CMD_PLAY_BG_SOUND_RSP = 2012,
  WEM_CMD_STOP_BG_SOUND_REQ = 2013,
  WEM_CMD_STOP_BG_SOUND_RSP = 2014,
  WEM_CMD_MODIFY_RIGHT_REQ = 2019,
  WEM_CMD_MODIFY_RIGHT_RSP = 2020,
  WEM_CMD_ATTENDEE_JOIN_NTF = 2030,
  WEM_CMD_ATTENDEE_JOIN_OTHER_NTF = 2031,
  WEM_CMD_BG_SOUND_OVER_NTF = 2033,
  WEM_CMD_ATTENDEE_LEFT_NTF = 2034,
  WEM_CMD_CONF_TERMINATED_NTF = 2036,
  WEM_CMD_ATTENDEE_SECOND_CONDITION_NTF = 2038,
  WEM_CMD_ATTENDEE_IN_MEETING_NTF = 2039,
  WEM_CMD_BG_SOUND_FAILED_NTF = 2040,
  WEM_CMD_QUERY_CONF_LIST_REQ = 2041,
  WEM_CMD_QUERY_CONF_LIST_RSP = 2042,
  WEM_CMD_QUERY_CONF_INFO_REQ = 2043,
  WEM_CMD_QUERY_CONF_INFO_RSP = 2044,
  WEM_CMD_QUERY_CONF_ATTENDEES_REQ = 2045,
  WEM_CMD_QUERY_CONF_ATTENDEES_RSP = 2046,  // the list, in a request of the server's own
};

// ---- states ----

// CWemConference::State(); reported to the host as "state" by the details query.
enum : long {
  E_CONF_STATE_NEW = 0,
  E_CONF_STATE_CREATING = 1,
  E_CONF_STATE_CREATED = 2,  // the chairman is not in yet
  E_CONF_STATE_IN_MEETING = 3,
  E_CONF_STATE_ENDED = 4,    // the manager releases the conference
};

// Attendee::m_lState; reported to the host as "state" by the attendee query.
enum : long {
  E_ATTENDEE_STATE_NONE = 0,
  E_ATTENDEE_STATE_NAMED = 1,  // named by the host, not yet accepted
  E_ATTENDEE_STATE_ACCEPTED = 2,
  E_ATTENDEE_STATE_IN_MEETING = 3,
  E_ATTENDEE_STATE_SECOND_CONDITION = 4,
  E_ATTENDEE_STATE_REPORTED_ONLY = 5,  // listed by the server, never stored
};

// Server conference states ("conf-state") 0 to 3 are ours 1 to 4; anything else leaves ours.
constexpr long ConfStateFromServer(long serverState, long current) {
  return serverState >= 0 && serverState <= 3 ? serverState + E_CONF_STATE_CREATING : current;
}

// Server attendee states of an attendee list entry, as the host sees them.
constexpr long AttendeeStateFromServer(long serverState) {
  switch (serverState) {
    case 0: return E_ATTENDEE_STATE_ACCEPTED;
    case 1: return E_ATTENDEE_STATE_IN_MEETING;
    case 2: return E_ATTENDEE_STATE_REPORTED_ONLY;
    case 3: return E_ATTENDEE_STATE_SECOND_CONDITION;
    default: return E_ATTENDEE_STATE_NONE;
  }
}

// Login status of the manager.
enum : long {
  E_STATUS_LOGOUT = 0,
  E_STATUS_LOGIN_SUCCESS = 2,
};

// ---- results ----

// The server's "res" values that mean more than "passed on".
enum : long {
  WEM_RES_OK = 0,
  WEM_RES_CREATE_OK = 1,            // the create answer alone signals success with 1
  WEM_RES_JOINED_WITH_REMARK = -60,  // a join that counts as joined
  WEM_RES_KICK_NOT_THERE = -3,       // a kick answer that removes the attendee like a success
  WEM_RES_KICK_ALREADY_GONE = -32,   // likewise
  WEM_RES_NOTHING_PLAYING = -34,     // a stop answer that leaves the music cleared
};

// Values of "result" made by the service, besides those of the public header.
enum : long {
  WEM_RESULT_OK = 0,
  WEM_RESULT_NO_RES = -1,                 // the server's answer had no "res"
  WEM_RESULT_BG_FAILED_NO_RES = -50,      // a background-sound failure without a reason
};
