// Hex text of byte strings.
#pragma once
#include <cstddef>
#include <string>

// Each byte of data as two hex digits, lowercase when lowercase is nonzero; "" for "".
std::string HexEncode(const std::string& data, unsigned char lowercase);
// The same for len bytes at data.
std::string HexEncode(const unsigned char* data, size_t len, unsigned char lowercase);
// The MD5 digest of data as 32 uppercase hex digits.
std::string Md5HexUpper(const std::string& data);
