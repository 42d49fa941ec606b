// Sentences for a person about what the service reports; the machine lines stay as they are.
#pragma once
#include <string>

namespace wemhost {

// A sentence about a notification and its document; "" for a code without one. serverConf is
// the server's id of a conference just created, named in the sentence that it was (confsim's
// control lines take it); "" leaves it out.
std::string DescribeEvent(int code, const std::string& xml, const std::string& serverConf = "");
// A short name for a host code (command or notification): "create", "joined"; "" when unknown.
std::string CodeName(int code);
// A sentence about a command's return value; "" when the command was simply accepted.
std::string DescribeReturn(int value);

}  // namespace wemhost
