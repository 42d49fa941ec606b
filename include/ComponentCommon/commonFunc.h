// Small text and number conversions shared by the components.
#pragma once
#include <cstddef>
#include <string>

// Decimal text to integer as strtol in base 10 does; 0 when the text has no leading number.
long StrToLong(const std::string& text);
// UTF-8 (up to its first zero byte) to the local (ANSI) code page, its default character for
// what it lacks; an empty input or a failed allocation leaves out unchanged.
void Utf8ToAcp(const std::string& in, std::string& out);
// UTF-8 to the local code page through the host's conversion; out is "" on failure.
void Utf8ToLocalText(const std::string& in, std::string& out);
// The local (ANSI) code page to UTF-8; an empty input or a failed allocation leaves out unchanged.
void AcpToUtf8(const std::string& in, std::string& out);
// The local code page to UTF-8 through the host's conversion; out is "" on failure.
void LocalToUtf8Text(const std::string& in, std::string& out);
// value as "%d" decimal text.
std::string IntToText(long value);
// out = the host's current time in seconds as decimal text.
void NowSecondsText(std::string& out);
// 1 when text starts with exactly "sip:", else 0.
int HasSipPrefix(const std::string& text);
// Copies in to out without any leading "sip:" prefixes; 0 when out is then empty, else 1.
int StripSipPrefix(const std::string& in, std::string& out);
// In place: the part after the first "<" up to the first ";" or ">" after it.
void ExtractAngleUri(std::string& text);
// out = the part between the first and second double quote of in ("" when there are not two).
void ExtractQuoted(const std::string& in, std::string& out);
// RFC 4648 encoding and a terminator into out (4 * ((len + 2) / 3) + 1 bytes); the character count.
size_t Base64EncodeBuffer(const unsigned char* in, size_t len, char* out);
// Decodes the standard alphabet, skipping other characters, up to the end or a due "=";
// out holds 3/4 of strlen(in) bytes; no terminator; the byte count.
size_t Base64DecodeLenient(const char* in, unsigned char* out);
