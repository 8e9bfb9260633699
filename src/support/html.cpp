#include "support/html.hpp"

namespace morvane::support {
namespace {

void appendEscaped(std::string& out, std::string_view text, bool asTemplate) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        if (asTemplate) {
          out += "&#43;";
        } else {
          out.push_back(c);
        }
        break;
      case '\0':
        if (asTemplate) {
          out += "\xEF\xBF\xBD";
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

void appendMarkupEscaped(std::string& out, std::string_view text) {
  appendEscaped(out, text, false);
}

void appendTemplateEscaped(std::string& out, std::string_view text) {
  appendEscaped(out, text, true);
}

}  // namespace morvane::support
