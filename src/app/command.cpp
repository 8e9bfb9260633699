/*
 * Builds the program's command line around one heap-allocated state. Each flag is registered with
 * a pointer to a field of that state, and the handler passes the same state, with the positional
 * arguments, to runStartup.
 */
#include <memory>

#include "app/app.hpp"

namespace morvane {

cli::Command cmd() {
  struct State {
    app record;
    // The request handlers work from the app record; these values go to runStartup.
    Settings settings;
  };
  // The command owns the record and the settings: its flags point into them.
  auto state = std::make_shared<State>();
  // The handler captures the shared pointer by value, so its copy keeps the flags' targets alive
  // after cmd() returns. Captured by reference, it would dangle, and so would each field address
  // registered below.
  cli::Command command("morvane", "An example OpenID Connect client",
                       [state](std::span<const std::string> positional) {
                         return runStartup(state->record, state->settings, positional);
                       });
  app& a = state->record;
  Settings& s = state->settings;
  command.addTextFlag("client-id", &a.clientID, "morvane", "OAuth2 client ID of this application.");
  // The default secret belongs to the demo provider's client; it is never shown.
  command.addTextFlag("client-secret", &a.clientSecret, "cXLnmQhduZ2xSQ6zFExdiTYa",
                      "OAuth2 client secret of this application.", /*showDefault=*/false);
  // The login handlers also derive the attributes of the state, verifier and push cookies from
  // this URL, both when setting and when clearing them, so a change here affects more than the
  // redirect URI sent to the issuer.
  command.addTextFlag("redirect-uri", &a.redirectURI, "http://127.0.0.1:5555/callback",
                      "Callback URL for OAuth2 responses.");
  command.addTextFlag("dpop-key", &s.dpopKeyFile, "",
                      "EC P-256 private key (PEM) for DPoP proofs, shared by instances behind one "
                      "load balancer. Defaults to a key made at start-up.");
  command.addTextFlag("issuer", &s.issuerURL, "http://127.0.0.1:5556/vesk",
                      "URL of the OpenID Connect issuer.");
  command.addTextFlag("listen", &s.listen, "http://127.0.0.1:5555",
                      "HTTP(S) address to listen at.");
  command.addTextFlag("tls-cert", &s.tlsCert, "", "X509 cert file to present when serving HTTPS.");
  command.addTextFlag("tls-key", &s.tlsKey, "", "Private key for the HTTPS cert.");
  command.addTextFlag("issuer-root-ca", &s.rootCAs, "",
                      "Root certificate authorities for the issuer. Defaults to host certs.");
  command.addTextFlag("client-key", &s.clientKeyFile, "",
                      "Private key (PEM) of this application: sign client assertions "
                      "(private_key_jwt) instead of sending the secret.");
  command.addTextFlag("client-key-id", &s.clientKeyID, "",
                      "Key ID (kid) of the client key. Defaults to its RFC 7638 thumbprint.");
  command.addBoolFlag("debug", &s.debug, false,
                      "Print all request and responses from the OpenID Connect issuer.");
  command.setVersion(MORVANE_VERSION);
  return command;
}

}  // namespace morvane
