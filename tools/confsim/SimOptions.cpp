#include "tools/confsim/SimOptions.h"

#include <fstream>
#include <sstream>

#include "tools/confsim/SimXml.h"
#include "tools/toolkit/ToolKit.h"

namespace {

bool ParseNumber(const std::string& text, long low, long high, long* out) {
  long lValue = 0;
  if (!SimParseLong(text, &lValue) || lValue < low || lValue > high) return false;
  *out = lValue;
  return true;
}

// "NUMBER:PASSWORD"; the password may itself hold colons.
bool ParseUser(const std::string& text, std::map<std::string, std::string>* users) {
  const size_t nColon = text.find(':');
  if (nColon == std::string::npos || nColon == 0) return false;
  (*users)[text.substr(0, nColon)] = text.substr(nColon + 1);
  return true;
}

}  // namespace

bool ReadSimUserFile(const std::string& path, std::map<std::string, std::string>* users, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  std::string strLine;
  for (int nLine = 1; std::getline(file, strLine); ++nLine) {
    std::istringstream words(strLine);
    std::string strWord, strNumber, strPassword, strRest;
    if (!(words >> strWord) || strWord[0] == '#') continue;
    if (strWord != "user" || !(words >> strNumber >> strPassword) || (words >> strRest)) {
      *error = path + ":" + std::to_string(nLine) + ": expected \"user NUMBER PASSWORD\"";
      return false;
    }
    (*users)[strNumber] = strPassword;
  }
  return true;
}

bool ParseSimOptions(int argc, char** argv, SimOptions* options, std::string* error) {
  bool bPeerGiven = false;
  toolkit::OptionTable table;
  table.vecFlags = {"--stay"};
  table.vecValued = {"--listen",     "--user",      "--t1",       "--join-delay", "--music-ms",
                     "--config",     "--allow-peer", "--tls-cert", "--tls-key",    "--tls-port",
                     "--tls-ca"};
  table.onFlag = [options](const std::string&) { options->m_bStay = true; };
  table.onValue = [options, &bPeerGiven](const std::string& name, const std::string& value, std::string* why) {
    if (name == "--listen") return toolkit::ParseListen(value, &options->m_net, why);
    if (name == "--user") return ParseUser(value, &options->m_mapUser);
    if (name == "--t1") return ParseNumber(value, 1, 60000, &options->m_net.m_lT1Ms);
    if (name == "--join-delay") return ParseNumber(value, 0, 3600000, &options->m_lJoinDelayMs);
    if (name == "--music-ms") return ParseNumber(value, 0, 3600000, &options->m_lMusicMs);
    if (name == "--config") return ReadSimUserFile(value, &options->m_mapUser, why);
    if (name == "--tls-cert" || name == "--tls-key") {
      (name == "--tls-cert" ? options->m_net.m_strTlsCert : options->m_net.m_strTlsKey) = value;
      return true;
    }
    if (name == "--tls-port") return ParseNumber(value, 0, 65535, &options->m_lTlsPort);
    if (name == "--tls-ca") {
      options->m_net.m_strTlsCa = value;
      return true;
    }
    options->m_vecAllowedPeer.push_back(value);
    bPeerGiven = true;
    return true;
  };
  if (!toolkit::ParseOptions(argc, argv, table, &options->m_command, error)) return false;
  if (options->m_net.m_strTlsCert.empty() != options->m_net.m_strTlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  if (options->m_mapUser.empty()) options->m_mapUser["800"] = "secret";
  if (!bPeerGiven) {
    options->m_vecAllowedPeer.push_back("127.0.0.1");
    if (options->m_net.m_strListenIp != "127.0.0.1" && options->m_net.m_strListenIp != "0.0.0.0" &&
        options->m_net.m_strListenIp != "::")
      options->m_vecAllowedPeer.push_back(options->m_net.m_strListenIp);
  }
  return true;
}

const char* SimUsage() {
  return R"(usage: confsim [options]
A conference server on SIP over UDP and TCP (one port) and TLS for the service's end-to-end runs.

options:
  --listen HOST:PORT     address to bind, HOST an address or a name (default 127.0.0.1:5060;
                         port 0 picks a free one); a name binds its first address that can be
                         bound
  --user NUMBER:PASSWORD a user (repeatable; default 800:secret when no user is given)
  --config FILE          more users, one "user NUMBER PASSWORD" per line
  --t1 MS                SIP timer T1 (default 500)
  --join-delay MS        delay of the automatic joins after create and invite (default 300)
  --music-ms MS          how long background music plays before it ends (default 3000)
  --allow-peer IP        a client IP to serve (repeatable; default 127.0.0.1 and the listen IP)
  --tls-cert FILE        listen for TLS with this certificate chain (PEM); needs --tls-key
  --tls-key FILE         the certificate's private key (PEM)
  --tls-port PORT        the TLS port (default 0: a free one)
  --tls-ca FILE          the CA certificates (PEM) a peer we connect to over TLS must chain to,
                         such as a TLS proxy in front of the server; without it no TLS
                         connection is opened
  --stay                 keep serving after the end of the control input (stop with SIGTERM)
  --version              the version
  -h, --help             this text

Exit status: 0 at the end of the input, quit or SIGTERM; 1 when it cannot start; 2 on a bad
option; 130 on Ctrl-C.

Once bound, the first line on stdout is "sip-listen IP:PORT" (UDP and TCP), with TLS followed
by "tls-listen IP:PORT"; then one line per event.

control input (stdin, one command per line):
  join CONF NUM [RES]    NUM joins conference CONF (2030 for the chairman, else 2031; RES default 0)
  leave CONF NUM         NUM leaves (2034)
  hold CONF NUM          NUM goes to the second condition (2038)
  resume CONF NUM        NUM comes back (2039)
  music-over CONF        background music ended (2033)
  music-fail CONF [RES]  background music failed (2040; RES default -1)
  end CONF               the conference ends (2036)
  send CONF TEXT         sends TEXT as the body of an INFO to the client of CONF
  silent CMD             no answer at all to the next request with that cmd
  status CMD CODE        answers the next request with that cmd with SIP status CODE
  reply CMD TEXT         answers the next request with that cmd with 200 and body TEXT
  refuse-join NUM        the next join of NUM is refused (res 3)
  list-users             prints "user NUMBER" per user
  quit                   stops (so does the end of the input, unless --stay)
)";
}
