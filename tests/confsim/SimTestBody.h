// Reading the simulator's "inf" bodies in its tests.
#pragma once
#include <string>

#include <pugixml.hpp>

// Text of the root's child name, "" when the body lacks it.
inline std::string Elem(const std::string& body, const char* name) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return "";
  return doc.child("inf").child(name).text().get();
}
