/* The conference-control service library as a host sees it: the five entry points, the host
 * message codes it takes and raises, and the values it returns. Plain C; usable from C++.
 *
 * A host either links the library or loads it by name (dlopen/LoadLibrary) and looks up the five
 * undecorated names with the function-pointer types below. The documents passed to
 * XSCCmdCallBack and XSCNtfCallBack are the host's C++ XmlCursor objects: a C program can load
 * the library and call XSCInformation, but only a C++ host built with the same compiler and C++
 * run-time as the library can hand it documents (see wemservice/WemHost.h). */
#ifndef WEMSERVICE_WEMSERVICE_H
#define WEMSERVICE_WEMSERVICE_H

#include <stdint.h>

#if defined(_WIN32)
/* WEM_SERVICE_STATIC: linked from the service's static library, as its own tests do. */
#if defined(WEM_SERVICE_STATIC)
#define WEM_SERVICE_API
#elif defined(WEM_SERVICE_EXPORTS)
#define WEM_SERVICE_API __declspec(dllexport)
#else
#define WEM_SERVICE_API __declspec(dllimport)
#endif
#else
#define WEM_SERVICE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
class XmlCursor;
extern "C" {
#else
/* Opaque to C: only a C++ host can build one. */
typedef struct XmlCursor XmlCursor;
#endif

/* The environment variable a host may set, before it loads the library, to the folder that
 * holds config.ini and the trace log's log/ folder. Unset or empty, that folder is the host
 * executable's. */
#define WEM_SERVICE_DIR_VARIABLE "WEM_SERVICE_DIR"

/* ---- Host message codes: module in bits 31..16, function in bits 15..0 ---- */

/* Unsigned arithmetic, so that a code with bit 31 set still splits into module 0xFFFF. */
#ifdef __cplusplus
#define WEM_CAST_(type, value) static_cast<type>(value)
#else
#define WEM_CAST_(type, value) ((type)(value))
#endif
#define WEM_MSG_CODE(module, function)                                     \
  WEM_CAST_(int, ((WEM_CAST_(unsigned int, module) & 0xFFFFu) << 16) |      \
                     (WEM_CAST_(unsigned int, function) & 0xFFFFu))
#define WEM_MSG_MODULE(code) WEM_CAST_(int, (WEM_CAST_(unsigned int, code) >> 16) & 0xFFFFu)
#define WEM_MSG_FUNCTION(code) WEM_CAST_(int, WEM_CAST_(unsigned int, code) & 0xFFFFu)

#define WEM_MODULE 18          /* the service's own module; what XSCInformation reports */
#define WEM_ACCOUNT_MODULE 6   /* the host's account module */

/* Requests of module 18, sent by the host through XSCCmdCallBack. */
#define WEM_MSG_CREATE_CONF 0x120001           /* request document and reply document */
#define WEM_MSG_INVITE_ATTENDEES 0x120003
#define WEM_MSG_KICK_ATTENDEE 0x120005
#define WEM_MSG_MODIFY_RIGHT 0x120007
#define WEM_MSG_PLAY_BG_SOUND 0x120009
#define WEM_MSG_STOP_BG_SOUND 0x12000B
#define WEM_MSG_TERMINATE_CONF 0x120014
#define WEM_MSG_QUERY_CONF_LIST 0x120016
#define WEM_MSG_QUERY_CONF_INFO 0x120018
#define WEM_MSG_QUERY_CONF_ATTENDEES 0x12001A

/* Account messages of module 6; XSCInitialize subscribes XSCNtfCallBack to them. */
#define WEM_MSG_SYSTEM_SETTING 0x60001
#define WEM_MSG_LOGOUT 0x60003
#define WEM_MSG_LOGIN_SUCCESS 0x60005

/* Notifications raised to the host (HostNotify). */
#define WEM_NTF_CODE(function) WEM_MSG_CODE(WEM_MODULE, function)
#define WEM_NTF_CREATE_CONF 0x120002
#define WEM_NTF_INVITE_ATTENDEES 0x120004
#define WEM_NTF_KICK_ATTENDEE 0x120006
#define WEM_NTF_MODIFY_RIGHT 0x120008
#define WEM_NTF_PLAY_BG_SOUND 0x12000A
#define WEM_NTF_STOP_BG_SOUND 0x12000C
#define WEM_NTF_BG_SOUND_FAILED 0x12000D        /* server: background sound failed */
#define WEM_NTF_BG_SOUND_FINISHED 0x12000E      /* server: background sound finished */
#define WEM_NTF_ATTENDEE_JOINED 0x12000F        /* server: an attendee joined */
#define WEM_NTF_ATTENDEE_SECOND_CONDITION 0x120010 /* server: attendee in its second condition */
#define WEM_NTF_ATTENDEE_IN_MEETING 0x120011    /* server: attendee back in the meeting */
#define WEM_NTF_ATTENDEE_LEFT 0x120012          /* server: an attendee left */
#define WEM_NTF_CONF_ENDED 0x120013             /* server ended it, or transport error */
#define WEM_NTF_TERMINATE_CONF 0x120015
#define WEM_NTF_QUERY_CONF_LIST 0x120017
#define WEM_NTF_QUERY_CONF_INFO 0x120019
#define WEM_NTF_QUERY_CONF_ATTENDEES 0x12001B

/* ---- Values returned by the entry points ---- */

#define WEM_RET_OK 0                          /* accepted; a module 18 outcome follows as a notification */
#define WEM_RET_FAILURE (-1)                  /* general failure of a handler */
#define WEM_RET_NOT_IMPLEMENTED 0x40000002    /* function number that module 18 or 6 does not have */
#define WEM_RET_NOT_WEM_MESSAGE 0x40000004    /* module other than 18 and 6 */
#define WEM_RET_NULL_ARGUMENT 0x40000006      /* XSCInitialize, XSCInformation */

/* Result codes of refused host commands. */
#define E_WEM_ERR_NOT_INCLUDE_ID 180000900
#define E_WEM_ERR_CONF_NOT_EXIST 180000901
#define E_WEM_ERR_SIPX_FAILED 180000902
#define E_WEM_ERR_NOT_INCLUDE_CHAIRMAN 180000903
#define E_WEM_ERR_NOT_INCLUDE_ATTENDEE 180000904
#define E_WEM_ERR_CREATE_ATTENDEE 180000905
#define E_WEM_ERR_NOT_IN_MEETING 180000906
#define E_WEM_ERR_ATTENDEE_NOT_IN_MEETING 180000907
#define E_WEM_ERR_ATTENDEE_NOT_NOT_EXIST 180000908

/* Values of "result" in notification documents, besides 0 and the server's own "res". */
#define WEM_RESULT_AUTH_OTHER (-1)            /* authentication refused, "res" not 0, 1 or 2 */
#define WEM_RESULT_AUTH_RES_0 (-100)          /* authentication refused with "res" 0, or no "res" */
#define WEM_RESULT_AUTH_RES_1 (-101)
#define WEM_RESULT_AUTH_RES_2 (-102)
#define WEM_RESULT_SEND_FAILED (-103)
#define WEM_RESULT_ERROR_STATUS (-104)        /* the server answered 400 to 699, but 408 */
#define WEM_RESULT_TIMEOUT (-105)             /* no answer in time, or a 408 answer */
#define WEM_RESULT_TRANSPORT_ERROR (-106)     /* the conference ends */
#define WEM_RESULT_ANSWER_UNREADABLE (-107)   /* the server's answer could not be read */
#define WEM_RESULT_CREATE_REFUSED (-108)      /* a create refused with "res" 0 */
#define WEM_RESULT_ENDED (-109)               /* the conference or the session ended first */

/* ---- Records ---- */

/* XSCInitialize copies exactly this many bytes from its argument; nothing reads them. */
#define WEM_START_RECORD_SIZE 32

/* XSCInformation writes only the second 32-bit field; a larger host record may start with this. */
typedef struct WemInformation {
  int32_t reserved;
  int32_t module;   /* set to WEM_MODULE */
} WemInformation;

/* ---- Entry points ---- */

/* Starts the service; 0, WEM_RET_NULL_ARGUMENT for a null record, -1 when already started or
 * out of memory. startRecord points to WEM_START_RECORD_SIZE readable bytes. */
WEM_SERVICE_API int XSCInitialize(void* startRecord);
/* Stops the service and releases every conference; 0. Must come before the library is unloaded. */
WEM_SERVICE_API int XSCUninitialize(void);
/* Fills info->module with WEM_MODULE; 0, or WEM_RET_NULL_ARGUMENT for a null record. */
WEM_SERVICE_API int XSCInformation(void* info);
/* A host command; a WEM_RET_ value, a result code, or 0 with the outcome raised later. */
WEM_SERVICE_API int XSCCmdCallBack(int code, XmlCursor* pReq, XmlCursor* pReply);
/* A host notification (the account messages); returns as XSCCmdCallBack. */
WEM_SERVICE_API int XSCNtfCallBack(int code, XmlCursor* pDoc, XmlCursor* pDoc2);

/* Types for loading the entry points by name. */
typedef int (*XSCInitializeFn)(void* startRecord);
typedef int (*XSCUninitializeFn)(void);
typedef int (*XSCInformationFn)(void* info);
typedef int (*XSCCmdCallBackFn)(int code, XmlCursor* pReq, XmlCursor* pReply);
typedef int (*XSCNtfCallBackFn)(int code, XmlCursor* pDoc, XmlCursor* pDoc2);

#ifdef __cplusplus
}
#endif

#endif /* WEMSERVICE_WEMSERVICE_H */
