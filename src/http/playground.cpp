/*
 * Builds the GraphQL explorer's HTML page and registers it with its embedded assets on the router.
 * The page is rendered once at registration, and its handler answers from that copy.
 */
#include <string>

#include "http/embedded.h"
#include "http/html.h"
#include "http/server.h"
#include "http/static_files.h"

namespace qv::http {

std::string PlaygroundPage(std::string_view endpoint, std::string_view assets) {
  // Both arguments land inside quoted attributes, so they are escaped first.
  const std::string base = HtmlEscape(assets);
  return "<!doctype html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<title>GraphQL playground</title>\n"
         "<style>html, body, #graphiql { height: 100%; margin: 0; }</style>\n"
         "<link rel=\"stylesheet\" href=\"" +
         base +
         "playground.css\">\n"
         "</head>\n"
         "<body>\n"
         "<div id=\"graphiql\" data-endpoint=\"" +
         HtmlEscape(endpoint) +
         "\"></div>\n"
         "<script type=\"module\" src=\"" +
         base +
         "playground.js\"></script>\n"
         "</body>\n"
         "</html>\n";
}

void AddPlayground(Router& router, const std::string& path, std::string_view endpoint) {
  // The explorer's script and style sheet are served from below the page's own path, so the page
  // works offline and moves with the path it is given.
  const std::string assets = path + "/";
  const std::string page = PlaygroundPage(endpoint, assets);
  router.Handle(path,
                [page](Request&) { return TextResponse(200, "text/html; charset=UTF-8", page); });
  Handler files =
      StaticFileHandler(std::make_shared<const std::vector<EmbeddedFile>>(PlaygroundFiles()));
  // Cuts the page path but keeps the slash after it: with path "/playground",
  // "/playground/playground.js" becomes "/playground.js". The request is changed in place, so code
  // running after this handler sees the short path.
  router.Handle(assets, [files = std::move(files), strip = path.size()](Request& request) {
    request.path.erase(0, strip);
    return files(request);
  });
}

}  // namespace qv::http
