// What a conference reports to: the index of its transactions and of its server id. The
// manager implements it; a test can stand in for it.
#pragma once

class CWemConference;

class CWemConfRegistry {
 public:
  // Enters lTransId -> pWem, replacing any conference entered under it.
  virtual void AddTrans(long lTransId, CWemConference* pWem) = 0;
  // Brings the server-id index in step after pWem's server id changed from lOldConfId; nothing
  // when it did not change.
  virtual void ReindexConfId(CWemConference* pWem, long lOldConfId) = 0;

 protected:
  ~CWemConfRegistry() = default;
};
