#include <openssl/crypto.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "app/pages.hpp"
#include "client/curl_transport.hpp"
#include "client/debug_transport.hpp"
#include "client/root_cas.hpp"
#include "server/server.hpp"
#include "support/file.hpp"
#include "support/logger.hpp"
#include "support/quote.hpp"
#include "support/url.hpp"

namespace morvane {
namespace {

using support::concat;
using support::fail;
using support::Result;

// "/" and "/login" belong to the login page; the callback needs a route of its own.
// The route table answers a path that is not in canonical form with a redirect
// before any handler runs, so such a callback path could never be reached.
Result<void> checkCallbackPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path == "/" || path == "/login" ||
      !support::isCanonicalPath(path)) {
    return fail(concat("redirect-uri path ", support::quote(path),
                       " cannot be used as the callback route"));
  }
  return {};
}

// Every browser waiting for the issuer holds two descriptors: the soft limit
// a shell hands down (often 1,024) would be met long before memory or the
// hard limit, so the server takes what the hard limit allows, as servers do.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

// The transport the flags ask for: only the certificates of --issuer-root-ca
// when given, the host's otherwise; curl's set-up is checked here, before
// anything is served.
Result<std::shared_ptr<client::Transport>> flagsTransport(const Settings& settings) {
  Result<std::shared_ptr<client::CurlTransport>> chosen = client::defaultTransport();
  if (!settings.rootCAs.empty()) chosen = client::rootedTransport(settings.rootCAs);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (auto ready = (*chosen)->setupError(); !ready) return std::unexpected(ready.error());
  return std::shared_ptr<client::Transport>(std::move(*chosen));
}

constexpr std::size_t kMaxKeyFile = 1 << 20;

// The key of --client-key, read and checked before anything is sent.
Result<std::shared_ptr<const jose::SigningKey>> readClientKey(const Settings& settings) {
  if (settings.clientKeyFile.empty()) {
    if (!settings.clientKeyID.empty()) return fail("--client-key-id needs --client-key");
    return nullptr;
  }
  // A key's PEM is a few kilobytes: a device or a log given by mistake ends here.
  auto pem = support::readFile(settings.clientKeyFile, kMaxKeyFile);
  if (!pem) return std::unexpected(support::wrap("failed to read client-key", pem.error()));
  auto key = jose::SigningKey::fromPEM(
      *pem, concat("client-key ", support::quote(settings.clientKeyFile)));
  // The file's bytes are a secret: gone from memory once read.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) return std::unexpected(std::move(key.error()));
  return std::make_shared<const jose::SigningKey>(std::move(*key));
}

// The key of --dpop-key, read and checked before anything is sent: proofs
// here are ES256. Null without the flag.
Result<std::shared_ptr<const jose::SigningKey>> readDPoPKey(const Settings& settings) {
  if (settings.dpopKeyFile.empty()) return nullptr;
  auto pem = support::readFile(settings.dpopKeyFile, kMaxKeyFile);
  if (!pem) return std::unexpected(support::wrap("failed to read dpop-key", pem.error()));
  const std::string what = concat("dpop-key ", support::quote(settings.dpopKeyFile));
  auto key = jose::SigningKey::fromPEM(*pem, what);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->kind() != jose::SigningKey::Kind::p256) {
    return fail(concat(what, " is an ", key->kindName(),
                       " key; DPoP proofs are signed with ES256, which takes an EC P-256 key"));
  }
  return std::make_shared<const jose::SigningKey>(std::move(*key));
}

// The assertion's algorithm for the issuer's list, and the rest it carries.
Result<std::shared_ptr<const oauth2::ClientKey>> clientKeyFor(
    std::shared_ptr<const jose::SigningKey> key, const Settings& settings,
    const oidc::ProviderMetadata& provider, std::string_view clientID) {
  const std::vector<std::string>& listed = provider.tokenEndpointAuthSigningAlgs;
  const auto alg = jose::algorithmFor(*key, listed);
  if (!alg) {
    if (listed.empty()) {
      return fail(concat("the client key (", key->kindName(),
                         ") signs with EdDSA, which the issuer does not list: its discovery "
                         "document has no \"token_endpoint_auth_signing_alg_values_supported\""));
    }
    return fail(concat("the client key (", key->kindName(),
                       ") fits none of the algorithms the issuer lists in "
                       "\"token_endpoint_auth_signing_alg_values_supported\": ",
                       support::quoteList(listed)));
  }
  auto out = std::make_shared<oauth2::ClientKey>();
  out->alg = *alg;
  out->keyID = settings.clientKeyID.empty() ? key->thumbprint() : settings.clientKeyID;
  // The issuer identifier, as FAPI 2.0 and the update of RFC 7523 ask: the
  // one audience every endpoint of the issuer shares.
  out->audience = provider.issuer;
  out->key = std::move(key);
  // One assertion now: what would fail every login (a client ID or key ID
  // that JSON cannot carry, a key OpenSSL will not sign with) ends start-up.
  if (auto made = oauth2::clientAssertion(*out, clientID, std::chrono::system_clock::now()); !made)
    return std::unexpected(support::wrap("the client key cannot sign an assertion", made.error()));
  return out;
}

}  // namespace

Result<server::RouteTable> buildApp(app& a, const Settings& settings,
                                    std::span<const std::string> positional,
                                    std::shared_ptr<client::Transport> transport) {
  if (!positional.empty()) return fail("surplus arguments provided");

  auto redirect = support::parseURL(a.redirectURI);
  if (!redirect) return std::unexpected(support::wrap("parse redirect-uri", redirect.error()));

  auto listen = support::parseURL(settings.listen);
  if (!listen) return std::unexpected(support::wrap("parse listen address", listen.error()));

  if (auto ok = checkCallbackPath(redirect->path); !ok) return std::unexpected(ok.error());
  a.loginPageURL = redirect->scheme.empty() || redirect->host.empty()
                       ? std::string("/")
                       : concat(redirect->scheme, "://", redirect->host, "/");

  auto clientKey = readClientKey(settings);
  if (!clientKey) return std::unexpected(std::move(clientKey.error()));
  auto dpopKey = readDPoPKey(settings);
  if (!dpopKey) return std::unexpected(std::move(dpopKey.error()));

  if (!transport) {
    auto chosen = flagsTransport(settings);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    transport = std::move(*chosen);
  }
  if (settings.debug) transport = std::make_shared<client::debugTransport>(std::move(transport));
  a.client = std::make_shared<client::IssuerClient>(std::move(transport));

  // Discovery runs to its end before anything is served, on a loop of its own
  // that closes its connection when it ends.
  auto provider = [&] {
    boost::asio::io_context loop;
    return support::runToEnd(
        loop, oidc::discover(settings.issuerURL, a.client, a.issuerBound, settings.keyFetchBound));
  }();
  if (!provider) {
    return fail(concat("failed to query provider ", support::quote(settings.issuerURL), ": ",
                       provider.error().message()));
  }
  auto scopes = oidc::scopesSupported(*provider);
  if (!scopes)
    return std::unexpected(
        support::wrap("failed to parse provider scopes_supported", scopes.error()));
  a.offlineAsScope = oidc::offlineAsScope(*scopes);
  if (*clientKey) {
    auto chosen = clientKeyFor(std::move(*clientKey), settings, *provider, a.clientID);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    a.clientKey = std::move(*chosen);
  }
  // DPoP is offered when the issuer takes the proofs this client signs, with
  // the flag's key or one made now.
  if (std::ranges::find(provider->dpopSigningAlgs, "ES256") != provider->dpopSigningAlgs.end()) {
    if (!*dpopKey) {
      auto made = jose::SigningKey::generateP256();
      if (!made) return std::unexpected(support::wrap("failed to make a DPoP key", made.error()));
      *dpopKey = std::make_shared<const jose::SigningKey>(std::move(*made));
    }
    a.dpopKey = std::move(*dpopKey);
  }
  const bool push = !provider->pushedAuthorizationRequestEndpoint.empty();
  a.indexPage = loginPage(
      LoginPageOptions{.push = push,
                       .pushRequired = push && provider->requirePushedAuthorizationRequests,
                       .dpop = a.dpopKey != nullptr});
  a.issuerProfile = std::make_shared<const checks::IssuerProfile>(
      checks::judgeDiscovery(provider->discoveryContentType, provider->rawDocument));
  auto metadata = std::make_shared<const oidc::ProviderMetadata>(std::move(*provider));
  a.provider = metadata;
  a.verifier = std::make_shared<const oidc::TokenVerifier>(a.clientID, metadata->issuer,
                                                           metadata->keySet, metadata->signingAlgs);

  server::RouteTable routes;
  const app& record = a;
  auto index = [&record](server::Reply& w, server::Request& r) { record.handleIndex(w, r); };
  auto login = [&record](server::Reply& w, server::Request& r) { record.handleLogin(w, r); };
  auto pushingLogin = [&record](server::Reply& w, server::Request& r) {
    return record.handleLoginPushing(w, r);
  };
  auto callback = [&record](server::Reply& w, server::Request& r) {
    return record.handleCallback(w, r);
  };
  // Only what waits for the issuer is a coroutine: the callback, and the
  // login when it may push its request first.
  for (auto ok :
       {routes.handle("/", index),
        push ? routes.handleAsync("/login", pushingLogin) : routes.handle("/login", login),
        routes.handleAsync(redirect->path, callback)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  return routes;
}

std::vector<std::string> issuerCheckNotes(const app& a) {
  std::vector<std::string> notes;
  if (!a.issuerProfile) return notes;
  for (const checks::Verdict verdict : {checks::Verdict::fail, checks::Verdict::warn}) {
    a.issuerProfile->report.forEach(verdict, [&](const checks::Entry& e) {
      notes.push_back(concat("issuer check: ", checks::verdictName(e.verdict), " ", e.check.id,
                             ": ", e.observed, " [", e.check.source, "]"));
    });
  }
  return notes;
}

support::Error serveApp(const Settings& settings, server::RouteTable routes,
                        std::span<const std::string> notes) {
  auto listen = support::parseURL(settings.listen);
  if (!listen) return support::wrap("parse listen address", listen.error());
  const bool https = listen->scheme == "https";
  if (listen->scheme != "http" && !https) {
    return support::Error(
        concat("listen address ", support::quote(settings.listen), " is not using http or https"));
  }
  raiseOpenFileLimit();
  support::standardLogger().print(concat("listening on ", settings.listen));
  server::Server server(std::move(routes));
  if (auto ok = server.listen(listen->host, https); !ok) return ok.error();
  if (https) {
    if (auto ok = server.loadCertificate(settings.tlsCert, settings.tlsKey); !ok) return ok.error();
  }
  // Once the address is taken: a failure to listen follows its line as always.
  for (const std::string& note : notes) support::standardLogger().print(note);
  return server.serve();
}

Result<void> runStartup(app& a, const Settings& settings, std::span<const std::string> positional) {
  auto routes = buildApp(a, settings, positional);
  if (!routes) return std::unexpected(std::move(routes.error()));
  return std::unexpected(serveApp(settings, std::move(*routes), issuerCheckNotes(a)));
}

}  // namespace morvane
