/* The C header on its own; every function-like macro is expanded, since a broken one only shows
 * where it is used. Built as C99 and as C++17. */
#include <wemservice/WemService.h>

#define CHECK(name, cond) typedef char name[(cond) ? 1 : -1]

/* A code with bit 31 set splits into module 0xFFFF, not a negative module. */
CHECK(module_of_high_code, WEM_MSG_MODULE(WEM_MSG_CODE(0xFFFF, 1)) == 0xFFFF);
CHECK(function_of_code, WEM_MSG_FUNCTION(WEM_MSG_CREATE_CONF) == 1);
CHECK(module_of_code, WEM_MSG_MODULE(WEM_MSG_SYSTEM_SETTING) == WEM_ACCOUNT_MODULE);
CHECK(notification_code, WEM_NTF_CODE(19) == WEM_NTF_CONF_ENDED);
CHECK(information_field, sizeof(WemInformation) == 2 * sizeof(int32_t));

int UseEntryPoints(void);
int UseEntryPoints(void) {
  XSCInitializeFn initialize = XSCInitialize;
  XSCUninitializeFn uninitialize = XSCUninitialize;
  XSCInformationFn information = XSCInformation;
  XSCCmdCallBackFn command = XSCCmdCallBack;
  XSCNtfCallBackFn notification = XSCNtfCallBack;
  return initialize != 0 && uninitialize != 0 && information != 0 && command != 0 && notification != 0;
}
