// Certificates made for one test run with the openssl tool, in a temporary folder removed at the
// end: nothing secret is ever committed.
#pragma once
#include <string>

struct TestCerts {
  std::string strDir;
  std::string strCa;          // the CA that signed the server certificates
  std::string strOtherCa;     // a CA that signed nothing here
  std::string strServer;      // for localhost and 127.0.0.1, signed by strCa
  std::string strServerKey;
  std::string strElsewhere;   // for elsewhere.invalid only, signed by strCa
  std::string strElsewhereKey;
};

// Makes them; false with *why when the openssl tool is missing or fails.
bool MakeTestCerts(TestCerts* certs, std::string* why);
// Removes the folder.
void RemoveTestCerts(const TestCerts& certs);
