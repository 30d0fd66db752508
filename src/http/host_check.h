#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "http/message.h"
#include "http/router.h"

namespace qv::http {

/// Refuses with 403 every request whose Host header names neither this machine (a loopback
/// address or "localhost") nor a host the server listens on, or that has several Host headers.
/// A request without a Host name (HTTP/1.0 tools) passes. A page served from a name that its
/// owner's DNS points at 127.0.0.1 is same-origin with that name, so the browser sends no Origin
/// and the CORS layer cannot tell it apart; its Host header still carries that name.
Handler HostCheckLayer(std::shared_ptr<const ListenAddress> address, Handler next);

/// The host part of a Host header value: "[::1]:7001" -> "[::1]", "Name:80" -> "Name",
/// "name" -> "name"; nullopt when the value is not a host with an optional port.
std::optional<std::string_view> HostOfHostHeader(std::string_view value);

}  // namespace qv::http
