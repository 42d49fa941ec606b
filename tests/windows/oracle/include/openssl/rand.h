// Random bytes from the system's generator; 1 on success.
#pragma once
int RAND_bytes(unsigned char* buf, int num);
