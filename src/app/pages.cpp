/*
 * Builds the login page, the token page and the page that answers a token action, writing each
 * into a server reply. The login page is normally one immutable string that replies share through
 * sharedBody; with a notice it is assembled in the reply's own body. The other two pages are
 * appended to body from top to bottom, so the order of the calls is the order on the page. They
 * share the page head and the helpers for code blocks and forms, and the hidden fields of one
 * page's forms carry what a later page needs.
 */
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
  // Must not be null when the token page is rendered: renderTemplate dereferences it without a
  // test. renderToken points it at its own parameter.
  const TokenPageExtras* Extras;
};

enum class PageTemplate { index, token };

// Two searches depend on this exact text, spaces and line breaks included: loginPage looks for
// kIndexSubmitRow in it, and the renderIndex that takes a notice looks for the form's opening tag.
// Change them together. The page goes out as it stands, so the placeholder's ampersand is already
// written as an entity.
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

// Each optional row is a whole paragraph ending in a newline, so rows can be joined and inserted
// without separators. A browser sends nothing for an unticked box, so a missing "par" means no.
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

// Browsers leave disabled inputs out of a submitted form, so this box looks ticked but no "par"
// field arrives. Whoever handles the login has to know from elsewhere that pushing is required.
constexpr std::string_view kPushRequiredRow = R"(      <p>
        <label>Push the authorization request (PAR):</label>
        <input type="checkbox" name="par" value="yes" checked disabled>
        <span>the issuer requires it: every login is pushed</span>
      </p>
)";

// Leaves body and html open; each renderer that starts with it appends the closing tags as its
// last step.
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

// Only the text is escaped; the label goes in as markup, and the callers here pass literals. The
// pre element keeps the line breaks and indentation of JSON texts.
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

// A percent sign is not in the kept set, so it survives only as part of a valid escape: "a b%20%"
// becomes "a%20b%20%25". Lower case applies to the escapes made here, so a UTF-8 "é" becomes
// "%c3%a9".
void appendURLNormalized(std::string& out, std::string_view url) {
  static constexpr support::PercentEscaping kNormalized{
      .keep = support::ByteSet::alnumAnd("-._~!#$&*+,/:;=?@[]"),
      .hexCase = support::HexCase::lower,
      .keepValidEscapes = true};
  support::appendPercentEscaped(out, url, kNormalized);
}

namespace {

// A form's opening tag: its action escaped as the refresh form's always was.
void appendFormStart(std::string& out, std::string_view url, std::string_view method) {
  out += "    <form action=\"";
  // The URL is encoded into a scratch string first, then escaped for the attribute. Both passes
  // are needed, since the URL encoding keeps "&", which still has a meaning in HTML.
  std::string action;
  appendURLNormalized(action, urlFilter(url));
  support::appendTemplateEscaped(out, action);
  out.append("\" method=\"").append(method).append("\">\n");
}

void appendRefreshForm(std::string& out, std::string_view redirectURI,
                       std::string_view refreshToken, bool dpop, std::string_view idToken = {}) {
  appendFormStart(out, redirectURI, "post");
  appendHiddenInput(out, "refresh_token", refreshToken);
  if (dpop) appendHiddenInput(out, "dpop", "yes");
  // The token page passes an ID token when it has one; renderTokenAction passes none, so its
  // refresh form lacks this field.
  if (!idToken.empty()) appendHiddenInput(out, "id_token", idToken);
  out += "      <input type=\"submit\" value=\"Redeem refresh token\">\n    </form>\n";
}

// One token's form, with a button for each endpoint the issuer has.
void appendTokenActionsForm(std::string& out, std::string_view redirectURI, std::string_view token,
                            std::string_view hint, TokenActions actions, bool dpop) {
  // The hint also picks the wording of the buttons; an empty or unknown hint reads as plain
  // "token".
  const std::string_view what = hint == "access_token"    ? "access token"
                                : hint == "refresh_token" ? "refresh token"
                                                          : "token";
  appendFormStart(out, redirectURI, "post");
  appendHiddenInput(out, "token", token);
  if (!hint.empty()) appendHiddenInput(out, "token_type_hint", hint);
  // Kept for the refresh form of the page that answers.
  if (dpop) appendHiddenInput(out, "dpop", "yes");
  // Both buttons use the name "token_action", and a browser sends only the pressed one, which is
  // how one form serves two endpoints. Callers test actions first, so the form never appears
  // without a button.
  if (actions.introspect) {
    out.append(
           "      <button type=\"submit\" name=\"token_action\" value=\"introspect\">Introspect ")
        .append(what)
        .append("</button>\n");
  }
  if (actions.revoke) {
    out.append("      <button type=\"submit\" name=\"token_action\" value=\"revoke\">Revoke ")
        .append(what)
        .append("</button>\n");
  }
  out += "    </form>\n";
}

// Used by both logout forms so that they send the same parameters. The client ID and the return
// URL are written even when empty; the hint and the state are left out then.
void appendLogoutParams(std::string& out, const TokenPageExtras::Logout& logout) {
  if (!logout.idTokenHint.empty()) appendHiddenInput(out, "id_token_hint", logout.idTokenHint);
  appendHiddenInput(out, "client_id", logout.clientID);
  appendHiddenInput(out, "post_logout_redirect_uri", logout.postLogoutRedirectURI);
  if (!logout.state.empty()) appendHiddenInput(out, "state", logout.state);
}

// The two logout forms. A POST keeps the ID token out of URLs and the
// servers' logs; some issuers take the logout as a GET only. A GET form
// replaces its action's query with its fields: the endpoint's own query
// pairs go in as fields first.
void appendLogoutForms(std::string& out, const TokenPageExtras::Logout& logout) {
  appendFormStart(out, logout.endpoint, "post");
  appendLogoutParams(out, logout);
  out += "      <input type=\"submit\" value=\"Log out at the issuer\">\n    </form>\n";

  const std::size_t question = logout.endpoint.find('?');
  // Without a question mark the position is npos, and substr then yields the whole endpoint.
  appendFormStart(out, logout.endpoint.substr(0, question), "get");
  if (question != std::string_view::npos) {
    std::string_view query = logout.endpoint.substr(question + 1);
    // A fragment is not part of the query. For "/end?tenant=a%20b&flag#top" the action is "/end"
    // and the query "tenant=a%20b&flag", giving the fields tenant with "a b" and flag with an
    // empty value. Values are decoded because the browser encodes them again on submission;
    // "a%20b" left as it is would arrive as "a%2520b".
    query = query.substr(0, query.find('#'));
    // Name and value have a scratch each, so decoding the value cannot overwrite text that the
    // name may still view.
    std::string nameScratch, valueScratch;
    for (std::string_view rest = query; !rest.empty();) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      // After the last pair the rest becomes empty, which ends the loop.
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const std::size_t eq = pair.find('=');
      std::string_view name, value;
      // A pair that does not decode goes as it stands.
      if (!support::queryUnescape(pair.substr(0, eq), nameScratch, name)) name = pair.substr(0, eq);
      if (eq != std::string_view::npos &&
          !support::queryUnescape(pair.substr(eq + 1), valueScratch, value))
        value = pair.substr(eq + 1);
      // Skips the empty pairs that "&&" leaves, and pairs with nothing before the equals sign.
      if (!name.empty()) appendHiddenInput(out, name, value);
    }
  }
  appendLogoutParams(out, logout);
  out += "      <input type=\"submit\" value=\"Log out with GET\">\n    </form>\n";
}

// Writes a page into the reply with status 200 and "text/html; charset=utf-8".
// Each insertion is escaped for where it stands: element text and attribute
// values by appendTemplateEscaped, the refresh form's action by urlFilter,
// appendURLNormalized and appendTemplateEscaped.
void renderTemplate(server::Reply& reply, PageTemplate page, const tokenTmplData* data) {
  reply.status = 200;
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  // A token page without data falls back to the login page, so data is not null below this block.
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
  // An estimate to avoid repeated growth while appending: the factors leave room for escaping and
  // for texts that appear more than once. A low guess costs only another allocation, but a new
  // block on the page should be counted here too.
  out.reserve(
      kTokenHead.size() + 1024 +
      2 * (data->IDToken.size() + data->AccessToken.size() + data->Claims.size() +
           sizeOf(extras.userInfo) + sizeOf(extras.accessTokenClaims) +
           extras.refreshIDToken.size()) +
      (extras.issuerChecks ? checks::pageBytes(extras.sharedChecks, *extras.issuerChecks) : 0) +
      3 * data->RefreshToken.size() + data->RedirectURL.size() +
      (extras.tokenActions
           ? data->AccessToken.size() + data->RefreshToken.size() + 2 * data->RedirectURL.size()
           : 0) +
      (extras.logout
           ? 2 * (extras.logout->endpoint.size() + extras.logout->idTokenHint.size() +
                  extras.logout->clientID.size() + extras.logout->postLogoutRedirectURI.size() +
                  extras.logout->state.size())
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
  if (extras.tokenActions) {
    // The access token's form never carries the DPoP flag, because the answering page shows a
    // refresh form only for a refresh token.
    appendTokenActionsForm(out, data->RedirectURL, data->AccessToken, "access_token",
                           extras.tokenActions, false);
  }
  appendCodeBlock(out, "Claims:", data->Claims);
  if (extras.userInfo) appendCodeBlock(out, "UserInfo:", *extras.userInfo);
  if (!data->RefreshToken.empty()) appendCodeBlock(out, "Refresh Token:", data->RefreshToken);
  // The size estimate, the visible block and the download link all take the same two arguments, so
  // they describe the same checks.
  if (extras.issuerChecks != nullptr) {
    // The block escaped, the URL in base64: both ready for where they stand.
    out += "    <p> Issuer Checks: <pre><code>";
    checks::appendBlock(out, extras.sharedChecks, *extras.issuerChecks);
    out += "</code></pre></p>\n    <p><a download=\"issuer-checks.json\" href=\"";
    checks::appendDataURL(out, extras.sharedChecks, *extras.issuerChecks);
    out += "\">Download the checks (JSON)</a></p>\n";
  }
  // An empty refresh token removes its block above and both of its forms here. The actions form
  // takes the DPoP flag along so that renderTokenAction can offer the refresh form with the same
  // setting.
  if (!data->RefreshToken.empty()) {
    appendRefreshForm(out, data->RedirectURL, data->RefreshToken, extras.refreshWithDPoP,
                      extras.refreshIDToken);
    if (extras.tokenActions) {
      appendTokenActionsForm(out, data->RedirectURL, data->RefreshToken, "refresh_token",
                             extras.tokenActions, extras.refreshWithDPoP);
    }
  }
  if (extras.logout) appendLogoutForms(out, *extras.logout);
  out += "  </body>\n</html>\n";
}

}  // namespace

void renderIndex(server::Reply& reply) {
  renderTemplate(reply, PageTemplate::index, nullptr);
}

// A null result is a valid answer: the renderIndex overloads that take a page use the plain one
// for it. A required push wins over an optional one, so pushRequired with dpop gives the fixed PAR
// row followed by the DPoP row.
std::shared_ptr<const std::string> loginPage(const LoginPageOptions& options) {
  if (!options.push && !options.pushRequired && !options.dpop) return nullptr;
  std::string rows;
  if (options.push || options.pushRequired)
    rows = options.pushRequired ? kPushRequiredRow : kPushRow;
  if (options.dpop) rows += kDPoPRow;
  std::string page(kIndexPage);
  // The searched text begins at the paragraph around the submit button, so the rows land before
  // that paragraph and not inside it. If the text were not found, insert would throw
  // std::out_of_range.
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

void renderIndex(server::Reply& reply, const std::shared_ptr<const std::string>& page,
                 std::string_view notice) {
  const std::string_view base = page ? std::string_view(*page) : kIndexPage;
  // The optional rows stand inside the form, after this tag, so the search works alike on the
  // plain page and on one from loginPage. The tag has to be present, as substr throws when given
  // npos.
  const std::size_t form = base.find("    <form action=\"/login\"");
  reply.status = 200;
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  // This page differs per request and goes into body, so the reply must not keep a shared page as
  // well.
  reply.sharedBody.reset();
  std::string& out = reply.body;
  out.clear();
  // The 16 covers the added paragraph tags, which take 7 and 5 bytes with their indentation and
  // newline.
  out.reserve(base.size() + 16 + support::templateEscapedSize(notice));
  out.append(base.substr(0, form)).append("    <p>");
  support::appendTemplateEscaped(out, notice);
  out.append("</p>\n").append(base.substr(form));
}

void renderTokenAction(server::Reply& reply, const TokenActionPage& page) {
  reply.status = 200;
  reply.setHeader("Content-Type", "text/html; charset=utf-8");
  std::string& out = reply.body;
  out.clear();
  out.reserve(kTokenHead.size() + 1024 +
              2 * ((page.introspection ? page.introspection->size() : 0) + page.verdict.size()) +
              4 * page.token.size() + 2 * page.redirectURI.size());
  out += kTokenHead;
  if (page.introspection) appendCodeBlock(out, "Introspection:", *page.introspection);
  out += "    <p> ";
  support::appendTemplateEscaped(out, page.verdict);
  out += "</p>\n";
  // The refresh form comes back only for a refresh token, so the user can still redeem it after
  // asking about it.
  if (page.tokenTypeHint == "refresh_token")
    appendRefreshForm(out, page.redirectURI, page.token, page.refreshWithDPoP);
  if (page.actions) {
    appendTokenActionsForm(out, page.redirectURI, page.token, page.tokenTypeHint, page.actions,
                           page.refreshWithDPoP);
  }
  out += "    <p><a href=\"/\">Back to the login page</a></p>\n  </body>\n</html>\n";
}

void renderToken(server::Reply& reply, std::string_view redirectURI, std::string_view idToken,
                 std::string_view accessToken, std::string_view refreshToken,
                 std::string_view claims, const TokenPageExtras& extras) {
  // The members are filled by position, and the redirect URL is first among the parameters but
  // fourth here. All five are string views, so the compiler would not notice a swap. The views and
  // the pointer are used only until renderTemplate returns, so a defaulted extras argument lives
  // long enough.
  const tokenTmplData data{idToken, accessToken, refreshToken, redirectURI, claims, &extras};
  renderTemplate(reply, PageTemplate::token, &data);
}

}  // namespace morvane
