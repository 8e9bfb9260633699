// The form-value rule through the server's Request: a selector byte picks the
// method, whether the body was too large and how the Content-Type is made;
// then come a line for the Content-Type (or the multipart boundary), a line
// for the query, and the body.

#include <array>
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
  const server::FormValues& form = request.form();
  fuzz::check(code == support::firstValue(form, "code"), "formValue reads the parsed form");
  (void)request.formValue("state");
  (void)support::formatForm(form);

  // A multipart value is a piece of the body, copied as it is.
  const support::MediaType media = support::parseMediaType(contentType);
  if (media.type == "multipart/form-data" && !request.bodyTooLarge) {
    support::FormValues parts;
    support::parseMultipart(body, media.boundary, parts);
    for (const auto& [name, value] : parts)
      fuzz::check(body.find(value) != std::string_view::npos, "a part's value is in the body");
  }
  return 0;
}
