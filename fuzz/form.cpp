// The form-value rule through the server's Request: a selector byte picks the
// method, whether the body was too large, how the Content-Type is made and
// how short the printed form is cut;
// then come a line for the Content-Type (or the multipart boundary), a line
// for the query, and the body.

#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "server/http.hpp"
#include "support/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 256 << 10) return 0;
  std::string_view input = fuzz::text(data, size);
  const std::uint8_t selector = fuzz::takeByte(input);
  const std::string_view typeLine = fuzz::takeLine(input);
  const std::string_view query = fuzz::takeLine(input);
  const std::string_view body = input;

  static constexpr std::array<std::string_view, 8> kMethods = {"GET",    "POST", "PUT",  "PATCH",
                                                               "DELETE", "HEAD", "post", "OPTIONS"};
  std::string contentType;
  switch ((selector >> 4) & 3) {
    case 0:
      contentType = typeLine;
      break;
    case 1:
      contentType = "application/x-www-form-urlencoded";
      break;
    case 2:
      contentType = "multipart/form-data; boundary=" + std::string(typeLine);
      break;
    default:
      contentType = "multipart/form-data; boundary=\"" + std::string(typeLine) + "\"";
      break;
  }

  server::Request request;
  request.method = kMethods[selector & 7];
  request.rawQuery = query;
  request.body = body;
  request.bodyTooLarge = (selector & 8) != 0;
  request.headers.emplace_back((selector & 0x40) ? "content-type" : "Content-Type", contentType);

  const std::string_view code = request.formValue("code");
  const support::NameValuePairs form =
      support::parseForm(request.method, contentType, body, request.bodyTooLarge, query);
  fuzz::check(code == support::firstValue(form, "code"), "formValue reads the form's first value");
  fuzz::check(request.formValue("state") == support::firstValue(form, "state"),
              "formValue reads the form's first value");

  // Read in place or listed, the form prints the same; cut short, it prints
  // the first bytes of the whole text and the mark.
  constexpr std::size_t kUncut = std::numeric_limits<std::size_t>::max() / 2;
  const std::string whole = support::formatForm(form, kUncut);
  fuzz::check(support::formatForm(request.form(), kUncut) == whole,
              "the form prints the same read in place");
  const std::size_t limit = 8 + (selector & 0x80 ? 0 : 56);
  const std::string cut = support::formatForm(request.form(), limit);
  if (whole.size() <= limit) {
    fuzz::check(cut == whole, "a short form prints whole");
  } else {
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(whole[at]) & 0xC0) == 0x80) --at;
    fuzz::check(
        cut == whole.substr(0, at) + "... (form cut at " + std::to_string(limit) + " bytes)",
        "a long form prints its first bytes and the mark");
  }

  // A multipart value is a piece of the body, copied as it is.
  const support::MediaType media = support::parseMediaType(contentType);
  if (media.type == "multipart/form-data" && !request.bodyTooLarge) {
    support::NameValuePairs parts;
    support::parseMultipart(body, media.boundary, parts);
    for (const auto& [name, value] : parts)
      fuzz::check(body.find(value) != std::string_view::npos, "a part's value is in the body");
  }
  return 0;
}
