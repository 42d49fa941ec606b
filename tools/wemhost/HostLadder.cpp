/*
 * Streams a run as an HTML page: the constructor writes the head, each Arrow call appends a small
 * SVG row followed by a hidden block with its body, and Finish or the destructor closes the page.
 * A body passes through MaskXml and then CapBody before it is escaped and written, and the page's
 * script copies it into the side panel on a click. One mutex keeps rows whole and their numbers,
 * times and page order in step. Nothing is kept in memory per arrow, so what is written cannot be
 * changed later. The masking is also offered by itself for text and one-line copies.
 */
#include "tools/wemhost/HostLadder.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include <pugixml.hpp>

namespace {

constexpr const char* kMask = "***";
// The x position of each lifeline, indexed by the value of ELane, so the order here must match the
// enum. Neighbouring lanes are 300 px apart and the outer two 600.
constexpr int kLaneX[] = {160, 460, 760};
constexpr int kWidth = 880;
constexpr int kHeadHeight = 40;
constexpr int kRowHeight = 34;
constexpr int kArrowY = 20;   // within its row
// Labels are 12 px monospace, whose glyphs advance 0.6 em; a label wider than its arrow less
// this margin is squeezed to that width instead of running across the next lane.
constexpr double kLabelCharPx = 7.2;
constexpr int kLabelMargin = 12;

// The label's text attributes that keep it within span pixels.
std::string LabelFit(const std::string& label, int span) {
  size_t nChars = 0;
  for (unsigned char c : label) nChars += (c & 0xC0) != 0x80;   // UTF-8 lead bytes
  // The margin is taken off at both ends. Between neighbouring lanes the room is 300 - 24 = 276
  // px: 38 characters need 273.6 and keep their natural width, 39 need 280.8 and are squeezed to
  // 276.
  const int nRoom = span - 2 * kLabelMargin;
  if (static_cast<double>(nChars) * kLabelCharPx <= nRoom) return "";
  return " textLength=\"" + std::to_string(nRoom) + "\" lengthAdjust=\"spacingAndGlyphs\"";
}

// Keeps each "number|right|" and masks what follows it, the contact password. That password may
// itself hold "|" or ",", so a later piece without two "|" is the rest of one and masked whole.
std::string MaskNumsList(const std::string& nums) {
  std::string strOut;
  size_t nStart = 0;
  for (bool bFirst = true;; bFirst = false) {
    const size_t nComma = nums.find(',', nStart);
    const std::string strEntry = nums.substr(nStart, nComma == std::string::npos ? std::string::npos : nComma - nStart);
    const size_t nBar = strEntry.find('|');
    const size_t nSecond = nBar == std::string::npos ? nBar : strEntry.find('|', nBar + 1);
    if (nSecond != std::string::npos) {
      // The mask is added just when something follows the second bar, so an entry without a
      // password stays recognisable. "101|1|pa,ss,102|2|" becomes "101|1|***,***,102|2|": "ss" has
      // no bars and counts as the rest of the password before it.
      strOut += strEntry.substr(0, nSecond + 1) + (nSecond + 1 < strEntry.size() ? kMask : "");
    } else {
      // The first entry has no password before it that it could continue, so without two bars it
      // is kept as it is. Empty pieces stay empty, which keeps the commas where they were.
      strOut += bFirst || strEntry.empty() ? strEntry : kMask;
    }
    if (nComma == std::string::npos) return strOut;
    strOut += ',';
    nStart = nComma + 1;
  }
}

bool IsSecretElement(const char* name) {
  static const char* const kSecrets[] = {"pw", "password", "uc-password", "contact-password", "inner-key"};
  for (const char* pSecret : kSecrets)
    if (std::string(name) == pSecret) return true;
  return false;
}

// Masks the descendants of node in place, depth first; node itself is not looked at, so MaskXml
// passes the document and the root element is covered as a child. Empty secrets are left empty, so
// the page still shows that none was given.
void MaskNode(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (pugi::xml_attribute attr = child.attribute("confpw"); attr && *attr.value()) attr.set_value(kMask);
    const std::string strText = child.text().get();
    if (IsSecretElement(child.name()) && !strText.empty()) {
      child.text().set(kMask);
    } else if (std::string(child.name()) == "nums") {
      child.text().set(MaskNumsList(strText).c_str());
    }
    MaskNode(child);
  }
}

// Makes text fit for element content and for double-quoted attributes alike; Arrow puts the title
// into an attribute, where a bare double quote would end the value early.
std::string Escape(const std::string& text) {
  std::string strOut;
  strOut.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': strOut += "&lt;"; break;
      case '>': strOut += "&gt;"; break;
      case '&': strOut += "&amp;"; break;
      case '"': strOut += "&quot;"; break;
      default: strOut += c;
    }
  }
  return strOut;
}

// The local wall-clock time with milliseconds. Arrow calls this before it takes the lock, so
// threads may be here together; localtime_r fills a caller's buffer where localtime would share a
// static one.
std::string Clock() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t tNow = std::chrono::system_clock::to_time_t(now);
  const long lMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&tNow, &local);
  char szText[32];
  std::snprintf(szText, sizeof szText, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec, lMs);
  return szText;
}

const char* LaneName(ELane lane) {
  static const char* const kNames[] = {"host", "service", "server"};
  return kNames[static_cast<int>(lane)];
}

// Rows go down the left, the panel stays on the right: it comes first in the page, so that it is
// there however early a page still being written is opened.
const char kStyle[] = R"(
body { font: 14px sans-serif; margin: 16px; color: #222; display: flex; gap: 20px; align-items: flex-start; }
#ladder { order: 1; flex: none; }
#ladder svg { display: block; }
.lane-name { font-weight: bold; text-anchor: middle; }
.lifeline { stroke: #999; stroke-dasharray: 4 4; }
.time { font: 12px monospace; fill: #555; }
.cap { font-size: 12px; color: #555; margin: 0 0 4px 8px; }
g.arrow { cursor: pointer; }
g.arrow line.shaft { stroke-width: 1.6; }
g.arrow text.label { text-anchor: middle; font: 12px monospace; }
g.arrow line.hit { stroke: transparent; stroke-width: 16; }
g.arrow.host line.shaft, g.arrow.host polygon { stroke: #1f5fa8; fill: #1f5fa8; }
g.arrow.info line.shaft, g.arrow.info polygon { stroke: #2a7a2a; fill: #2a7a2a; }
g.arrow.answer line.shaft, g.arrow.answer polygon { stroke: #8a5a00; fill: #8a5a00; }
g.arrow.note line.shaft, g.arrow.note polygon { stroke: #b00020; fill: #b00020; }
g.arrow.answer line.shaft { stroke-dasharray: 6 3; }
g.arrow.selected text.label { font-weight: bold; fill: #b00020; }
#panel { order: 2; position: sticky; top: 16px; min-width: 320px; max-width: 560px; }
#detail { white-space: pre-wrap; word-break: break-all; background: #f4f4f4; padding: 8px; border: 1px solid #ccc; }
)";

// In the head, listening on the document, so that arrows written after it work as they come;
// "#arrow-N" in the address selects one once the page has loaded.
const char kScript[] = R"(
function show(g) {
  document.querySelectorAll('g.arrow.selected').forEach(function (s) { s.classList.remove('selected'); });
  g.classList.add('selected');
  var n = g.getAttribute('data-index');
  document.getElementById('detail-title').textContent = g.getAttribute('data-title');
  var body = document.getElementById('body-' + n);
  document.getElementById('detail').textContent = (body && body.textContent) || '(no body)';
}
document.addEventListener('click', function (e) {
  var g = e.target.closest && e.target.closest('g.arrow');
  if (g) show(g);
});
window.addEventListener('load', function () {
  var m = /^#arrow-(\d+)$/.exec(location.hash);
  if (m) { var g = document.getElementById('arrow-' + m[1]); if (g) show(g); }
});
)";

// The three dashed lifelines across one row of height h.
std::string Lifelines(int top, int h) {
  // h is used as the lower end's y coordinate, not added to top. The head draws from 34 to 40,
  // just under the lane names, and a row from 0 to 34, so stacked pictures give unbroken lines.
  std::string strOut;
  for (int nX : kLaneX) {
    strOut += "<line class=\"lifeline\" x1=\"" + std::to_string(nX) + "\" y1=\"" + std::to_string(top) +
              "\" x2=\"" + std::to_string(nX) + "\" y2=\"" + std::to_string(h) + "\"/>";
  }
  return strOut;
}

// body cut to the cap, at a character boundary, with a line saying how much was left out.
std::string CapBody(const std::string& body) {
  if (body.size() <= CLadder::kBodyCap) return body;
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte. If a two-byte
  // character fills bytes 4095 and 4096, the cut moves from 4096 to 4095 and the character goes as
  // a whole. The note comes on top of the cap.
  size_t nCut = CLadder::kBodyCap;
  while (nCut > 0 && (static_cast<unsigned char>(body[nCut]) & 0xC0) == 0x80) --nCut;
  return body.substr(0, nCut) + "\n\u2026 (" + std::to_string(body.size() - nCut) + " more bytes not kept: each arrow keeps " +
         std::to_string(CLadder::kBodyCap) + " bytes of its body)";
}

}  // namespace

namespace {

// Parses, masks and writes the document again, so the result can differ from body in layout:
// format decides the indentation, the XML declaration is left out, and pugixml's default parsing
// drops comments.
std::string MaskXml(const std::string& body, unsigned int format) {
  if (body.empty()) return body;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) {
    return "(" + std::to_string(body.size()) + " bytes that are not XML; not shown, they might hold a secret)";
  }
  MaskNode(doc);
  std::ostringstream out;
  doc.save(out, "  ", format | pugi::format_no_declaration);
  return out.str();
}

}  // namespace

std::string MaskLadderBody(const std::string& body) { return MaskXml(body, pugi::format_indent); }

// The raw format adds no line breaks of its own, but those inside texts remain; a caller that
// needs a strict single line also applies OneLine.
std::string MaskXmlLine(const std::string& body) { return MaskXml(body, pugi::format_raw); }

// The start time is taken here, so the seconds beside the arrows count from the ladder's creation.
// The head is flushed at once, which lets the page be opened before the first arrow.
CLadder::CLadder(std::ostream& out) : m_tStart(std::chrono::steady_clock::now()), m_out(out) {
  m_out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        << "<title>wemhost ladder</title><style>" << kStyle << "</style><script>" << kScript << "</script></head><body>\n"
        << "<div id=\"panel\"><h3 id=\"detail-title\">Click an arrow to see its body</h3>"
        << "<pre id=\"detail\"></pre></div>\n<div id=\"ladder\">\n"
        << "<p class=\"cap\">Each arrow keeps at most " << kBodyCap << " bytes of its body; passwords and challenge answers are masked.</p>\n"
        << "<svg width=\"" << kWidth << "\" height=\"" << kHeadHeight << "\" viewBox=\"0 0 " << kWidth << " "
        << kHeadHeight << "\">";
  m_out << "<text class=\"time\" x=\"8\" y=\"24\">time (s)</text>";
  for (ELane lane : {ELane::Host, ELane::Service, ELane::Server}) {
    const int nX = kLaneX[static_cast<int>(lane)];
    m_out << "<text class=\"lane-name\" id=\"lane-" << LaneName(lane) << "\" x=\"" << nX << "\" y=\"24\">"
          << LaneName(lane) << "</text>";
  }
  m_out << Lifelines(34, kHeadHeight) << "</svg>\n";
  m_out.flush();
}

std::unique_ptr<CLadder> CLadder::Open(const std::string& path, std::string* error) {
  auto pFile = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*pFile) {
    *error = "cannot write " + path;
    return nullptr;
  }
  std::unique_ptr<CLadder> pLadder(new CLadder(*pFile));
  // m_out already refers to the stream. Moving the unique_ptr hands over ownership without moving
  // the stream object, so the reference stays valid.
  pLadder->m_pFile = std::move(pFile);
  return pLadder;
}

CLadder::~CLadder() {
  // WriteTail does nothing after Finish, so the end is written once and not to a file that is
  // already closed.
  std::lock_guard<std::mutex> lock(m_csLock);
  WriteTail();
}

void CLadder::Arrow(ELane from, ELane to, const std::string& label, const std::string& body) {
  const std::string strClock = Clock();
  // Masking comes before cutting: a document cut first would no longer parse, and its body would
  // be replaced by the not-XML note. Both run before the lock, so a large body does not hold up
  // other threads.
  const std::string strBody = CapBody(MaskLadderBody(body));
  std::lock_guard<std::mutex> lock(m_csLock);
  // An arrow that comes after the end of the page is dropped, since it would land behind the
  // closing tags.
  if (m_bFinished) return;
  // Time and number are taken under the lock, so both rise in the order in which the rows are
  // written. The clock time was read before it and may be slightly earlier.
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tStart).count();
  const size_t i = m_nArrows++;
  const int nY = kArrowY;
  const int nFrom = kLaneX[static_cast<int>(from)];
  const int nTo = kLaneX[static_cast<int>(to)];
  // The sign of the x direction, which lets one formula draw both ways. From service to host it is
  // -1: the tip is at 160, the shaft ends at 168 and the head's base lies at 170, so shaft and
  // head overlap by 2 px.
  const int nDir = nTo >= nFrom ? 1 : -1;
  // The first match wins: an arrow touching the host lane is "host" whatever its label, and a
  // label that starts with INFO is "info" even if it mentions a timeout. The names are the CSS
  // classes that kStyle colours.
  const char* pKind = from == ELane::Host || to == ELane::Host ? "host"
                      : label.compare(0, 4, "INFO") == 0      ? "info"
                      : label.find("timeout") != std::string::npos || label.find("not sent") != std::string::npos
                          ? "note"
                          : "answer";
  char szTime[32];
  std::snprintf(szTime, sizeof szTime, "%.3f", dSeconds);
  const std::string strTitle = std::string(szTime) + " s (" + strClock + ")  " + LaneName(from) + " \u2192 " +
                               LaneName(to) + ": " + label;
  // The wide transparent "hit" line makes the thin arrow easy to click. LabelFit gets the label
  // before escaping, because an entity such as &amp; is drawn as one character. The index ties the
  // arrow to its "body-N" block, which the script looks up.
  m_out << "<svg width=\"" << kWidth << "\" height=\"" << kRowHeight << "\" viewBox=\"0 0 " << kWidth << " "
        << kRowHeight << "\">" << Lifelines(0, kRowHeight) << "<text class=\"time\" x=\"8\" y=\"" << nY + 4
        << "\"><title>" << strClock << "</title>" << szTime << "</text>"
        << "<g class=\"arrow " << pKind << "\" id=\"arrow-" << i << "\" data-index=\"" << i << "\" data-from=\""
        << LaneName(from) << "\" data-to=\"" << LaneName(to) << "\" data-title=\"" << Escape(strTitle) << "\">"
        << "<line class=\"hit\" x1=\"" << nFrom << "\" y1=\"" << nY << "\" x2=\"" << nTo << "\" y2=\"" << nY << "\"/>"
        << "<line class=\"shaft\" x1=\"" << nFrom << "\" y1=\"" << nY << "\" x2=\"" << nTo - nDir * 8 << "\" y2=\"" << nY
        << "\"/>"
        << "<polygon points=\"" << nTo << "," << nY << " " << nTo - nDir * 10 << "," << nY - 5 << " " << nTo - nDir * 10
        << "," << nY + 5 << "\"/>"
        << "<text class=\"label\" x=\"" << (nFrom + nTo) / 2 << "\" y=\"" << nY - 6 << "\""
        << LabelFit(label, nDir * (nTo - nFrom)) << ">" << Escape(label)
        << "</text></g></svg>\n"
        << "<pre hidden id=\"body-" << i << "\">" << Escape(strBody) << "</pre>\n";
  // Whole arrows reach the file as they come, so a run cut short still leaves a page to read.
  m_out.flush();
}

// The caller must hold m_csLock. The flag is set before writing and also makes later Arrow calls
// return early.
void CLadder::WriteTail() {
  if (m_bFinished) return;
  m_bFinished = true;
  m_out << "</div>\n</body></html>\n";
  m_out.flush();
}

bool CLadder::Finish(std::string* error) {
  std::lock_guard<std::mutex> lock(m_csLock);
  WriteTail();
  // Closing writes out what is still buffered and records a failure in the stream, which is the
  // one m_out refers to, so the check has to follow it. A stream passed in by the caller is
  // checked but left open.
  if (m_pFile) m_pFile->close();
  // Stream errors persist, so this also reports a write that failed at an earlier arrow.
  if (!m_out) {
    *error = "the ladder page could not be written whole";
    return false;
  }
  return true;
}
