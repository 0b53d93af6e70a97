/*
 * Parses ip with Asio and keeps only the error, so a host name or an empty string fails without
 * any lookup.
 */
#include "rive2duraz/engine/net/ip_address.h"

#include <boost/asio/ip/address_v4.hpp>

namespace rive2duraz::engine {

utils::Status CheckIPv4(const std::string& ip) {
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(ip, ec);
  if (ec) return utils::Fail(ec.message());
  return {};
}

}  // namespace rive2duraz::engine
