#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/embedded.h"
#include "http/message.h"
#include "http/router.h"

namespace qv::http {

using EmbeddedTree = std::shared_ptr<const std::vector<EmbeddedFile>>;

/// Serves files of `tree` by request path ("/assets/a.js" is the tree's "assets/a.js"): content
/// type from the extension, ETag with If-None-Match, single byte ranges (with If-Range), folder
/// listings for a folder's path, 404 for anything else.
Handler StaticFileHandler(EmbeddedTree tree);

/// Answers every request with `page` as text/html.
Handler IndexHandler(std::string_view page);

/// Installs the web UI's routes over the embedded files: "/assets/" and "/vite.svg" to the file
/// handler, "/" to the index page.
Status RegisterEmbeddedSpa(Router& router);
/// The same over any tree (tests use small ones); an error when the tree has no "index.html".
Status RegisterSpa(Router& router, EmbeddedTree tree);

/// The content type served for a file name.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace qv::http
