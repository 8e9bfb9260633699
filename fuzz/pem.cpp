// The root certificates file: certificates read from PEM text must be DER
// that parses.

#include <string_view>

#include "client/root_cas.hpp"
#include "fuzz.hpp"
#include "support/openssl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 256 << 10) return 0;
  for (const std::string& der : client::certificatesFromPEM(fuzz::text(data, size))) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const support::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    fuzz::check(cert != nullptr, "every certificate read parses as X.509");
  }
  return 0;
}
