// Name resolution and the small address helpers with which an area turns
// entry texts into addresses: the host-name test, IP literals, lookups with
// a time limit and a TCP reachability check.
//
// `Resolver` implementations must be safe to call from any thread; the
// helpers are stateless.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace rive2duraz::addr_manager {

// Looks names up; blocking, so it is called from tasks only.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The name's addresses as IP texts, in the answer's order.
  virtual utils::Result<std::vector<std::string>> LookupHost(const std::string& host) = 0;
};

// The system's resolver (hosts file and DNS). Shared and never destroyed.
std::shared_ptr<Resolver> SystemResolver();

// The lookup of host when it ends within timeout; a timeout error otherwise.
// The lookup runs in a pool task that may outlive the call.
utils::Result<std::vector<std::string>> LookupHostWithin(const std::shared_ptr<Resolver>& resolver,
                                                         const std::string& host, std::chrono::milliseconds timeout);

inline const utils::Error& kErrLookupTimeout = ::utils::ErrorConstant("lookup timed out");

// One or more labels of 1 to 63 letters, digits and inner hyphens, each
// followed by a dot, then a last label of at least two letters. A text with
// a port, or an IP literal, is no host name.
bool IsHostName(std::string_view text);

// True for an IPv4 or IPv6 literal.
bool CheckIsIP(std::string_view text);

// Splits "host:port" or "[v6]:port"; false when there is no port separator.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

// True when a TCP connection to address ("host:port"; the host may be a name)
// opens within timeout; the connection is closed at once.
bool DialWithin(const std::string& address, std::chrono::milliseconds timeout,
                const std::shared_ptr<Resolver>& resolver = SystemResolver());

}  // namespace rive2duraz::addr_manager
