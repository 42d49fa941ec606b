// The simulator's command line and its small user file.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "tools/toolkit/ToolKit.h"

struct SimOptions {
  toolkit::NetArgs m_net{5060};                   // --listen, --t1, --tls-ca, --tls-cert, --tls-key
  long m_lJoinDelayMs = 300;
  long m_lMusicMs = 3000;
  std::map<std::string, std::string> m_mapUser;   // number -> password
  std::vector<std::string> m_vecAllowedPeer;      // IPs whose requests are served
  long m_lTlsPort = 0;                            // with a certificate: the TLS port, 0 picks one
  bool m_bStay = false;                           // keep serving after the end of the control input
  toolkit::CommandLine m_command;                 // --help or --version instead of a run
};

// Fills options from argv (and the --config file it names); false with *error set on a bad
// argument, an unreadable file or a bad line in it. Without any user, 800 with "secret" is added.
bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error);

// Reads "user NUMBER PASSWORD" lines ('#' comments and blank lines allowed) into users; false
// with *error naming the line on a line of any other form.
bool ReadSimUserFile(const std::string& path, std::map<std::string, std::string>* users, std::string* error);

// The usage text: options and the control commands.
const char* SimUsage();
