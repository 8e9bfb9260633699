/*
 * Re-indents JSON in one left-to-right scan, without building a value. The lambdas share the
 * cursor i and the output: each branch of the loop consumes one element and copies it, while
 * newline adds the breaks and raises tooLong when one would not fit. That flag ends the loop, and
 * the size and depth checks after it decide between an error and the text.
 */
#include "support/indent.hpp"

#include <algorithm>

namespace morvane::support {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Result<std::string> indentJSON(std::string_view in, std::size_t maxSize) {
  std::string out;
  out.reserve(std::min(in.size() * 2, maxSize));
  bool tooLong = false;
  // Elements and the spaces after colons take at most twice the input's
  // length; the line breaks are what can grow without bound, so they are
  // checked as they come.
  auto newline = [&](std::size_t depth) {
    // Counts the break and its indent before writing them. For "[1]" the first break comes at size
    // 1 and depth 1, so it needs 1 + 1 + 2 = 4 bytes.
    if (out.size() + 1 + 2 * depth > maxSize) {
      tooLong = true;
      return;
    }
    out.push_back('\n');
    out.append(2 * depth, ' ');
  };
  auto tooLongError = [&] {
    return fail(concat("indented text longer than ", std::to_string(maxSize), " bytes"));
  };
  std::size_t depth = 0;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < in.size() && isSpace(in[i])) ++i;
  };
  auto bad = [&](std::string_view what) {
    return fail(concat("invalid character at offset ", std::to_string(i), " ", what));
  };
  while (!tooLong) {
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
      // Looks past white space for the matching closer, so "[ ]" becomes "[]" and depth never
      // changes for an empty container.
      if (i < in.size() && in[i] == (c == '{' ? '}' : ']')) {
        out.push_back(in[i++]);
      } else {
        newline(++depth);
      }
    } else if (c == '}' || c == ']') {
      if (depth == 0) return bad("closing nothing");
      // Depth drops before the break, which puts the closer under the line that opened it.
      newline(--depth);
      out.push_back(c);
      ++i;
    } else if (c == ',') {
      out.push_back(',');
      ++i;
      newline(depth);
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
  // Elements are appended unchecked, so the size is tested once more here.
  if (tooLong || out.size() > maxSize) return tooLongError();
  if (depth != 0) return fail("unexpected end of JSON input");
  return out;
}

}  // namespace morvane::support
