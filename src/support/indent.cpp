#include "support/indent.hpp"

namespace morvane::support {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

}  // namespace

Result<std::string> indentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  std::size_t depth = 0;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < in.size() && isSpace(in[i])) ++i;
  };
  auto bad = [&](std::string_view what) {
    return fail(concat("invalid character at offset ", std::to_string(i), " ", what));
  };
  while (true) {
    skipSpace();
    if (i >= in.size()) break;
    const char c = in[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      if (i >= in.size()) return bad("in string literal");
      out.append(in.substr(start, ++i - start));
    } else if (c == '{' || c == '[') {
      out.push_back(c);
      ++i;
      skipSpace();
      if (i < in.size() && in[i] == (c == '{' ? '}' : ']')) {
        out.push_back(in[i++]);
      } else {
        newline(out, ++depth);
      }
    } else if (c == '}' || c == ']') {
      if (depth == 0) return bad("closing nothing");
      newline(out, --depth);
      out.push_back(c);
      ++i;
    } else if (c == ',') {
      out.push_back(',');
      ++i;
      newline(out, depth);
    } else if (c == ':') {
      out.append(": ");
      ++i;
    } else {
      // A number or a literal: everything up to the next delimiter.
      const std::size_t start = i;
      while (i < in.size() && !isSpace(in[i]) && in[i] != ',' && in[i] != ':' && in[i] != '}' &&
             in[i] != ']' && in[i] != '{' && in[i] != '[' && in[i] != '"') {
        ++i;
      }
      if (i == start) return bad("unexpected");
      out.append(in.substr(start, i - start));
    }
  }
  if (depth != 0) return fail("unexpected end of JSON input");
  return out;
}

}  // namespace morvane::support
