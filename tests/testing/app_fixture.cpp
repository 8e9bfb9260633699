/*
 * Builds what a test of the application starts from: a scripted issuer without a network, and the
 * application wired to it. A Discovery is rendered to JSON, scriptedIssuer() serves that text at
 * the discovery URL and leaves other requests to the test's script, and BuiltApp hands such a
 * transport to buildApp(). The issuer URLs in Discovery and AppFlags have to agree, or the
 * discovery request ends up in the script. codeBlock() serves the other end, reading values back
 * out of a rendered page.
 */
#include "testing/app_fixture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "oidc/provider.hpp"

namespace morvane::testing_support {

// The paths are appended as they are, so a trailing slash in issuerURL would double up, as in
// "//auth". The optional members keep their defaults and stay out of the document.
Discovery Discovery::under(const std::string& issuerURL) {
  return Discovery{.issuer = issuerURL,
                   .authorizationEndpoint = issuerURL + "/auth",
                   .tokenEndpoint = issuerURL + "/token",
                   .jwksURI = issuerURL + "/keys"};
}

std::string Discovery::json() const {
  nlohmann::json document = {{"issuer", issuer},
                             {"authorization_endpoint", authorizationEndpoint},
                             {"token_endpoint", tokenEndpoint},
                             {"jwks_uri", jwksURI}};
  if (!scopesSupported.empty()) document["scopes_supported"] = scopesSupported;
  if (!userInfoEndpoint.empty()) document["userinfo_endpoint"] = userInfoEndpoint;
  if (!endSessionEndpoint.empty()) document["end_session_endpoint"] = endSessionEndpoint;
  if (!parEndpoint.empty()) document["pushed_authorization_request_endpoint"] = parEndpoint;
  // Asks whether a value was set, not what it is: a set false is written out as false.
  if (requirePAR) document["require_pushed_authorization_requests"] = *requirePAR;
  if (issParameterSupported)
    document["authorization_response_iss_parameter_supported"] = *issParameterSupported;
  if (!assertionAlgs.empty())
    document["token_endpoint_auth_signing_alg_values_supported"] = assertionAlgs;
  if (!dpopAlgs.empty()) document["dpop_signing_alg_values_supported"] = dpopAlgs;
  if (!introspectionEndpoint.empty()) document["introspection_endpoint"] = introspectionEndpoint;
  if (!revocationEndpoint.empty()) document["revocation_endpoint"] = revocationEndpoint;
  return document.dump();
}

std::shared_ptr<ScriptedTransport> scriptedIssuer(Discovery discovery,
                                                  ScriptedTransport::Script script) {
  // URL and document are worked out once, here, so the discovery answer can't change later.
  return std::make_shared<ScriptedTransport>(
      [url = oidc::discoveryURL(discovery.issuer), document = discovery.json(),
       script = std::move(script)](const client::Request& request) {
        if (request.url == url) {
          return support::Result<client::Response>(
              reply(200, document, {{"Content-Type", "application/json"}}));
        }
        return script(request);
      });
}

BuiltApp::BuiltApp(std::shared_ptr<client::Transport> transport, const AppFlags& flags) {
  a.clientID = flags.clientID;
  a.clientSecret = flags.clientSecret;
  a.redirectURI = flags.redirectURI;
  a.issuerBound = flags.issuerBound;
  a.callbackBound = flags.callbackBound;
  Settings settings;
  settings.issuerURL = flags.issuerURL;
  settings.listen = "http://127.0.0.1:0";
  settings.keyFetchBound = flags.keyFetchBound;
  settings.clientKeyFile = flags.clientKeyFile;
  settings.clientKeyID = flags.clientKeyID;
  settings.dpopKeyFile = flags.dpopKeyFile;
  auto built = buildApp(a, settings, {}, std::move(transport));
  if (!built) {
    // ADD_FAILURE() doesn't stop the test: the constructor returns with default-constructed routes
    // and the test body goes on.
    ADD_FAILURE() << "building the application: " << built.error().message();
    return;
  }
  routes = std::move(*built);
}

std::optional<std::string> codeBlock(const std::string& page, std::string_view label) {
  const std::string open = "<p> " + std::string(label) + " <pre><code>";
  const std::size_t start = page.find(open);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  // Without a closing tag find() gives npos and substr() clamps the count, so the text runs to the
  // end of the page.
  std::string text = page.substr(from, page.find("</code></pre></p>", from) - from);
  // The ampersand is undone last: "&amp;lt;" has to end as "&lt;", and undoing "&amp;" first would
  // turn it into "<".
  for (const auto& [entity, c] :
       std::initializer_list<std::pair<std::string_view, char>>{{"&#34;", '"'},
                                                                {"&#39;", '\''},
                                                                {"&#43;", '+'},
                                                                {"&lt;", '<'},
                                                                {"&gt;", '>'},
                                                                {"&amp;", '&'}}) {
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;)
      text.replace(at, entity.size(), 1, c);
  }
  return text;
}

}  // namespace morvane::testing_support
