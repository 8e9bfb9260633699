/*
 * Turns queries, form-encoded bodies and multipart bodies into name and value pairs, and prints
 * forms within a byte limit. The FormReader constructors choose the texts and the starting stage;
 * next() and find() then move one way through body, query and multipart, each step consuming its
 * source view from the front. Decoded texts go into name_ and value_, which those steps share, so
 * a call may overwrite what the one before gave out. parseQuery, parseMultipart and parseForm are
 * loops over next(), while QueryPieces and decodeQueryPair leave the handling of a bad pair to
 * their caller.
 */
#include "support/form.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "support/error.hpp"
#include "support/percent.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace morvane::support {
namespace {

// The value of a parameter in a header value such as
// `form-data; name="field"; filename="x"`; nullopt when absent.
std::optional<std::string> headerParam(std::string_view value, std::string_view param) {
  // The text before the first ";" is the header's main value, so it is skipped.
  std::size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    const std::size_t eq = value.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trimSpaceTab(value.substr(0, eq));
    std::string_view rest = trimSpaceTab(value.substr(eq + 1));
    std::string v;
    // Quoted text is read byte by byte so that a ";" or an escaped quote inside it does not end
    // the value: `"a\"b;c"` gives `a"b;c`.
    if (rest.starts_with('"')) {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        v.push_back(rest[i]);
      }
      // An unterminated quote leaves i at the end, and substr throws on a start past the size,
      // hence the min.
      value = rest.substr(std::min(i + 1, rest.size()));
    } else {
      const std::size_t end = rest.find(';');
      v = trimSpaceTab(rest.substr(0, end));
      // The ";" stays in front, since the search below needs it to reach the next parameter.
      value = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (equalsIgnoreCase(key, param)) return v;
    semi = value.find(';');
  }
  return std::nullopt;
}

}  // namespace

// Other methods, and a body marked too large, start at the query stage, so the body is not looked
// at. With a content type of neither kind, body_ and next_ stay empty and their stages end at
// once.
FormReader::FormReader(const Form& form) : query_(form.rawQuery) {
  const bool bodyMethod = form.method == "POST" || form.method == "PUT" || form.method == "PATCH";
  if (!bodyMethod || form.bodyTooLarge) {
    stage_ = Stage::query;
    return;
  }
  const MediaType media = parseMediaType(form.contentType);
  if (media.type == "application/x-www-form-urlencoded") {
    body_ = form.body;
  } else if (media.type == "multipart/form-data") {
    startParts(form.body, media.boundary);
  }
}

FormReader::FormReader(std::string_view multipartBody, std::string_view boundary)
    : stage_(Stage::multipart) {
  startParts(multipartBody, boundary);
}

// next_ doubles as the sign that parts may remain: with an empty boundary, or no delimiter in the
// body, it stays empty and nextPart() ends at once. The first delimiter is sought without CR LF
// because it may open the body; text before it is skipped.
void FormReader::startParts(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return;
  std::string delimiter = concat("--", boundary);
  if (const std::size_t at = body.find(delimiter); at != std::string_view::npos) {
    parts_ = body.substr(at + delimiter.size());
    next_ = concat("\r\n", delimiter);
  }
}

namespace {

// One pair of a query or form-encoded text, as written.
struct RawPair {
  std::string_view name, value;
  // Set when a side may need decoding; when false, the raw view is handed out as it is.
  bool nameEscaped, valueEscaped;
};

// Takes the next pair that can decode from `source` (not empty, no
// semicolon). One pass over the bytes: a form of millions of tiny fields is
// read at the speed of its bytes, not of a call per field.
bool takePair(std::string_view& source, RawPair& pair) {
  const char* p = source.data();
  const char* const end = p + source.size();
  while (p != end) {
    const char* const start = p;
    const char* eq = nullptr;
    bool semicolon = false;
    bool nameEscaped = false;
    bool valueEscaped = false;
    for (; p != end && *p != '&'; ++p) {
      const char c = *p;
      if (c == '=') {
        // Only the first "=" splits the pair. Later ones belong to the value and set its flag too:
        // `a=b=c` is the name a and the value `b=c`.
        if (eq == nullptr) {
          eq = p;
          continue;
        }
      } else if (c == ';') {
        semicolon = true;
      } else if (c != '%' && c != '+') {
        continue;
      }
      if (eq == nullptr) {
        nameEscaped = true;
      } else {
        valueEscaped = true;
      }
    }
    const char* const pairEnd = p;
    if (p != end) ++p;
    // Empty pieces, as in `a&&b`, are passed over like pairs with a semicolon, but a lone "="
    // counts as an empty name with an empty value.
    if (pairEnd == start || semicolon) continue;
    const char* const nameEnd = eq == nullptr ? pairEnd : eq;
    const char* const valueStart = eq == nullptr ? pairEnd : eq + 1;
    pair.name = std::string_view(start, static_cast<std::size_t>(nameEnd - start));
    pair.value = std::string_view(valueStart, static_cast<std::size_t>(pairEnd - valueStart));
    pair.nameEscaped = nameEscaped;
    pair.valueEscaped = valueEscaped;
    // Moves past the pair and its "&", so the next call resumes at the following pair.
    source = std::string_view(p, static_cast<std::size_t>(end - p));
    return true;
  }
  source = {};
  return false;
}

}  // namespace

bool FormReader::nextPair(std::string_view& source, std::string_view& name,
                          std::string_view& value) {
  for (RawPair pair; takePair(source, pair);) {
    name = pair.name;
    value = pair.value;
    // A side that fails to decode drops the whole pair, and the loop tries the next one.
    if (pair.nameEscaped && !queryUnescape(pair.name, name_, name)) continue;
    if (pair.valueEscaped && !queryUnescape(pair.value, value_, value)) continue;
    return true;
  }
  return false;
}

bool FormReader::findPair(std::string_view& source, std::string_view wanted,
                          std::string_view& value) {
  for (RawPair pair; takePair(source, pair);) {
    std::string_view name = pair.name;
    if (pair.nameEscaped) {
      // Decoding only shortens a name.
      if (name.size() < wanted.size() || !queryUnescape(pair.name, name_, name)) continue;
    }
    if (name.size() != wanted.size() || name != wanted) continue;
    value = pair.value;
    // The value is decoded only once the name matches. If that fails, a later pair of the same
    // name can still be found.
    if (pair.valueEscaped && !queryUnescape(pair.value, value_, value)) continue;
    return true;
  }
  return false;
}

// Goes on from where the reader stands: a second call with the same name gives its next value, and
// names already passed by need a new reader.
std::optional<std::string_view> FormReader::find(std::string_view wanted) {
  std::string_view name, value;
  switch (stage_) {
    case Stage::body:
      if (findPair(body_, wanted, value)) return value;
      stage_ = Stage::query;
      [[fallthrough]];
    case Stage::query:
      if (findPair(query_, wanted, value)) return value;
      stage_ = Stage::multipart;
      [[fallthrough]];
    case Stage::multipart:
      while (nextPart(name, value)) {
        if (name == wanted) return value;
      }
      stage_ = Stage::done;
      [[fallthrough]];
    case Stage::done:
      break;
  }
  return std::nullopt;
}

// parts_ starts just after a delimiter on each turn. With boundary b, `\r\nContent-Disposition:
// form-data; name="x"\r\n\r\nhi\r\n--b--` gives x and hi and leaves `--`, which ends the walk at
// the next call.
bool FormReader::nextPart(std::string_view& name, std::string_view& value) {
  std::string_view& body = parts_;
  while (!next_.empty()) {
    if (body.starts_with("--")) break;  // the closing delimiter
    const std::size_t lineEnd = body.find("\r\n");
    if (lineEnd == std::string_view::npos) break;
    body.remove_prefix(lineEnd + 2);
    const std::size_t headersEnd = body.find("\r\n\r\n");
    // A blank line right after the delimiter line means no headers. It is tested separately
    // because the search for CR LF CR LF could otherwise match inside the content.
    const bool noHeaders = body.starts_with("\r\n");
    if (headersEnd == std::string_view::npos && !noHeaders) break;
    const std::string_view headers =
        noHeaders ? std::string_view() : body.substr(0, headersEnd + 2);
    body.remove_prefix(noHeaders ? 2 : headersEnd + 4);
    const std::size_t end = body.find(next_);
    // A part without a delimiter after it is incomplete, so it is not given out.
    if (end == std::string_view::npos) break;
    const std::string_view content = body.substr(0, end);
    body.remove_prefix(end + next_.size());

    std::optional<std::string> partName;
    bool isFile = false;
    for (std::string_view rest = headers; !rest.empty();) {
      const std::size_t eol = rest.find("\r\n");
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          !equalsIgnoreCase(trimSpaceTab(line.substr(0, colon)), "Content-Disposition")) {
        continue;
      }
      const std::string_view disposition = trimSpaceTab(line.substr(colon + 1));
      if (!equalsIgnoreCase(trimSpaceTab(disposition.substr(0, disposition.find(';'))),
                            "form-data")) {
        break;
      }
      partName = headerParam(disposition, "name");
      // The parameter's presence alone marks a file, even when the file name is empty.
      isFile = headerParam(disposition, "filename").has_value();
    }
    if (partName && !isFile) {
      name_ = std::move(*partName);
      name = name_;
      value = content;
      return true;
    }
  }
  // Makes the end final: later calls find next_ empty and skip the loop.
  next_.clear();
  return false;
}

// A stage that runs dry is left for good before the next is tried, so one call can pass through
// several, and calls after the end keep returning false.
bool FormReader::next(std::string_view& name, std::string_view& value) {
  switch (stage_) {
    case Stage::body:
      if (nextPair(body_, name, value)) return true;
      stage_ = Stage::query;
      [[fallthrough]];
    case Stage::query:
      if (nextPair(query_, name, value)) return true;
      stage_ = Stage::multipart;
      [[fallthrough]];
    case Stage::multipart:
      if (nextPart(name, value)) return true;
      stage_ = Stage::done;
      [[fallthrough]];
    case Stage::done:
      break;
  }
  return false;
}

void parseQuery(std::string_view query, NameValuePairs& out) {
  // GET makes the reader start at the query stage, with no body involved.
  FormReader reader(Form{.method = "GET", .rawQuery = query});
  for (std::string_view name, value; reader.next(name, value);) out.emplace_back(name, value);
}

bool QueryPieces::next(std::string_view& piece) noexcept {
  while (!rest_.empty()) {
    const std::size_t amp = rest_.find('&');
    piece = rest_.substr(0, amp);
    rest_ = amp == std::string_view::npos ? std::string_view() : rest_.substr(amp + 1);
    if (!piece.empty()) return true;
  }
  return false;
}

bool decodeQueryPair(std::string_view piece, std::string& nameScratch, std::string& valueScratch,
                     std::string_view& name, std::string_view& value) {
  const std::size_t eq = piece.find('=');
  value = {};
  // The npos check must come before the second substr: npos + 1 wraps to 0 and would make the
  // whole piece its own value.
  return queryUnescape(piece.substr(0, eq), nameScratch, name) &&
         (eq == std::string_view::npos || queryUnescape(piece.substr(eq + 1), valueScratch, value));
}

void parseMultipart(std::string_view body, std::string_view boundary, NameValuePairs& out) {
  FormReader reader(body, boundary);
  for (std::string_view name, value; reader.next(name, value);) out.emplace_back(name, value);
}

namespace {

// Whether what follows a media type's ";" is a well-formed list of parameters:
// token "=" token or quoted text, separated by ";".
bool wellFormedParams(std::string_view params) {
  // Each turn takes one parameter and the ";" after it, so an empty list and a trailing ";" both
  // pass. `a=b;;c=d` fails, since the second name would read `;c`.
  while (!trimSpaceTab(params).empty()) {
    params = trimSpaceTab(params);
    const std::size_t eq = params.find('=');
    if (eq == std::string_view::npos || !isToken(trimSpaceTab(params.substr(0, eq)))) return false;
    params = trimSpaceTab(params.substr(eq + 1));
    if (params.starts_with('"')) {
      std::size_t i = 1;
      while (i < params.size() && params[i] != '"') i += params[i] == '\\' ? 2 : 1;
      // A backslash skips two bytes and can carry i past the end, so an unclosed quote shows as i
      // at or beyond the size.
      if (i >= params.size()) return false;
      params.remove_prefix(i + 1);
    } else {
      const std::size_t end = params.find(';');
      if (!isToken(trimSpaceTab(params.substr(0, end)))) return false;
      // The ";" is left in place for the check below, which quoted and plain values share.
      params.remove_prefix(end == std::string_view::npos ? params.size() : end);
    }
    params = trimSpaceTab(params);
    if (!params.empty()) {
      if (params[0] != ';') return false;
      params.remove_prefix(1);
    }
  }
  return true;
}

}  // namespace

MediaType parseMediaType(std::string_view contentType, MediaTypeRule rule) {
  MediaType m;
  const std::size_t semi = contentType.find(';');
  std::string_view type = trimSpaceTab(contentType.substr(0, semi));
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return m;
  if (rule == MediaTypeRule::strict &&
      (!isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1)) ||
       (semi != std::string_view::npos && !wellFormedParams(contentType.substr(semi + 1))))) {
    return m;
  }
  m.type.reserve(type.size());
  for (char c : type) m.type.push_back(asciiLower(c));
  // The boundary keeps its case, unlike the type, because the delimiter search compares bytes
  // exactly.
  if (auto boundary = headerParam(contentType, "boundary")) m.boundary = std::move(*boundary);
  return m;
}

NameValuePairs parseForm(std::string_view method, std::string_view contentType,
                         std::string_view body, bool bodyTooLarge, std::string_view rawQuery) {
  NameValuePairs form;
  FormReader reader(Form{method, contentType, body, bodyTooLarge, rawQuery});
  for (std::string_view name, value; reader.next(name, value);) form.emplace_back(name, value);
  return form;
}

std::string_view firstValue(const NameValuePairs& form, std::string_view name) noexcept {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return {};
}

namespace {

// Prints a form by name, keeping only what can reach the first `limit` bytes
// of the text: the smallest names, as long as the names before them do not
// already fill the limit, and of each name and value no more than the limit
// (and a character's few bytes, so that the cut text quotes as the whole
// would). An entry weighs its name and values with their quotes, brackets
// and separators, a lower bound of its printed size (quoting never shortens
// a text), so nothing dropped could have shown.
class FormPrinter {
 public:
  explicit FormPrinter(std::size_t limit) : limit_(limit), keep_(limit + 4) {}

  void add(std::string_view name, std::string_view value) {
    // Names that agree in their first keep_ bytes share one entry, as they differ only past the
    // limit.
    const std::string_view keptName = name.substr(0, keep_);
    auto at = entries_.find(keptName);
    if (at == entries_.end()) {
      // Once the limit is filled, a new name is refused only if it sorts after all those kept; a
      // smaller one prints earlier and may push the largest out.
      if (weight_ >= limit_ && !entries_.empty() && keptName > entries_.rbegin()->first) {
        dropped_ = true;  // it would print after the limit
        return;
      }
      at = entries_.emplace(std::string(keptName), Entry{}).first;
      at->second.weight = keptName.size() + 5;  // `"name":[` and `]`
      weight_ += at->second.weight;
    } else if (at->second.weight >= limit_) {
      dropped_ = true;  // its values already fill the limit
      return;
    }
    Entry& entry = at->second;
    // Two for the quotes, one for the space before any value but the first, so this must run
    // before the value is added. `"a":["x" "y"]` weighs 6 + 3 + 4 = 13, its exact length.
    const std::size_t added = std::min(value.size(), keep_) + 2 + (entry.values.empty() ? 0 : 1);
    entry.values.emplace_back(value.substr(0, keep_));
    entry.weight += added;
    weight_ += added;
    // The largest name cannot show once the names before it fill the limit.
    while (entries_.size() > 1) {
      const auto last = std::prev(entries_.end());
      // With limit 20 and weights a = 13 and b = 9, the names before b weigh 13, so b stays. If a
      // grows to 24, they fill the limit and b goes.
      if (weight_ - last->second.weight < limit_) break;
      weight_ -= last->second.weight;
      entries_.erase(last);
      dropped_ = true;
    }
  }

  std::string finish() const {
    std::string out = "map[";
    bool first = true;
    for (const auto& [name, entry] : entries_) {
      if (!first) out.push_back(' ');
      first = false;
      appendQuoted(out, name);
      out.append(":[");
      for (std::size_t i = 0; i < entry.values.size(); ++i) {
        if (i > 0) out.push_back(' ');
        appendQuoted(out, entry.values[i]);
      }
      out.push_back(']');
      // Whatever follows would be cut off anyway.
      if (out.size() > limit_) break;
    }
    out.push_back(']');
    // Entries are dropped only when those kept weigh at least the limit, so a form with something
    // dropped is marked as cut. The note is added after the cut, so the result can be longer than
    // the limit.
    if (out.size() <= limit_ && !dropped_) return out;
    out.resize(utf8Cut(out, limit_));
    out.append("... (form cut at ").append(std::to_string(limit_)).append(" bytes)");
    return out;
  }

 private:
  struct Entry {
    std::vector<std::string> values;
    std::size_t weight = 0;
  };
  std::size_t limit_;
  std::size_t keep_;
  // Sorted order gives both the printing order and the largest name at the end; std::less<> lets a
  // string_view be looked up without building a string.
  std::map<std::string, Entry, std::less<>> entries_;
  // The sum of the weights in entries_, so a change to an entry's weight must be made here too.
  std::size_t weight_ = 0;
  bool dropped_ = false;
};

}  // namespace

std::string formatForm(const NameValuePairs& form, std::size_t limit) {
  FormPrinter printer(limit);
  for (const auto& [name, value] : form) printer.add(name, value);
  return printer.finish();
}

// Feeds the printer straight from the reader, without a full list in between, so a large form
// takes only the memory of what is kept.
std::string formatForm(const Form& form, std::size_t limit) {
  FormPrinter printer(limit);
  FormReader reader(form);
  for (std::string_view name, value; reader.next(name, value);) printer.add(name, value);
  return printer.finish();
}

}  // namespace morvane::support
