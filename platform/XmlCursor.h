// The host's XML document cursor: one document, a main position and a child position.
#pragma once
#include <memory>
#include <string>

#include "platform/HostApi.h"

class HOST_API XmlCursor {
 public:
  XmlCursor();                                   // empty document
  explicit XmlCursor(const std::string& text);   // parsed; a parse failure leaves an empty document
  ~XmlCursor();
  XmlCursor(const XmlCursor&) = delete;
  XmlCursor& operator=(const XmlCursor&) = delete;

  // Replaces the document by the parse of text; false (and an empty document) on a parse failure.
  bool Parse(const std::string& text);
  // Drops the document: empty, no positions.
  void Reset();
  // True when the document has no root element.
  bool IsEmpty() const;

  long Rewind();        // main position back to the start of the document
  long RewindChild();   // child position back before the first child
  // Next element called name at the main level after the main position; 0 when none.
  long SeekElem(const char* name);
  // Next child called name of the main element after the child position; 0 when none.
  // Without a main position (fresh document) the root becomes the main position first.
  long SeekChild(const char* name);
  long Descend();       // the child element becomes the main position; 0 without a child position
  long Ascend();        // the main position goes back to its parent; 0 at the top level
  // Absolute path ("/a/b/c") from the root, whatever the positions; the main position lands there.
  long SeekPath(const char* path, int reserved = 0);

  // Texts join every direct text and CDATA piece of the element.
  std::string ElemText() const;                    // text of the main element, "" without one
  std::string ChildText() const;                   // text of the child element, "" without one
  std::string ChildAttr(const char* name) const;   // attribute of the child element, "" when absent

  // New element at the main level (the root of an empty document); becomes the main position.
  long AppendElem(const char* name, const char* text = nullptr, int reserved = 0);
  // New child of the main element after the child position (last when rewound); becomes the
  // child position. Null text gives an empty element.
  long AppendChild(const char* name, const char* text = nullptr, int reserved = 0);
  long AppendChild(const char* name, const std::string& text, int reserved = 0);
  long AppendChild(const char* name, int value, int reserved = 0);
  long AppendChild(const char* name, long value, int reserved = 0);
  long SetChildAttr(const char* name, const char* value);
  long SetChildAttr(const char* name, const std::string& value);
  long SetChildAttr(const char* name, int value);
  long SetChildAttr(const char* name, long value);
  long SetChildText(int value);
  long SetChildText(const char* text);

  // The whole document without declaration or indentation, in a form that parses back to the
  // same document (blank texts beside elements as character references); "" when empty.
  std::string DocText() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};
