// Nothing beyond evp.h is used from this header.
#pragma once
#include <openssl/evp.h>
