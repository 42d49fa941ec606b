// Sentences for a person about what the service reports; the machine lines stay as they are.
#pragma once
#include <string>

namespace wemhost {

// A sentence about a notification and its document; "" for a code without one.
std::string DescribeEvent(int code, const std::string& xml);
// A short name for a host code (command or notification): "create", "joined"; "" when unknown.
std::string CodeName(int code);
// A sentence about a command's return value; "" when the command was simply accepted.
std::string DescribeReturn(int value);

}  // namespace wemhost
