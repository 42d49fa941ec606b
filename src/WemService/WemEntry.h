// The five exported entry points of the service library, declared once, with their export
// macro, in the public header.
#pragma once
#include "include/wemservice/WemService.h"
