// The one place that reaches inside osip's records: transaction contexts and their timer fields,
// the transaction's event fifo, osip's transaction lists, and the lists and strings of a parsed
// message where osip offers no setter. Everything else uses osip's documented functions and
// message accessors. Written against libosip2 5.x (checked on 5.3.0); each function names the
// behaviour it relies on, so an osip upgrade is checked here and nowhere else. Not thread-safe:
// a transaction's functions run on the thread that drives it, a message's on its owner's.
#pragma once
#include <osipparser2/osip_message.h>

struct osip;
struct osip_transaction;

// ---- non-INVITE client transactions, driven outside osip's lists

// Timer lengths in milliseconds (RFC 3261 17.1.2.2).
struct OsipNictTimers {
  int nTimerEMs;   // first retransmission interval; -1 for none (a stream)
  int nTimerFMs;   // the transaction's lifetime, from now
  int nTimerKMs;   // how long Completed absorbs retransmitted answers; 0 for none
};

// A NICT record on osip for sip (freed on failure; on success still the caller's, to queue as
// the record's first event) with timers in place of the compiled
// defaults, owner as its reserved1, and out of osip's lists; null on failure. osip has no timer
// setter: osip_transaction_init fills nict_context's timer_*_length/start from its defaults and
// already started Timer F, so both are overwritten here. osip_transaction_init also adds the
// record to osip's NICT list, which every osip turn walks; osip_remove_transaction takes it out,
// and the record then lives on its own (osip 5.x's execute never looks it up in the lists).
osip_transaction* OsipNictOpen(osip* stack, osip_message_t* sip, const OsipNictTimers& timers, void* owner);
// Whether tr waits for a final answer (Trying or Proceeding); false for null.
bool OsipNictWaiting(const osip_transaction* tr);
// Whether tr got its final answer and would now wait out Timer K; false for null.
bool OsipNictCompleted(const osip_transaction* tr);
// Microseconds on osip's clock until tr's next timer (E, or F when sooner or E is off); 0 when
// one is due already. Reads nict_context's timer_e_start (tv_sec -1 while off) and timer_f_start.
long long OsipNictMicrosToTimer(const osip_transaction* tr);
// Whether a timer of a waiting tr is due: queues TIMEOUT_F (before E when both are) or TIMEOUT_E
// on tr's fifo, built as osip_timers_nict_execute builds it (an osip_malloc'd osip_event_t that
// osip_transaction_execute frees with osip_free) and returns 1; 0 when none is due; -1 when the
// event cannot be allocated.
int OsipNictQueueDueTimer(osip_transaction* tr);
// Makes tr's next retransmission (Timer E) due now; nothing for null or a finished tr.
void OsipNictRetransmitNow(osip_transaction* tr);
// Runs every event queued on tr's fifo (osip_transaction_add_event puts them there), as
// osip_nict_execute does for the transactions in osip's lists.
void OsipTransactionRunQueued(osip_transaction* tr);
// The CSeq method of tr's request, or "" when it has none.
const char* OsipTransactionMethod(const osip_transaction* tr);

// ---- message lists and strings osip has no setter for (osip_list_* over the message's fields)

// Frees every Via, Contact or body of sip; nothing for null.
void OsipMessageClearVias(osip_message_t* sip);
void OsipMessageClearContacts(osip_message_t* sip);
void OsipMessageClearBodies(osip_message_t* sip);
// Puts via (taken on success) at pos of sip's Vias, -1 for the end; 0, or -1 with via still the caller's.
int OsipMessageAddVia(osip_message_t* sip, osip_via_t* via, int pos);
// Appends contact (taken on success) to sip's Contacts; 0, or -1 with contact still the caller's.
int OsipMessageAddContact(osip_message_t* sip, osip_contact_t* contact);
// Replaces rsp's reason phrase with a copy of reason; osip_message_set_reason_phrase only
// stores its argument and would leak the old one. 0, or -1 when out of memory.
int OsipMessageReplaceReason(osip_message_t* rsp, const char* reason);
// Replaces param's value (a Via parameter, a tag) with a copy of value; 0, or -1 when out of memory
// (the old value then stays).
int OsipParamReplaceValue(osip_generic_param_t* param, const char* value);
// Renames header to a copy of name, as written: osip lower-cases the names it parses. 0, or -1
// when out of memory (the old name then stays).
int OsipHeaderRename(osip_header_t* header, const char* name);
