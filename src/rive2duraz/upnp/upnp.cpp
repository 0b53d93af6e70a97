#include "rive2duraz/upnp/upnp.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "utils/json_log.h"

namespace rive2duraz::upnp {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string Node::BuildXML() const {
  std::string out = "<" + Name;
  for (const auto& [k, v] : Attr) out += " " + k + "=" + v;
  out += ">" + Content;
  for (const Node& c : Child) out += c.BuildXML();
  out += "</" + Name + ">";
  return out;
}

void MappingPortStruct::addMapping(int localPort, int remotePort, const std::string& protocol) {
  std::lock_guard l(lock);
  auto& lists = mappingPorts[protocol];
  lists.first.push_back(localPort);
  lists.second.push_back(remotePort);
}

void MappingPortStruct::delMapping(int remotePort, const std::string& protocol) {
  std::lock_guard l(lock);
  auto it = mappingPorts.find(protocol);
  if (it == mappingPorts.end()) return;
  auto& [local, remote] = it->second;
  for (size_t i = 0; i < remote.size(); ++i) {
    if (remote[i] != remotePort) continue;
    local.erase(local.begin() + static_cast<std::ptrdiff_t>(i));
    remote.erase(remote.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

std::map<std::string, std::pair<std::vector<int>, std::vector<int>>> MappingPortStruct::Snapshot() const {
  std::lock_guard l(lock);
  return mappingPorts;
}

DelPortMappingRequest BuildDelPortMappingRequest(const std::string& ctrlUrl, int remotePort,
                                                 const std::string& protocol) {
  Node body{.Name = "SOAP-ENV:Body"};
  Node action{.Name = "m:DeletePortMapping"};
  action.Attr["xmlns:m"] = std::string("\"") + kWANIPConnection + "\"";
  action.Child.push_back(Node{.Name = "NewExternalPort", .Content = std::to_string(remotePort)});
  action.Child.push_back(Node{.Name = "NewProtocol", .Content = protocol});
  action.Child.push_back(Node{.Name = "NewRemoteHost"});
  body.Child.push_back(std::move(action));
  Node envelope{.Name = "SOAP-ENV:Envelope"};
  envelope.Attr["xmlns:SOAP-ENV"] = "\"http://schemas.xmlsoap.org/soap/envelope/\"";
  envelope.Attr["SOAP-ENV:encodingStyle"] = "\"http://schemas.xmlsoap.org/soap/encoding/\"";
  envelope.Child.push_back(std::move(body));
  DelPortMappingRequest r;
  r.path = ctrlUrl;
  r.body = envelope.BuildXML();
  r.headers = {
      {"Accept", "text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2"},
      {"Soapaction", std::string("\"") + kWANIPConnection + "#DeletePortMapping\""},
      {"Content-Type", "text/xml"},
      {"Connection", "Close"},
      {"Content-Length", std::to_string(r.body.size())},
  };
  return r;
}

namespace {

// One plain-HTTP POST within the time limit; the reply's status, 0 on any
// failure.
unsigned Post(const std::string& hostPort, const DelPortMappingRequest& req, std::chrono::milliseconds limit) {
  const auto colon = hostPort.rfind(':');
  const std::string host = colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : hostPort.substr(colon + 1);
  if (host.empty()) return 0;
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  unsigned status = 0;
  http::request<http::string_body> request{http::verb::post, req.path.empty() ? "/" : req.path, 11};
  request.set(http::field::host, hostPort);
  for (const auto& [k, v] : req.headers) request.set(k, v);
  request.body() = req.body;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  asio::ip::tcp::resolver resolver(io);
  stream.expires_after(limit);
  resolver.async_resolve(host, port, [&](boost::system::error_code ec, asio::ip::tcp::resolver::results_type r) {
    if (ec) return;
    stream.async_connect(r, [&](boost::system::error_code ec2, const asio::ip::tcp::endpoint&) {
      if (ec2) return;
      http::async_write(stream, request, [&](boost::system::error_code ec3, size_t) {
        if (ec3) return;
        http::async_read(stream, buffer, response, [&](boost::system::error_code ec4, size_t) {
          if (!ec4) status = response.result_int();
        });
      });
    });
  });
  // The resolver has no deadline of its own: the whole run is bounded.
  io.run_for(limit + std::chrono::milliseconds(100));
  return status;
}

}  // namespace

bool Upnp::DelPortMapping(int remotePort, const std::string& protocol) {
  if (gateway.Host.empty()) return false;
  if (Post(gateway.Host, BuildDelPortMappingRequest(CtrlUrl, remotePort, protocol), requestTimeout) != 200) {
    return false;
  }
  MappingPort.delMapping(remotePort, protocol);
  utils::StdLog().Println("delete a port mapping: remote: " + std::to_string(remotePort));
  return true;
}

void Upnp::Reclaim() {
  const auto table = MappingPort.Snapshot();
  for (const char* protocol : {"TCP", "UDP"}) {
    auto it = table.find(protocol);
    if (it == table.end()) continue;
    for (int remote : it->second.second) (void)DelPortMapping(remote, protocol);
  }
}

Upnp& SysMapping() {
  static Upnp* u = new Upnp;  // lives for the process
  return *u;
}

}  // namespace rive2duraz::upnp
