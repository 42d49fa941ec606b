// Reading a client's "inf" body and writing the server's, over pugixml.
#pragma once
#include <string>

#include <pugixml.hpp>

// A received body. Every accessor is safe on a body that did not parse or lacks the element:
// it gives "" (or 0).
class CSimInfReader {
 public:
  explicit CSimInfReader(const std::string& body);

  // True when the body parsed and its root is "inf".
  bool Ok() const { return static_cast<bool>(m_root); }
  bool Has(const char* name) const { return static_cast<bool>(m_root.child(name)); }
  // Text of the root's child name, "" when absent.
  std::string Text(const char* name) const;
  // Attribute attr of the root's child name, "" when absent.
  std::string Attr(const char* name, const char* attr) const;
  // Text of the root's child name as a decimal number; 0 when absent or not a number.
  long Number(const char* name) const;

 private:
  pugi::xml_document m_doc;
  pugi::xml_node m_root;
};

// A body to send: root "inf" starting with "cmd".
class CSimInfBuilder {
 public:
  explicit CSimInfBuilder(long cmd);
  // A server event: "cmd" then the conference "id" by which the client finds its conference.
  CSimInfBuilder(long cmd, long confId);

  // Appends a child with text and returns it, so that attributes can follow.
  pugi::xml_node Add(const char* name, const std::string& text);
  pugi::xml_node Add(const char* name, long value);
  // Appends an empty child.
  pugi::xml_node AddEmpty(const char* name);
  // The document on one line, without declaration.
  std::string Text() const;
  long Cmd() const { return m_lCmd; }

 private:
  long m_lCmd;
  pugi::xml_document m_doc;
  pugi::xml_node m_root;
};

// Whole text as a decimal number (a leading sign allowed); false for anything else.
bool SimParseLong(const std::string& text, long* out);
// Decimal text to number, 0 for anything else (as the client reads numbers).
long SimToNumber(const std::string& text);
