#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/checks.hpp"
#include "cli/command.hpp"
#include "client/issuer_client.hpp"
#include "oauth2/oauth2.hpp"
#include "oidc/provider.hpp"
#include "oidc/verifier.hpp"
#include "server/http.hpp"
#include "server/routes.hpp"
#include "support/error.hpp"

namespace morvane {

// The application record: one per process, written during start-up only and
// read by every handler afterwards.
// (`app` keeps its lower-case spelling on purpose.)
struct app {
  std::string clientID;
  std::string clientSecret;
  std::string redirectURI;
  std::shared_ptr<const oidc::TokenVerifier> verifier;
  std::shared_ptr<const oidc::ProviderMetadata> provider;
  bool offlineAsScope = false;
  std::shared_ptr<client::IssuerClient> client;  // absent until start-up chooses one
  // The client's key for private_key_jwt (--client-key); null: the secret.
  std::shared_ptr<const oauth2::ClientKey> clientKey;
  // The key DPoP proofs are signed with (--dpop-key, or one made at
  // start-up); null when the issuer takes no ES256 proofs.
  std::shared_ptr<const jose::SigningKey> dpopKey;
  // What start-up judged of discovery, for the issuer checks of every login.
  std::shared_ptr<const checks::IssuerProfile> issuerProfile;
  // The login page as start-up made it for the issuer (null: the plain one).
  std::shared_ptr<const std::string> indexPage;
  // The login page's URL, where the issuer sends the browser after a logout:
  // the redirect URI's origin and "/". Set by start-up.
  std::string loginPageURL = "/";
  // The bound of discovery, of each token exchange and of each UserInfo request.
  std::chrono::milliseconds issuerBound = std::chrono::seconds(30);
  // The bound of all the exchanges of one callback together (the grant, the
  // key set, UserInfo).
  std::chrono::milliseconds callbackBound = std::chrono::seconds(60);

  // "/" and every path no other route takes: the login page, whatever the
  // method, path, query or body. A GET of "/" with a "state" (the issuer's
  // answer to a logout) adds a line above the form: "Logged out at the
  // issuer." when the logout cookie holds that state (the cookie is then
  // cleared), or that this browser did not send it.
  void handleIndex(server::Reply& reply, server::Request& request) const;

  // "/login": a 303 to the issuer's authorization endpoint with a fresh state
  // and PKCE code verifier, which two cookies bind to this browser; the
  // request carries the verifier's S256 challenge and a nonce derived from it,
  // then the form's "Extra parameters" (a max_age among them travels in the
  // state, for the callback to check). 400 for extra parameters that do not
  // read as a query, that would set the flow's own, or that name a parameter
  // twice (but "resource"); 403 for another site's request, whatever its method.
  void handleLogin(server::Reply& reply, server::Request& request) const;

  // "/login" when the issuer takes pushed authorization requests (RFC 9126):
  // a login that asks for it with the form's "par" box, or any login when
  // the issuer requires it, POSTs the request's parameters to the PAR
  // endpoint first (with client authentication, cancelled when the browser
  // leaves, under the issuer bound) and redirects with client_id and the
  // request_uri alone; 500 "failed to push authorization request: ..." and
  // no cookies when the push fails. Other logins are handleLogin's.
  support::Task<void> handleLoginPushing(server::Reply& reply, server::Request& request) const;

  // The callback path: GET exchanges an authorization code (after the
  // authorization response's issuer check of RFC 9207 and the state check,
  // with the PKCE verifier, and requires the login's nonce in the ID token), POST redeems a refresh
  // token (an answer without an ID token is shown without one); either ends in the token page or a
  // plain-text error. When the issuer has a UserInfo endpoint, the page also shows its answer for
  // the access token, or why there is none. A POST with "token_action" ("introspect", "revoke")
  // comes from a token's form on that page: the token is sent to the issuer's introspection or
  // revocation endpoint with client authentication, and the page says what the issuer answered
  // (500 "failed to introspect token: ..." or "failed to revoke token: ..." when it failed). A
  // coroutine: it waits for the issuer without holding a thread.
  support::Task<void> handleCallback(server::Reply& reply, server::Request& request) const;

  // The OAuth 2.0 client configuration for one request.
  oauth2::OAuthConfig oauth2Config(std::vector<std::string> scopes) const;
};

// The longest "Extra parameters" text the login page takes.
inline constexpr std::size_t kMaxExtraParams = 8192;

// The most indented text the UserInfo and access-token-claims blocks show,
// counted as the page sends it (escaped): what is read of either is at most
// 1 MiB, and a real one indents to a small multiple of itself; a megabyte of
// tiny elements deep down would indent to sixty times its size.
inline constexpr std::size_t kMaxIndentedExtra = 4 << 20;

// How the UserInfo block of the token page begins when the request failed.
inline constexpr std::string_view kUserInfoFailed = "failed to get userinfo: ";

// The name of the cookie that binds a login's state to the browser.
inline constexpr std::string_view kStateCookie = "morvane_state";

// The name of the cookie that keeps the status a pushed login's push was
// answered with (201 or 200), for the issuer checks of its callback.
inline constexpr std::string_view kPushCookie = "morvane_push";

// What a login's state ends with when the login asks for DPoP-bound tokens.
inline constexpr std::string_view kDPoPStateMark = "dpop";

// The name of the cookie that binds a logout's state to the browser, and
// its lifetime in seconds: the token page sets it, and the login page holds
// the state the issuer sends back after the logout to it.
inline constexpr std::string_view kLogoutCookie = "morvane_logout";
inline constexpr std::string_view kLogoutCookieAge = "3600";

// The name of the cookie in which earlier versions kept the max_age a login
// asked for; the state carries it now ("<random>.<seconds>"), and the
// callback clears this cookie when a browser still holds it.
inline constexpr std::string_view kMaxAgeCookie = "morvane_max_age";

// The name of the cookie that keeps a login's PKCE code verifier in the
// browser that started it; it never appears in a URL.
inline constexpr std::string_view kVerifierCookie = "morvane_pkce";

// A fresh state: 25 random bytes as unpadded base64url, 34 characters.
std::string newState();

// A fresh PKCE code verifier: 32 random bytes as unpadded base64url, 43
// characters (RFC 7636 section 4.1).
std::string newCodeVerifier();

// The nonce of the login whose code verifier is given: one-way derived from
// it, and distinct from its PKCE challenge.
std::string nonceFor(std::string_view codeVerifier);

// The settings that only start-up reads.
struct Settings {
  std::string issuerURL;
  std::string listen;
  std::string rootCAs;
  std::string tlsCert;
  std::string tlsKey;
  bool debug = false;
  // --client-key and --client-key-id.
  std::string clientKeyFile;
  std::string clientKeyID;
  // --dpop-key.
  std::string dpopKeyFile;
  // The bound of each fetch of the issuer's key set; no flag sets it.
  std::chrono::milliseconds keyFetchBound = oidc::kKeyFetchBound;
};

// Builds the morvane command: its flags are bound to a fresh `app` record and
// settings that the command owns, and its run action is the start-up routine.
// (`cmd` keeps its spelling on purpose.)
cli::Command cmd();

// Start-up's first half: the record and its routes, ready to serve. Refuses
// positional arguments, checks the redirect URI and the listen address, then
// gives the record its issuer client over `transport` (when null: the
// transport the flags ask for, trusting only the certificates of
// --issuer-root-ca when given and the host's otherwise; under --debug, behind
// the exchange log), discovers the issuer and fills in the provider and the
// verifier. Returns the routes of "/", "/login" and the callback (the
// redirect URI's path); they refer to `a`, which must outlive them.
support::Result<server::RouteTable> buildApp(app& a, const Settings& settings,
                                             std::span<const std::string> positional,
                                             std::shared_ptr<client::Transport> transport = {});

// Start-up's second half: checks the listen address's scheme (http or
// https), listens there (with the certificate and key of --tls-cert and
// --tls-key over HTTPS), prints `notes` once it listens, and serves `routes`.
// Returns only with an error: a failure to listen or the end of serving.
support::Error serveApp(const Settings& settings, server::RouteTable routes,
                        std::span<const std::string> notes = {});

// The lines start-up prints after it listens: each discovery check that
// ended in fail or warn, as "issuer check: <verdict> <id>: <observed> [<source>]".
std::vector<std::string> issuerCheckNotes(const app& a);

// The start-up routine: buildApp over the flags' transport, then serveApp.
// Returns only with an error: a start-up failure or the end of serving.
support::Result<void> runStartup(app& a, const Settings& settings,
                                 std::span<const std::string> positional);

}  // namespace morvane
