/*
 * Builds a small set of certificates by running the openssl tool through the shell. The paths are
 * filled in first, then two CAs are made, and then two server certificates are signed by the first
 * CA. Each step needs the files of those before it, and a failed one removes the folder and
 * reports the command.
 */
#include "tests/sip_tcp/TestCerts.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

bool MakeTestCerts(TestCerts* certs, std::string* why) {
  if (!Run("command -v openssl")) {
    *why = "the openssl tool is not installed";
    return false;
  }
  const char* pTmp = std::getenv("TMPDIR");
  std::string strTemplate = std::string(pTmp && *pTmp ? pTmp : "/tmp") + "/wem-certs-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with a
  // terminator.
  std::vector<char> vecName(strTemplate.begin(), strTemplate.end());
  vecName.push_back('\0');
  if (!mkdtemp(vecName.data())) {
    *why = "cannot make a temporary folder";
    return false;
  }
  const std::string d = vecName.data();
  certs->strDir = d;
  certs->strCa = d + "/ca.pem";
  certs->strOtherCa = d + "/other-ca.pem";
  certs->strServer = d + "/server.pem";
  certs->strServerKey = d + "/server.key";
  certs->strElsewhere = d + "/elsewhere.pem";
  certs->strElsewhereKey = d + "/elsewhere.key";
  // These temporary streams close at the end of their statements, so the files are complete before
  // openssl reads them.
  std::ofstream(d + "/server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  std::ofstream(d + "/elsewhere.ext") << "subjectAltName=DNS:elsewhere.invalid\n";
  // The -nodes option leaves the keys unencrypted, so no command stops to ask for a passphrase.
  const std::string strKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto ca = [&](const std::string& name) {
    return "openssl req -x509" + strKey + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
           ".pem -days 2 -subj /CN=" + name;
  };
  auto leaf = [&](const std::string& name) {
    return "openssl req" + strKey + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj /CN=" +
           name + " && openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
           "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext";
  };
  // The order matters: leaf reads ca.pem and ca.key, which exist only after the first command has
  // run.
  for (const std::string& strCommand : {ca("ca"), ca("other-ca"), leaf("server"), leaf("elsewhere")}) {
    if (!Run(strCommand)) {
      *why = "openssl failed: " + strCommand;
      RemoveTestCerts(*certs);
      return false;
    }
  }
  return true;
}

void RemoveTestCerts(const TestCerts& certs) {
  // An empty strDir means no folder was made, so there is nothing to remove.
  if (!certs.strDir.empty()) Run("rm -rf '" + certs.strDir + "'");
}
