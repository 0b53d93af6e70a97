// The release side of UPnP port mapping: the table of mappings the node has
// recorded at its Internet Gateway Device and `Reclaim`, which asks the
// gateway to delete each of them with the SOAP action DeletePortMapping of
// its WANIPConnection:1 service. The table is safe to share between
// threads; the requests run in the caller's thread, one after the other.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rive2duraz::upnp {

inline constexpr const char* kWANIPConnection = "urn:schemas-upnp-org:service:WANIPConnection:1";
// A gateway that hangs must not hold the caller for ever.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{10};

// An XML element as the request body needs it; attribute values are
// stored with their double quotes and nothing is escaped.
struct Node {
  std::string Name;
  std::string Content{};
  std::map<std::string, std::string> Attr{};
  std::vector<Node> Child{};
  std::string BuildXML() const;
};

struct Gateway {
  std::string Host;  // host:port of the gateway's HTTP server
};

class MappingPortStruct {
 public:
  void addMapping(int localPort, int remotePort, const std::string& protocol);
  void delMapping(int remotePort, const std::string& protocol);
  // protocol -> {local ports, remote ports}
  std::map<std::string, std::pair<std::vector<int>, std::vector<int>>> Snapshot() const;

 private:
  mutable std::mutex lock;
  std::map<std::string, std::pair<std::vector<int>, std::vector<int>>> mappingPorts;  // guarded by lock
};

// The DeletePortMapping request: method, path, headers and body.
struct DelPortMappingRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
DelPortMappingRequest BuildDelPortMappingRequest(const std::string& ctrlUrl, int remotePort,
                                                 const std::string& protocol);

class Upnp {
 public:
  Gateway gateway;
  std::string CtrlUrl;
  MappingPortStruct MappingPort;
  std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;

  // True when the gateway answered 200; the pair then leaves the table.
  bool DelPortMapping(int remotePort, const std::string& protocol);
  // Every recorded TCP mapping, then every UDP one, in recorded order.
  void Reclaim();
};

// The process's one port-mapping object (empty unless something records).
Upnp& SysMapping();

}  // namespace rive2duraz::upnp
