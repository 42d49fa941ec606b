#include "tools/confsim/SimXml.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

bool SimParseLong(const std::string& text, long* out) {
  if (text.empty()) return false;
  char* pEnd = nullptr;
  errno = 0;
  const long lValue = std::strtol(text.c_str(), &pEnd, 10);
  if (errno != 0 || *pEnd != '\0') return false;
  *out = lValue;
  return true;
}

long SimToNumber(const std::string& text) {
  long lValue = 0;
  return SimParseLong(text, &lValue) ? lValue : 0;
}

CSimInfReader::CSimInfReader(const std::string& body) {
  if (m_doc.load_buffer(body.data(), body.size())) m_root = m_doc.child("inf");
}

std::string CSimInfReader::Text(const char* name) const { return m_root.child(name).text().get(); }

std::string CSimInfReader::Attr(const char* name, const char* attr) const {
  return m_root.child(name).attribute(attr).value();
}

long CSimInfReader::Number(const char* name) const { return SimToNumber(Text(name)); }

CSimInfBuilder::CSimInfBuilder(long cmd) : m_lCmd(cmd), m_root(m_doc.append_child("inf")) { Add("cmd", cmd); }

CSimInfBuilder::CSimInfBuilder(long cmd, long confId) : CSimInfBuilder(cmd) { Add("id", confId); }

pugi::xml_node CSimInfBuilder::Add(const char* name, const std::string& text) {
  pugi::xml_node node = m_root.append_child(name);
  node.text().set(text.c_str());
  return node;
}

pugi::xml_node CSimInfBuilder::Add(const char* name, long value) { return Add(name, std::to_string(value)); }

pugi::xml_node CSimInfBuilder::AddEmpty(const char* name) { return m_root.append_child(name); }

std::string CSimInfBuilder::Text() const {
  std::ostringstream out;
  m_doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}
