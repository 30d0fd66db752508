#pragma once

#include <vector>

#include "http/embedded.h"

namespace qv::devapi {

using http::EmbeddedFile;

/// api/ at build time: the platform's whole API as schema text ("schema.graphql"). The
/// development server answers its tool-session part; the rest is declared so that clients
/// written against the platform work unchanged. Beside it, the development server's own small
/// schema ("dev_status.graphql").
std::vector<EmbeddedFile> ApiFiles();

}  // namespace qv::devapi
