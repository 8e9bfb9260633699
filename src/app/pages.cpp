#include "app/pages.hpp"

#include <memory>
#include <optional>

#include "support/html.hpp"
#include "support/percent.hpp"
#include "support/text.hpp"

namespace morvane {
namespace {

// The texts of the token page, and what it shows beyond them: views of the
// caller's texts, which outlive the rendering.
// (`tokenTmplData` keeps its spelling on purpose.)
struct tokenTmplData {
  std::string_view IDToken;
  std::string_view AccessToken;
  std::string_view RefreshToken;
  std::string_view RedirectURL;
  std::string_view Claims;
  const TokenPageExtras* Extras;
};

enum class PageTemplate { index, token };

constexpr std::string_view kIndexPage = R"(<html>
  <head>
    <style>
form  { display: table;      }
p     { display: table-row;  }
label { display: table-cell; }
input { display: table-cell; }
    </style>
  </head>
  <body>
    <form action="/login" method="post">
      <p>
        <label>Authenticate for:</label>
        <input type="text" name="cross_client" placeholder="list of client-ids">
      </p>
      <p>
        <label>Extra scopes:</label>
        <input type="text" name="extra_scopes" placeholder="list of scopes">
      </p>
      <p>
        <label>Connector ID:</label>
        <input type="text" name="connector_id" placeholder="connector id">
      </p>
      <p>
        <label>Extra parameters:</label>
        <input type="text" name="extra_params" placeholder="prompt=login&amp;max_age=0">
      </p>
      <p>
        <label>Request offline access:</label>
        <input type="checkbox" name="offline_access" value="yes" checked>
      </p>
      <p>
        <input type="submit" value="Login">
      </p>
    </form>
  </body>
</html>
)";

// Where the login page's optional rows go: before its submit button.
constexpr std::string_view kIndexSubmitRow = R"(      <p>
        <input type="submit" value="Login">)";

constexpr std::string_view kPushRow = R"(      <p>
        <label>Push the authorization request (PAR):</label>
        <input type="checkbox" name="par" value="yes">
      </p>
)";

constexpr std::string_view kDPoPRow = R"(      <p>
        <label>Bind the tokens to a key (DPoP):</label>
        <input type="checkbox" name="dpop" value="yes">
      </p>
)";

constexpr std::string_view kPushRequiredRow = R"(      <p>
        <label>Push the authorization request (PAR):</label>
        <input type="checkbox" name="par" value="yes" checked disabled>
        <span>the issuer requires it: every login is pushed</span>
      </p>
)";

constexpr std::string_view kTokenHead = R"(<html>
  <head>
    <style>
/* make pre wrap */
pre {
 white-space: pre-wrap;       /* css-3 */
 white-space: -moz-pre-wrap;  /* Mozilla, since 1999 */
 white-space: -pre-wrap;      /* Opera 4-6 */
 white-space: -o-pre-wrap;    /* Opera 7 */
 word-wrap: break-word;       /* Internet Explorer 5.5+ */
}
    </style>
  </head>
  <body>
)";

void appendCodeBlock(std::string& out, std::string_view label, std::string_view text) {
  out.append("    <p> ").append(label).append(" <pre><code>");
  support::appendTemplateEscaped(out, text);
  out.append("</code></pre></p>\n");
}

void appendHiddenInput(std::string& out, std::string_view name, std::string_view value) {
  out.append("      <input type=\"hidden\" name=\"").append(name).append("\" value=\"");
  support::appendTemplateEscaped(out, value);
  out.append("\">\n");
}

}  // namespace

std::string_view urlFilter(std::string_view url) noexcept {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  const std::string_view scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return url;
  if (support::equalsIgnoreCase(scheme, "http") || support::equalsIgnoreCase(scheme, "https") ||
      support::equalsIgnoreCase(scheme, "mailto")) {
    return url;
  }
  return kRefusedURL;
}

void appendURLNormalized(std::string& out, std::string_view url) {
  static constexpr support::PercentEscaping kNormalized{
      .keep = support::ByteSet::alnumAnd("-._~!#$&*+,/:;=?@[]"),
      .hexCase = support::HexCase::lower,
      .keepValidEscapes = true};
  support::appendPercentEscaped(out, url, kNormalized);
}

namespace {

// Writes a page into the reply with status 200 and "text/html; charset=utf-8".
// Each insertion is escaped for where it stands: element text and attribute
// values by appendTemplateEscaped, the refresh form's action by urlFilter,
// appendURLNormalized and appendTemplateEscaped.
void renderTemplate(server::Reply& reply, PageTemplate page, const tokenTmplData* data) {
  reply.status = 200;
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  if (page == PageTemplate::index || data == nullptr) {
    // The login page has no insertion point: every request shares one copy.
    static const auto index = std::make_shared<const std::string>(kIndexPage);
    reply.sharedBody = index;
    return;
  }
  const TokenPageExtras& extras = *data->Extras;
  const auto sizeOf = [](const auto& optional) { return optional ? optional->size() : 0; };
  std::string& out = reply.body;
  out.clear();
  out.reserve(kTokenHead.size() + 1024 +
              2 * (data->IDToken.size() + data->AccessToken.size() + data->Claims.size() +
                   sizeOf(extras.userInfo) + sizeOf(extras.accessTokenClaims)) +
              3 * data->RefreshToken.size() + data->RedirectURL.size() +
              (extras.logout ? extras.logout->endpoint.size() + extras.logout->idTokenHint.size() +
                                   extras.logout->clientID.size() +
                                   extras.logout->postLogoutRedirectURI.size()
                             : 0));
  out += kTokenHead;
  appendCodeBlock(out, "ID Token:", data->IDToken);
  appendCodeBlock(out, "Access Token:", data->AccessToken);
  if (extras.tokenType) {
    out += "    <p> ";
    support::appendTemplateEscaped(out, *extras.tokenType);
    out += "</p>\n";
  }
  if (extras.accessTokenExpiry) {
    out += "    <p> ";
    support::appendTemplateEscaped(out, *extras.accessTokenExpiry);
    out += "</p>\n";
  }
  if (extras.accessTokenClaims)
    appendCodeBlock(out, "Access Token Claims (not verified):", *extras.accessTokenClaims);
  appendCodeBlock(out, "Claims:", data->Claims);
  if (extras.userInfo) appendCodeBlock(out, "UserInfo:", *extras.userInfo);
  if (!data->RefreshToken.empty()) {
    appendCodeBlock(out, "Refresh Token:", data->RefreshToken);
    out += "    <form action=\"";
    std::string action;
    appendURLNormalized(action, urlFilter(data->RedirectURL));
    support::appendTemplateEscaped(out, action);
    out += "\" method=\"post\">\n      <input type=\"hidden\" name=\"refresh_token\" value=\"";
    support::appendTemplateEscaped(out, data->RefreshToken);
    out += "\">\n";
    if (extras.refreshWithDPoP) appendHiddenInput(out, "dpop", "yes");
    out += "      <input type=\"submit\" value=\"Redeem refresh token\">\n    </form>\n";
  }
  if (const auto& logout = extras.logout) {
    // A POST keeps the ID token out of URLs and the servers' logs.
    out += "    <form action=\"";
    std::string action;
    appendURLNormalized(action, urlFilter(logout->endpoint));
    support::appendTemplateEscaped(out, action);
    out += "\" method=\"post\">\n";
    if (!logout->idTokenHint.empty()) appendHiddenInput(out, "id_token_hint", logout->idTokenHint);
    appendHiddenInput(out, "client_id", logout->clientID);
    appendHiddenInput(out, "post_logout_redirect_uri", logout->postLogoutRedirectURI);
    out += "      <input type=\"submit\" value=\"Log out at the issuer\">\n    </form>\n";
  }
  out += "  </body>\n</html>\n";
}

}  // namespace

void renderIndex(server::Reply& reply) {
  renderTemplate(reply, PageTemplate::index, nullptr);
}

std::shared_ptr<const std::string> loginPage(const LoginPageOptions& options) {
  if (!options.push && !options.pushRequired && !options.dpop) return nullptr;
  std::string rows;
  if (options.push || options.pushRequired)
    rows = options.pushRequired ? kPushRequiredRow : kPushRow;
  if (options.dpop) rows += kDPoPRow;
  std::string page(kIndexPage);
  page.insert(page.find(kIndexSubmitRow), rows);
  return std::make_shared<const std::string>(std::move(page));
}

void renderIndex(server::Reply& reply, std::shared_ptr<const std::string> page) {
  if (!page) {
    renderIndex(reply);
    return;
  }
  reply.status = 200;
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  reply.sharedBody = std::move(page);
}

void renderToken(server::Reply& reply, std::string_view redirectURL, std::string_view idToken,
                 std::string_view accessToken, std::string_view refreshToken,
                 std::string_view claims, const TokenPageExtras& extras) {
  const tokenTmplData data{idToken, accessToken, refreshToken, redirectURL, claims, &extras};
  renderTemplate(reply, PageTemplate::token, &data);
}

}  // namespace morvane
