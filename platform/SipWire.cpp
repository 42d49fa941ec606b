#include "platform/SipWire.h"

const char* SipProtoName(SipProto proto) {
  switch (proto) {
    case SipProto::Udp:
      return "UDP";
  }
  return "UDP";
}
