#include "platform/OsipAdapter.h"

#include <sys/time.h>

#include <cstdlib>
#include <ctime>

// After <sys/time.h> and <ctime>: osip's records embed struct timeval and time_t.
#include <osip2/osip.h>

namespace {

const osip_nict_t* NictOf(const osip_transaction_t* tr) { return tr ? tr->nict_context : nullptr; }

template <typename T>
void FreeAll(osip_list_t* list, void (*release)(T*)) {
  while (osip_list_size(list) > 0) {
    auto* pItem = static_cast<T*>(osip_list_get(list, 0));
    osip_list_remove(list, 0);
    release(pItem);
  }
}

// osip frees the strings it holds with osip_free: a replacement must come from osip_strdup.
int Replace(char** field, const char* value) {
  char* pCopy = osip_strdup(value ? value : "");
  if (!pCopy) return -1;
  osip_free(*field);
  *field = pCopy;
  return 0;
}

}  // namespace

osip_transaction_t* OsipNictOpen(osip_t* stack, osip_message_t* sip, const OsipNictTimers& timers, void* owner) {
  osip_transaction_t* pTr = nullptr;
  if (osip_transaction_init(&pTr, NICT, stack, sip) != 0) {
    osip_message_free(sip);
    return nullptr;
  }
  osip_nict_t* pNict = pTr->nict_context;
  pNict->timer_e_length = timers.nTimerEMs;
  pNict->timer_e_start.tv_sec = -1;   // osip's mark for a timer not running; the first send starts E
  pNict->timer_k_length = timers.nTimerKMs;
  pNict->timer_f_length = timers.nTimerFMs;
  osip_gettimeofday(&pNict->timer_f_start, nullptr);
  add_gettimeofday(&pNict->timer_f_start, pNict->timer_f_length);
  osip_transaction_set_reserved1(pTr, owner);
  osip_remove_transaction(stack, pTr);
  return pTr;
}

bool OsipNictWaiting(const osip_transaction_t* tr) {
  return tr && (tr->state == NICT_TRYING || tr->state == NICT_PROCEEDING);
}

bool OsipNictCompleted(const osip_transaction_t* tr) { return tr && tr->state == NICT_COMPLETED; }

long long OsipNictMicrosToTimer(const osip_transaction_t* tr) {
  const osip_nict_t* pNict = NictOf(tr);
  if (!pNict) return 0;
  timeval now{};
  osip_gettimeofday(&now, nullptr);
  timeval due = pNict->timer_f_start;
  if (pNict->timer_e_start.tv_sec != -1 && osip_timercmp(&pNict->timer_e_start, &due, <)) due = pNict->timer_e_start;
  const long long llLeftUs = (static_cast<long long>(due.tv_sec) - now.tv_sec) * 1000000LL +
                             (static_cast<long long>(due.tv_usec) - now.tv_usec);
  return llLeftUs > 0 ? llLeftUs : 0;
}

int OsipNictQueueDueTimer(osip_transaction_t* tr) {
  const osip_nict_t* pNict = NictOf(tr);
  if (!pNict || !OsipNictWaiting(tr)) return 0;
  timeval now{};
  osip_gettimeofday(&now, nullptr);
  int nType = -1;
  if (osip_timercmp(&now, &pNict->timer_f_start, >=))
    nType = TIMEOUT_F;
  else if (pNict->timer_e_start.tv_sec != -1 && osip_timercmp(&now, &pNict->timer_e_start, >=))
    nType = TIMEOUT_E;
  if (nType < 0) return 0;
  auto* pEvt = static_cast<osip_event_t*>(osip_malloc(sizeof(osip_event_t)));
  if (!pEvt) return -1;
  *pEvt = osip_event_t{static_cast<type_t>(nType), tr->transactionid, nullptr};
  osip_fifo_add(tr->transactionff, pEvt);
  return 1;
}

void OsipNictRetransmitNow(osip_transaction_t* tr) {
  if (!OsipNictWaiting(tr) || !tr->nict_context) return;
  osip_gettimeofday(&tr->nict_context->timer_e_start, nullptr);
}

void OsipTransactionRunQueued(osip_transaction_t* tr) {
  if (!tr) return;
  while (auto* pEvt = static_cast<osip_event_t*>(osip_fifo_tryget(tr->transactionff)))
    osip_transaction_execute(tr, pEvt);
}

const char* OsipTransactionMethod(const osip_transaction_t* tr) {
  return tr && tr->cseq && tr->cseq->method ? tr->cseq->method : "";
}

void OsipMessageClearVias(osip_message_t* sip) {
  if (sip) FreeAll<osip_via_t>(&sip->vias, &osip_via_free);
}

void OsipMessageClearContacts(osip_message_t* sip) {
  if (sip) FreeAll<osip_contact_t>(&sip->contacts, &osip_contact_free);
}

void OsipMessageClearBodies(osip_message_t* sip) {
  if (sip) FreeAll<osip_body_t>(&sip->bodies, &osip_body_free);
}

int OsipMessageAddVia(osip_message_t* sip, osip_via_t* via, int pos) {
  return sip && via && osip_list_add(&sip->vias, via, pos) >= 0 ? 0 : -1;
}

int OsipMessageAddContact(osip_message_t* sip, osip_contact_t* contact) {
  return sip && contact && osip_list_add(&sip->contacts, contact, -1) >= 0 ? 0 : -1;
}

int OsipMessageReplaceReason(osip_message_t* rsp, const char* reason) {
  return rsp ? Replace(&rsp->reason_phrase, reason) : -1;
}

int OsipParamReplaceValue(osip_generic_param_t* param, const char* value) {
  return param ? Replace(&param->gvalue, value) : -1;
}

int OsipHeaderRename(osip_header_t* header, const char* name) { return header ? Replace(&header->hname, name) : -1; }
