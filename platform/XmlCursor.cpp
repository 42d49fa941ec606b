// The host's XML cursor over a pugixml DOM.
//
// Choices the interface leaves open:
// - ElemText / ChildText concatenate every direct text and CDATA child, so text split around a
//   nested element or a dropped comment still reads whole.
// - AppendChild inserts after the child position, or as the last child when it is rewound, so
//   successive calls always give children in call order.
// - DocText is raw (no declaration, no indentation); texts and attributes are escaped so that
//   they parse back byte for byte, a text of blanks beside other content included.
// - The main position is null only at the top level (after Rewind, Reset or Parse).
#include "platform/XmlCursor.h"

#include <cstring>

#include <pugixml.hpp>

namespace {

// Host texts are in the local code page, never re-encoded: parse the bytes as they stand,
// whatever a declaration claims. A text of blanks alone is kept, so a host text of spaces
// reads back as it was written.
constexpr unsigned int kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;
constexpr pugi::xml_encoding kEncoding = pugi::encoding_utf8;
constexpr unsigned int kFormat = pugi::format_raw | pugi::format_no_declaration;

// pugixml would write a nameless element as a placeholder that no parser reads back.
bool IsName(const char* name) { return name != nullptr && *name != '\0'; }

bool IsText(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The first element called name from node on (node included); null when none.
pugi::xml_node FindElement(pugi::xml_node node, const char* name) {
  for (; node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0) return node;
  }
  return pugi::xml_node();
}

std::string TextOf(const pugi::xml_node& element) {
  std::string text;
  for (pugi::xml_node node = element.first_child(); node; node = node.next_sibling()) {
    if (IsText(node)) text += node.value();
  }
  return text;
}

void ReplaceText(pugi::xml_node element, const char* text) {
  for (pugi::xml_node node = element.first_child(); node;) {
    pugi::xml_node next = node.next_sibling();
    if (IsText(node)) element.remove_child(node);
    node = next;
  }
  if (text != nullptr && *text != '\0') element.append_child(pugi::node_pcdata).set_value(text);
}

// The parser's blanks: a text of these alone between two tags is formatting, unless it is an
// element's whole content.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void AppendCharRef(std::string& out, unsigned char c) {
  const char ref[] = {'&', '#', static_cast<char>('0' + c / 10), static_cast<char>('0' + c % 10),
                      ';'};
  out.append(ref, sizeof ref);
}

// What pugixml escapes, so that bodies stay byte for byte what pugixml would write, with one
// addition: a carriage return in text is written as a reference too, since the next parse
// would fold a raw one into a line feed.
constexpr unsigned char kEscapeText = 1;
constexpr unsigned char kEscapeAttr = 2;

struct EscapeTable {
  unsigned char flags[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 32; ++c) {
      flags[c] = kEscapeAttr;
      if (c != '\t' && c != '\n') flags[c] |= kEscapeText;
    }
    flags[int{'&'}] = flags[int{'<'}] = kEscapeText | kEscapeAttr;
    flags[int{'>'}] = kEscapeText;
    flags[int{'"'}] = kEscapeAttr;
  }
};
// Looked up per byte: bodies are escaped on every send and notification.
constexpr EscapeTable kEscapes;

void AppendEscaped(std::string& out, const char* text, bool attribute) {
  const unsigned char mode = attribute ? kEscapeAttr : kEscapeText;
  const char* run = text;
  const char* p = text;
  for (; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((kEscapes.flags[c] & mode) == 0) continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: AppendCharRef(out, c);
    }
  }
  out.append(run, static_cast<size_t>(p - run));
}

void AppendCdata(std::string& out, const char* text) {
  // "]]>" cannot stand inside a section: it is split across two.
  const char* p = text;
  do {
    out += "<![CDATA[";
    const char* start = p;
    while (*p != '\0' && !(p[0] == ']' && p[1] == ']' && p[2] == '>')) ++p;
    if (*p != '\0') p += 2;
    out.append(start, static_cast<size_t>(p - start));
    out += "]]>";
  } while (*p != '\0');
}

// A text of "&#0;" parses to an empty value, which writes nothing; an element holding only such
// texts must be written as empty, as it will read back.
bool HasContent(const pugi::xml_node& element) {
  for (pugi::xml_node node = element.first_child(); node; node = node.next_sibling()) {
    if (node.type() != pugi::node_pcdata || *node.value() != '\0') return true;
  }
  return false;
}

// Returns whether the element's children follow.
bool AppendStartTag(std::string& out, const pugi::xml_node& element) {
  out += '<';
  out += element.name();
  for (const pugi::xml_attribute& attr : element.attributes()) {
    out += ' ';
    out += attr.name();
    out += "=\"";
    AppendEscaped(out, attr.value(), true);
    out += '"';
  }
  const bool bContent = HasContent(element);
  out += bContent ? ">" : "/>";
  return bContent;
}

void AppendEndTag(std::string& out, const pugi::xml_node& element) {
  out += "</";
  out += element.name();
  out += '>';
}

// Writes the run of adjacent texts starting at first, which the next parse reads as one text;
// returns its last node. A run of blanks beside other content would be dropped as formatting,
// so it goes out as references, which the parser keeps.
pugi::xml_node AppendTextRun(std::string& out, pugi::xml_node first) {
  pugi::xml_node last = first;
  bool bBlank = true;
  for (pugi::xml_node node = first; node && node.type() == pugi::node_pcdata;
       node = node.next_sibling()) {
    last = node;
    for (const char* p = node.value(); *p != '\0' && bBlank; ++p) bBlank = IsBlank(*p);
  }
  const bool bAlone = !first.previous_sibling() && !last.next_sibling();
  for (pugi::xml_node node = first;; node = node.next_sibling()) {
    if (bBlank && !bAlone) {
      for (const char* p = node.value(); *p != '\0'; ++p)
        AppendCharRef(out, static_cast<unsigned char>(*p));
    } else {
      AppendEscaped(out, node.value(), false);
    }
    if (node == last) break;
  }
  return last;
}

// pugixml writes a carriage return in text as it stands, and the next parse would fold it into
// a line feed. Raw output can hold that byte only in text (attributes escape it, and parsed
// CDATA has none), so escaping it here keeps host texts intact.
struct StringWriter : pugi::xml_writer {
  std::string strText;
  void write(const void* data, size_t size) override {
    const char* bytes = static_cast<const char*>(data);
    const char* end = bytes + size;
    while (bytes < end) {
      const void* cr = std::memchr(bytes, '\r', static_cast<size_t>(end - bytes));
      const char* stop = cr != nullptr ? static_cast<const char*>(cr) : end;
      strText.append(bytes, static_cast<size_t>(stop - bytes));
      if (stop == end) break;
      strText += "&#13;";
      bytes = stop + 1;
    }
  }
};

// Whether pugixml's raw output might parse back to another document: blanks between two tags
// other than an element's whole content (dropped as formatting), an element opened and closed
// with nothing between (its only text emptied by a nul reference; it reads back as having no
// child), or a CDATA section, whose content this scan cannot tell from markup. In raw output a
// '<' stands only at a tag, since texts and attributes escape it.
bool MayNotReadBack(const std::string& text) {
  if (text.find("<![CDATA[") != std::string::npos) return true;
  for (size_t gt = text.find('>'); gt != std::string::npos; gt = text.find('>', gt + 1)) {
    const size_t lt = text.find_first_not_of(" \t\n", gt + 1);
    if (lt == std::string::npos || text[lt] != '<') continue;
    const size_t open = text.rfind('<', gt);
    const bool bAfterStartTag = text[gt - 1] != '/' && open != std::string::npos &&
                                text[open + 1] != '/';
    const bool bWholeContent = bAfterStartTag && lt + 1 < text.size() && text[lt + 1] == '/';
    if (bWholeContent == (lt == gt + 1)) return true;
  }
  return false;
}

// Depth first without recursion: a parsed document may nest as deep as its text is long.
// The parse options and the builders make only elements, texts and CDATA sections.
std::string WriteDocument(const pugi::xml_document& doc) {
  std::string out;
  out.reserve(256);
  pugi::xml_node node = doc.first_child();
  while (node) {
    switch (node.type()) {
      case pugi::node_element:
        if (AppendStartTag(out, node)) {
          node = node.first_child();
          continue;
        }
        break;
      case pugi::node_pcdata:
        node = AppendTextRun(out, node);
        break;
      case pugi::node_cdata:
        AppendCdata(out, node.value());
        break;
      default:
        break;
    }
    while (!node.next_sibling() && node.parent() != doc) {
      node = node.parent();
      AppendEndTag(out, node);
    }
    node = node.next_sibling();
  }
  return out;
}

}  // namespace

struct XmlCursor::Impl {
  pugi::xml_document doc;
  pugi::xml_node main;    // null: before the first element of the top level
  pugi::xml_node child;   // null: before the first child of main

  // SeekChild and AppendChild on a fresh document work on the root.
  bool EnsureMain() {
    if (!main) main = doc.document_element();
    return static_cast<bool>(main);
  }

  long AppendChild(const char* name, const char* text) {
    if (!IsName(name) || !EnsureMain()) return 0;
    pugi::xml_node node = child ? main.insert_child_after(pugi::node_element, child)
                                : main.append_child(pugi::node_element);
    if (!node) return 0;
    node.set_name(name);
    ReplaceText(node, text);
    child = node;
    return 1;
  }

  long SetChildAttr(const char* name, const char* value) {
    if (!IsName(name) || !child) return 0;
    pugi::xml_attribute attr = child.attribute(name);
    if (!attr) attr = child.append_attribute(name);
    return attr.set_value(value != nullptr ? value : "") ? 1 : 0;
  }
};

XmlCursor::XmlCursor() : m_pImpl(new Impl) {}

XmlCursor::XmlCursor(const std::string& text) : m_pImpl(new Impl) { Parse(text); }

XmlCursor::~XmlCursor() = default;

bool XmlCursor::Parse(const std::string& text) {
  Reset();
  pugi::xml_parse_result result =
      m_pImpl->doc.load_buffer(text.data(), text.size(), kParseOptions, kEncoding);
  // A document without a root element is as useless to the callers as a broken one.
  if (!result || !m_pImpl->doc.document_element()) {
    m_pImpl->doc.reset();
    return false;
  }
  return true;
}

void XmlCursor::Reset() {
  m_pImpl->doc.reset();
  m_pImpl->main = pugi::xml_node();
  m_pImpl->child = pugi::xml_node();
}

bool XmlCursor::IsEmpty() const { return !m_pImpl->doc.document_element(); }

long XmlCursor::Rewind() {
  m_pImpl->main = pugi::xml_node();
  m_pImpl->child = pugi::xml_node();
  return 1;
}

long XmlCursor::RewindChild() {
  m_pImpl->child = pugi::xml_node();
  return 1;
}

long XmlCursor::SeekElem(const char* name) {
  if (name == nullptr) return 0;
  Impl& impl = *m_pImpl;
  pugi::xml_node start = impl.main ? impl.main.next_sibling() : impl.doc.first_child();
  pugi::xml_node found = FindElement(start, name);
  if (!found) return 0;
  impl.main = found;
  impl.child = pugi::xml_node();
  return 1;
}

long XmlCursor::SeekChild(const char* name) {
  Impl& impl = *m_pImpl;
  if (name == nullptr || !impl.EnsureMain()) return 0;
  pugi::xml_node start = impl.child ? impl.child.next_sibling() : impl.main.first_child();
  pugi::xml_node found = FindElement(start, name);
  if (!found) return 0;
  impl.child = found;
  return 1;
}

long XmlCursor::Descend() {
  Impl& impl = *m_pImpl;
  if (!impl.child) return 0;
  impl.main = impl.child;
  impl.child = pugi::xml_node();
  return 1;
}

long XmlCursor::Ascend() {
  Impl& impl = *m_pImpl;
  if (!impl.main) return 0;
  pugi::xml_node parent = impl.main.parent();
  if (parent.type() != pugi::node_element) return 0;
  // Leaving the child on the element we came from lets a SeekChild loop go on after it.
  impl.child = impl.main;
  impl.main = parent;
  return 1;
}

long XmlCursor::SeekPath(const char* path, int /*reserved*/) {
  if (path == nullptr) return 0;
  pugi::xml_node node = m_pImpl->doc;
  std::string segment;
  for (const char* p = path;; ++p) {
    if (*p != '/' && *p != '\0') {
      segment += *p;
      continue;
    }
    if (!segment.empty()) {
      node = FindElement(node.first_child(), segment.c_str());
      if (!node) return 0;
      segment.clear();
    }
    if (*p == '\0') break;
  }
  if (node.type() != pugi::node_element) return 0;
  m_pImpl->main = node;
  m_pImpl->child = pugi::xml_node();
  return 1;
}

std::string XmlCursor::ElemText() const { return TextOf(m_pImpl->main); }

std::string XmlCursor::ChildText() const { return TextOf(m_pImpl->child); }

std::string XmlCursor::ChildAttr(const char* name) const {
  if (name == nullptr) return std::string();
  return m_pImpl->child.attribute(name).value();
}

long XmlCursor::AppendElem(const char* name, const char* text, int /*reserved*/) {
  if (!IsName(name)) return 0;
  Impl& impl = *m_pImpl;
  pugi::xml_node node;
  if (impl.main) {
    node = impl.main.parent().insert_child_after(pugi::node_element, impl.main);
  } else {
    node = impl.doc.append_child(pugi::node_element);
  }
  if (!node) return 0;
  node.set_name(name);
  ReplaceText(node, text);
  impl.main = node;
  impl.child = pugi::xml_node();
  return 1;
}

long XmlCursor::AppendChild(const char* name, const char* text, int /*reserved*/) {
  return m_pImpl->AppendChild(name, text);
}

long XmlCursor::AppendChild(const char* name, const std::string& text, int /*reserved*/) {
  return m_pImpl->AppendChild(name, text.c_str());
}

long XmlCursor::AppendChild(const char* name, int value, int /*reserved*/) {
  return m_pImpl->AppendChild(name, std::to_string(value).c_str());
}

long XmlCursor::AppendChild(const char* name, long value, int /*reserved*/) {
  return m_pImpl->AppendChild(name, std::to_string(value).c_str());
}

long XmlCursor::SetChildAttr(const char* name, const char* value) {
  return m_pImpl->SetChildAttr(name, value);
}

long XmlCursor::SetChildAttr(const char* name, const std::string& value) {
  return m_pImpl->SetChildAttr(name, value.c_str());
}

long XmlCursor::SetChildAttr(const char* name, int value) {
  return m_pImpl->SetChildAttr(name, std::to_string(value).c_str());
}

long XmlCursor::SetChildAttr(const char* name, long value) {
  return m_pImpl->SetChildAttr(name, std::to_string(value).c_str());
}

long XmlCursor::SetChildText(int value) { return SetChildText(std::to_string(value).c_str()); }

long XmlCursor::SetChildText(const char* text) {
  if (!m_pImpl->child) return 0;
  ReplaceText(m_pImpl->child, text);
  return 1;
}

std::string XmlCursor::DocText() const {
  if (IsEmpty()) return std::string();
  // pugixml's writer is about four times faster than the walk below, which is kept for the
  // documents whose raw form would not read back.
  StringWriter writer;
  m_pImpl->doc.save(writer, "", kFormat, kEncoding);
  if (!MayNotReadBack(writer.strText)) return std::move(writer.strText);
  return WriteDocument(m_pImpl->doc);
}
