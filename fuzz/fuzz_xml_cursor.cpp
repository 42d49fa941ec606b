// XmlCursor over any bytes: a fixed walk through every kind of cursor operation, building on the
// parsed document with texts cut from the input, then the document must read back as written.
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/XmlCursor.h"

namespace {

// The element name starting after the n-th "<" of text that begins one; "" when none.
std::string TagName(const std::string& text, int n) {
  size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string::npos) {
    ++pos;
    if (pos < text.size() && (text[pos] == '/' || text[pos] == '!' || text[pos] == '?')) continue;
    const size_t end = text.find_first_of(" \t\r\n/>", pos);
    if (n-- == 0) return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  }
  return std::string();
}

// Reads whatever the child position offers, under every name of the walk.
void ReadChild(const XmlCursor& doc, const std::vector<std::string>& names) {
  doc.ChildText();
  doc.ChildAttr("num");
  for (const std::string& name : names) doc.ChildAttr(name.c_str());
}

void Seek(XmlCursor& doc, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    doc.Rewind();
    while (doc.SeekElem(name.c_str())) doc.ElemText();
  }
  doc.Rewind();
  for (const std::string& name : names) {
    doc.RewindChild();
    int descents = 0;
    while (doc.SeekChild(name.c_str())) {
      ReadChild(doc, names);
      if (descents++ >= 4 || !doc.Descend()) continue;
      for (const std::string& inner : names) {
        doc.RewindChild();
        if (doc.SeekChild(inner.c_str())) ReadChild(doc, names);
      }
      doc.ElemText();
      // Leaves the child position on the element just left, so the loop goes on after it.
      doc.Ascend();
    }
  }
  doc.Ascend();
  doc.Ascend();

  const std::string& a = names[0];
  const std::string& b = names[1];
  for (const std::string& path : {"/" + a, "/" + a + "/" + b, "/" + a + "/" + b + "/" + a,
                                  "/" + a + "/", "//" + a, std::string("/"), std::string()}) {
    if (doc.SeekPath(path.c_str())) {
      doc.ElemText();
      if (doc.SeekChild(b.c_str())) ReadChild(doc, names);
    }
  }
  doc.SeekElem(nullptr);
  doc.SeekChild(nullptr);
  doc.SeekPath(nullptr);
  doc.ChildAttr(nullptr);
}

void Build(XmlCursor& doc, const std::vector<std::string>& names, const std::string& text,
           const std::string& value) {
  doc.Rewind();
  if (doc.IsEmpty()) doc.AppendElem("wem", text.c_str());
  doc.SeekChild(names[1].c_str());
  doc.AppendChild("x", text);
  doc.SetChildAttr("v", value);
  doc.SetChildAttr("v", 7);
  doc.SetChildAttr("w", -7L);
  doc.SetChildAttr(nullptr, value);
  doc.SetChildAttr("", value);
  doc.AppendChild("n", 5);
  doc.AppendChild("m", -5L);
  doc.AppendChild("e");
  doc.AppendChild(nullptr, text);
  doc.AppendChild("", text);
  doc.SetChildText(value.c_str());
  doc.SetChildText(3);
  doc.AppendChild("c", value.c_str());
  if (doc.Descend()) {
    doc.AppendChild("deep", text);
    doc.AppendElem("sibling", value.c_str());
    doc.SetChildText(text.c_str());
    doc.Ascend();
  }
  // Into the input's own deepest named element, where that path exists.
  if (doc.SeekPath(("/" + names[0] + "/" + names[1]).c_str())) doc.AppendChild("y", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  XmlCursor doc(input);

  std::vector<std::string> names = {TagName(input, 0), TagName(input, 1), "wem", "inf",
                                    "id",              "attendee",         ""};
  Seek(doc, names);

  // Texts for the built part carry the input's own bytes: controls, quotes, CR, invalid UTF-8,
  // blanks alone beside the built children.
  const std::string text = input.substr(0, size / 2);
  const std::string value = input.substr(size / 2);
  Build(doc, names, text, value);
  Seek(doc, names);

  const std::string written = doc.DocText();
  XmlCursor reread(written);
  FUZZ_CHECK(written.empty() == reread.IsEmpty());
  FUZZ_CHECK_EQ(written, reread.DocText(), "the written document reads back differently");
  return 0;
}
